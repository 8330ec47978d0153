// The command table of velnctl and the dispatcher on the first argument. The table is the one
// place that names every command with its arguments and what it does: the help, each command's
// -h and the suggestions for a mistyped word are all made from it.
#include <algorithm>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/similar.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"

namespace veln::velnctl {
namespace {

// Maps the first argument to a command and runs it with the arguments that are left. dispatch
// compares the typed word with the table's names and calls the matching entry's function, whose
// int is handed back as the exit status. An empty command line ends at usage, while a word that
// matches nothing goes through unknownCommand, which looks for a near match first. The table is
// constant, so the lookups and the help printers share it without any setup or order of calls.
int cmdVersion(std::span<const std::string> /*args*/, const Streams& io) {
  io.out << "velnctl " << VELN_VERSION << "\n";
  io.out.flush();
  return 0;
}

int cmdHelp(std::span<const std::string> /*args*/, const Streams& io) {
  printHelp(io.out);
  io.out.flush();
  return 0;
}

// Matched exactly (case-sensitive). "peers" takes a second word: those entries are named with
// both words.
constexpr CommandInfo kCommands[] = {
    {"init",
     "-name <name> [-join | -psk-file <path> | -psk-stdin | -invite <path>] [-relay] [-force] "
     "[-out veln.toml]",
     "create this node's configuration: a new network, or join one", cmdInit},
    {"invite", "-endpoint <ip:port> [-endpoint <ip:port>]... [-config veln.toml]",
     "print an invitation that lets a new node join through this one", cmdInvite},
    {"show", "[-config veln.toml]",
     "print this node's identity and the peer stanza other operators add", cmdShow},
    {"status", "[-json] [-nat] [-control <socket>] [<name>]",
     "show the running daemon's peers, or one in detail, or (-nat) how peers see this node",
     cmdStatus},
    {"ping", "[-c <count>] [-i <seconds>] [-control <socket>] <name>",
     "echo a peer through the overlay, showing the path of each reply", cmdPing},
    {"reload", "[-control <socket>]", "make the running daemon read its configuration again",
     cmdReload},
    {"hosts", "[-config veln.toml] [-write] [-file /etc/hosts]",
     "print /etc/hosts lines for this node and its peers, or write them into the file", cmdHosts},
    {"peers ls", "[-json] [-control <socket>]",
     "list the join candidates that members have introduced", cmdPeersLs},
    {"peers add",
     "[-fingerprint <pubkey|overlay> | -pubkey <key> [-endpoint <ip:port>]...] [-config "
     "veln.toml] [-control <socket>] <name>",
     "accept a candidate (or, with -pubkey, any node by its key) as a peer, then reload",
     cmdPeersAdd},
    {"peers rm", "[-config veln.toml] [-control <socket>] <name>",
     "remove a configured peer, then reload", cmdPeersRm},
    {"update",
     "[-gitea-base <url>] [-repo <owner/repo>] [-install-dir <dir>] [-pubkey <key>] "
     "[-allow-unsigned] [-allow-downgrade] [-service <unit>] [-token <token>] [version]",
     "install a signed release of velnd and velnctl", cmdUpdate},
    {"version", "", "print the version of velnctl", cmdVersion},
    {"help", "", "print this help", cmdHelp},
};

// "error: unknown command ..." with the closest word, then the usage line; exit status 2.
int unknownCommand(std::string_view what, std::string_view typed,
                   const std::vector<std::string_view>& words, std::ostream& err) {
  err << "error: unknown " << what << " " << base::Quote(typed);
  // An empty result means that no word was close enough; the message then ends after the quoted
  // word.
  if (std::string_view near = base::Closest(typed, words); !near.empty()) {
    err << "; did you mean " << base::Quote(near) << "?";
  }
  err << "\n";
  return usage(err);
}

}  // namespace

// The span and the pointers from findCommand refer to a constant array with static storage, so
// callers may keep them for the life of the program.
std::span<const CommandInfo> commandTable() { return kCommands; }

// Scans for the whole name and returns null when there is no match. The word "peers" alone gives
// null, because only two-word names such as "peers ls" are in the table.
const CommandInfo* findCommand(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void printHelp(std::ostream& out) {
  size_t width = 0;
  // The widest name sets the column: "peers add" makes width 9, so the summaries line up whatever
  // entries are added later.
  for (const CommandInfo& c : kCommands) width = std::max(width, c.name.size());
  out << "velnctl: the operator's tool for one veln node.\n\n"
         "usage: velnctl <command> [flags] [arguments]\n\ncommands:\n";
  for (const CommandInfo& c : kCommands)
    out << "  " << pad(c.name, width) << "  " << c.summary << "\n";
  out << "\nFlags come before a command's arguments. 'velnctl <command> -h' shows what a command\n"
         "takes. The configuration file's keys are described in docs/CONFIG.md.\n";
}

// A caller without a flag set passes null, and the flags section is left out.
void printCommandHelp(const CommandInfo& c, const base::FlagSet* flags, std::ostream& out) {
  out << "usage: velnctl " << c.name;
  // The entries for version and help have empty args; the test keeps their usage line free of a
  // trailing space.
  if (!c.args.empty()) out << " " << c.args;
  out << "\n\n" << c.summary << "\n";
  if (flags != nullptr) {
    out << "\nflags:\n";
    flags->PrintDefaults(out);
  }
}

int dispatch(std::span<const std::string> args, const Streams& io) {
  if (args.empty()) return usage(io.err);
  const std::string& word = args[0];
  // The table holds only the bare words "version" and "help", so their dashed spellings have to be
  // caught before the lookup.
  if (word == "-version" || word == "--version") return cmdVersion({}, io);
  if (word == "-h" || word == "-help" || word == "--help") return cmdHelp({}, io);
  std::vector<std::string_view> words;
  for (const CommandInfo& c : kCommands) {
    // For a one-word name find gives npos and substr keeps the whole name; "peers ls" is cut to
    // "peers".
    std::string_view top = c.name.substr(0, c.name.find(' '));
    // The three peers entries share one first word, which must be offered as a suggestion only
    // once.
    if (std::find(words.begin(), words.end(), top) == words.end()) words.push_back(top);
  }
  // Handled before the general lookup, which could not find "peers" on its own. Without a second
  // word there is nothing to look up, so usage is printed.
  if (word == "peers") {
    if (args.size() < 2) return usage(io.err);
    // For the arguments peers, ls, -json the name becomes "peers ls" and the command receives only
    // -json, since both words of its name are dropped.
    const std::string name = "peers " + args[1];
    if (const CommandInfo* c = findCommand(name)) return c->run(args.subspan(2), io);
    // No table entry describes the group as a whole, so asking for its help prints the full
    // command list.
    if (args[1] == "-h" || args[1] == "-help" || args[1] == "--help" || args[1] == "help") {
      return cmdHelp({}, io);
    }
    std::vector<std::string_view> subs;
    for (const CommandInfo& c : kCommands) {
      // The 6 is the length of "peers " with its space: "peers add" is offered as "add", which is
      // the part the user mistyped.
      if (c.name.starts_with("peers ")) subs.push_back(c.name.substr(6));
    }
    return unknownCommand("peers command", args[1], subs, io.err);
  }
  // A single quoted argument "peers ls" equals a table name too. The test for a space turns it
  // away, so two-word commands are reached only through the branch above.
  if (const CommandInfo* c = findCommand(word);
      c != nullptr && c->name.find(' ') == std::string_view::npos) {
    return c->run(args.subspan(1), io);
  }
  return unknownCommand("command", word, words, io.err);
}

}  // namespace veln::velnctl
