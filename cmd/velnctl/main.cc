// velnctl: the operator's tool for one node. The first argument names the command; each
// command parses its own flags from the arguments after its word.
#include <unistd.h>

#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"

namespace veln::velnctl {
namespace {

// A command: the arguments after its word (after the sub-command word for peers) and the
// process streams; returns the exit status. A null function marks a command this build does
// not include.
using CommandFn = int (*)(std::span<const std::string> args, const Streams& io);

struct Command {
  std::string_view word;
  CommandFn run;
};

// The command words, matched exactly (case-sensitive).
constexpr Command kCommands[] = {
    {"init", cmdInit},      // network creation and joining
    {"invite", cmdInvite},  // invitation for a new node
    {"show", cmdShow},      // identity and peer stanza
    {"status", cmdStatus},  // daemon status (control socket)
    {"reload", cmdReload},  // ask the daemon to reload its configuration
    {"hosts", cmdHosts},    // hosts-file lines for the members' names
    {"update", cmdUpdate},  // self-update
};

// The second word after "peers".
constexpr Command kPeersCommands[] = {
    {"ls", cmdPeersLs},    // join candidates (control socket)
    {"add", cmdPeersAdd},  // approve a candidate: config file, then reload
    {"rm", cmdPeersRm},    // remove a configured peer: config file, then reload
};

int notAvailable(std::string_view word, const Streams& io) {
  io.err << "error: " << word << " is not available in this build\n";
  return 1;
}

int runCommand(std::string_view word, const Command* commands, size_t n,
               std::span<const std::string> args, const Streams& io, std::string_view shown_word) {
  for (size_t i = 0; i < n; ++i) {
    if (commands[i].word != word) continue;
    if (commands[i].run == nullptr) return notAvailable(shown_word, io);
    return commands[i].run(args, io);
  }
  return usage(io.err);
}

int dispatch(std::span<const std::string> args, const Streams& io) {
  if (args.empty()) return usage(io.err);
  const std::string& word = args[0];
  if (word == "version" || word == "-version" || word == "--version") {
    io.out << "velnctl " << VELN_VERSION << "\n";
    return 0;
  }
  if (word == "peers") {
    if (args.size() < 2) return usage(io.err);
    return runCommand(args[1], kPeersCommands, std::size(kPeersCommands), args.subspan(2), io,
                      "peers " + args[1]);
  }
  return runCommand(word, kCommands, std::size(kCommands), args.subspan(1), io, word);
}

}  // namespace
}  // namespace veln::velnctl

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  veln::velnctl::Streams io{STDIN_FILENO, std::cout, std::cerr};
  int code = veln::velnctl::dispatch(args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
