// velnctl init: writes the configuration of a new node. Without a network key it creates a
// new network; with a key from a flag, a file, standard input, a prompt or an invitation it
// joins an existing one. An existing configuration is never replaced silently: its private
// key is the node's identity for all its peers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>

#include "base/flags.h"
#include "cmd/velnctl/commands.h"
#include "invite/invite.h"
#include "term/term.h"

namespace veln::velnctl {
namespace {

constexpr char kPrompt[] = "Network PSK: ";

// The parsed command line. An empty string stands for a flag that was not given, so -psk "" counts
// as absent in resolvePSK.
struct initFlags {
  std::string name;
  bool join = false;
  std::string psk;
  std::string pskFile;
  bool pskStdin = false;
  std::string invite;
  bool relay = false;
  bool force = false;
  std::string out;
};

// Where the network key came from.
struct pskSource {
  std::string psk;  // empty: a new network
  // Only selects the closing message of runInit; true for every source that supplies a key.
  bool joined = false;
  // Set only by -invite; runInit adds its Anchor to the peers of the new configuration.
  std::optional<invite::Invitation> invitation;
};

using PSKResult = std::expected<pskSource, CommandError>;

// An output that swallows everything (the prompt of a non-interactive read).
std::ostream& discard() {
  // Built on first use and never deleted, so it stays usable until the process ends. It has no
  // buffer, so what is written to it goes nowhere.
  static std::ostream* const kNull = new std::ostream(nullptr);
  kNull->clear();
  return *kNull;
}

// Reads through term::ReadSecret, as -psk-stdin does, so that a key from a file and one from a
// pipe follow the same rules. The descriptor is closed before the result is examined, on success
// and failure alike.
PSKResult fromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Wrap("-psk-file", base::Error::FromErrno("open " + path, errno)));
  }
  base::Result<std::string> line = term::ReadSecret("", fd, discard());
  ::close(fd);
  if (!line) return std::unexpected(base::Wrap("-psk-file " + path, line.error()));
  return pskSource{.psk = std::move(*line), .joined = true, .invitation = std::nullopt};
}

// Picks the single key source the flags name and reads it. With no source given it returns a
// default pskSource, whose empty key and joined == false make runInit create a new network.
PSKResult resolvePSK(const initFlags& f, const Streams& io) {
  // For example, -psk-file together with -psk-stdin counts 2 and is refused before either of them
  // is read.
  const int given = (!f.psk.empty() ? 1 : 0) + (!f.pskFile.empty() ? 1 : 0) + (f.pskStdin ? 1 : 0) +
                    (!f.invite.empty() ? 1 : 0) + (f.join ? 1 : 0);
  if (given > 1) return usagef("give at most one of -psk, -psk-file, -psk-stdin, -invite, -join");

  if (!f.psk.empty()) {
    // Goes to the error stream to stay apart from the identity block that runInit prints on
    // io.out. The key is still used.
    io.err << "warning: -psk puts the network PSK in your shell history and the process list. "
              "Use -psk-file, -psk-stdin, or -join to be prompted instead.\n";
    io.err.flush();
    return pskSource{.psk = f.psk, .joined = true, .invitation = std::nullopt};
  }
  if (!f.pskFile.empty()) return fromFile(f.pskFile);
  if (f.pskStdin) {
    // At a terminal this prompts just as -join does; input from a pipe or file gets an empty
    // prompt and a discarded output, so nothing extra appears on io.err.
    base::Result<std::string> line = interactive(io.in) ? term::ReadSecret(kPrompt, io.in, io.err)
                                                        : term::ReadSecret("", io.in, discard());
    if (!line) return std::unexpected(base::Wrap("-psk-stdin", line.error()));
    return pskSource{.psk = std::move(*line), .joined = true, .invitation = std::nullopt};
  }
  if (!f.invite.empty()) {
    base::Result<std::string> text = readWholeFile(f.invite);
    if (!text) return std::unexpected(base::Wrap("-invite", text.error()));
    base::Result<invite::Invitation> inv = invite::Parse(*text);
    if (!inv) return std::unexpected(base::Wrap("-invite", inv.error()));
    // Copied before *inv is moved in the return below; taken afterwards, it would come from a
    // moved-from object.
    std::string psk = inv->PSK;
    return pskSource{.psk = std::move(psk), .joined = true, .invitation = std::move(*inv)};
  }
  if (f.join) {
    base::Result<std::string> line = term::ReadSecret(kPrompt, io.in, io.err);
    if (!line) return std::unexpected(base::Wrap("reading the network PSK", line.error()));
    return pskSource{.psk = std::move(*line), .joined = true, .invitation = std::nullopt};
  }
  return pskSource{};
}

// What the joining operator does next: the introducer only answers a node it lists, so its
// operator has to add this one by key (there is no candidate for it yet: candidates are nodes
// that a member vouches for, and nobody knows this one).
void printNextSteps(std::ostream& out, const config::Config& cfg, const std::string& anchor) {
  base::Result<config::IdentityKeys> id = cfg.Identity();
  if (!id) return;
  out << "\nnext: " << anchor << " ignores this node until its operator adds it. Send them the "
      << "stanza\nabove, or ask them to run:\n\n"
      << "  velnctl peers add -pubkey " << id->public_key.String() << " " << cfg.Name << "\n\n"
      << "Then start velnd with this configuration. Until " << anchor << "'s operator has added\n"
      << "this node, velnd logs that " << anchor << " does not answer. Once the two are "
      << "connected,\n"
      << anchor << " introduces this node to its other peers; their operators "
      << "see it in\n'velnctl peers ls' and accept it with 'velnctl peers add " << cfg.Name
      << "'.\n";
}

}  // namespace

CmdStatus runInit(std::span<const std::string> args, const Streams& io) {
  base::FlagSet flags("init", base::FlagErrorHandling::kContinueOnError);
  setupFlags(flags, io);
  initFlags f;
  flags.StringVar(&f.name, "name", "", "node name (required)");
  flags.BoolVar(&f.join, "join", false,
                "join an existing network; prompts for the PSK unless -psk-file or -psk-stdin is "
                "given");
  flags.StringVar(&f.psk, "psk", "",
                  "DEPRECATED: network PSK as a command-line argument; use -join, -psk-file, or "
                  "-psk-stdin");
  flags.StringVar(&f.pskFile, "psk-file", "", "read the network PSK from this file");
  flags.BoolVar(&f.pskStdin, "psk-stdin", false, "read the network PSK from standard input");
  flags.StringVar(&f.invite, "invite", "", "join using an invitation file from `velnctl invite`");
  flags.BoolVar(&f.relay, "relay", false,
                "configure this node as a relay/rendezvous anchor (sets relay = true)");
  flags.BoolVar(&f.force, "force", false, "replace an existing config file and its identity");
  flags.StringVar(&f.out, "out", config::kDefaultPath, "config path to write");
  if (base::Status st = flags.Parse(args); !st) {
    if (st.error().Has(base::ErrHelp())) return {};  // the help is printed
    return usageErr(st.error());
  }
  if (CmdStatus extra = noArgs(flags); !extra) return extra;

  if (f.name.empty()) {
    flags.Usage();
    return usagef("-name is required");
  }
  // The rule the configuration applies when it is loaded, before anything else is done.
  if (base::Status st = config::CheckNodeName(f.name); !st) {
    return usageErr(base::Wrap("-name", st.error()));
  }

  // Before any PSK source is looked at: a refusal must not have consumed standard input.
  if (!f.force) {
    struct stat st;
    if (::stat(f.out.c_str(), &st) == 0) {
      return std::unexpected(base::Error(
          f.out +
          " already exists; refusing to overwrite it. The identity in that file is how your "
          "peers recognise this node \u2014 replacing it removes you from every peer's "
          "whitelist. Use -force if that is what you want"));
    }
    if (errno != ENOENT) {
      return std::unexpected(base::Error::FromErrno("stat " + f.out, errno));
    }
  }

  PSKResult src = resolvePSK(f, io);
  if (!src) return std::unexpected(src.error());

  base::Result<config::Config> cfg = config::Generate(f.name, src->psk);
  if (!cfg) return std::unexpected(cfg.error());
  cfg->Relay = f.relay;
  if (src->invitation) {
    cfg->Peers.push_back(src->invitation->Anchor);
    if (base::Status st = cfg->Validate(); !st) return std::unexpected(st.error());
  }
  if (base::Status st = cfg->Save(f.out); !st) return std::unexpected(st.error());

  if (base::Status st = showTo(io.out, *cfg); !st) return std::unexpected(st.error());
  if (src->joined) {
    io.out << "\njoined an existing network; config written to " << f.out << "\n";
    if (src->invitation) printNextSteps(io.out, *cfg, src->invitation->Anchor.Name);
  } else {
    io.out << "\ncreated a NEW network; config written to " << f.out
           << "\n\nFor this network to work over the Internet, at least one member must be\n"
              "reachable: a VPS, or a host with a forwarded UDP port, or a node whose\n"
              "router grants a PCP/NAT-PMP mapping. Every member must list that node as\n"
              "a peer with a literal endpoint, and the two must whitelist each other.\n"
              "Share this PSK out-of-band; anyone holding it can attempt to join.\n";
  }
  if (base::Status st = flushOutput(io.out); !st) return std::unexpected(st.error());
  return {};
}

int cmdInit(std::span<const std::string> args, const Streams& io) {
  return fatalUsage(runInit(args, io), io.err);
}

}  // namespace veln::velnctl
