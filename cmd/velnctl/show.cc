// velnctl show: the node's identity and the peer stanza to hand to other operators.
#include <ostream>

#include "base/flags.h"
#include "cmd/velnctl/commands.h"

namespace veln::velnctl {

base::Status showTo(std::ostream& out, const config::Config& cfg) {
  base::Result<config::IdentityKeys> id = cfg.Identity();
  if (!id) return std::unexpected(id.error());
  const std::string pub = id->public_key.String();
  // Labels padded so every value starts in column 15.
  out << "name:         " << cfg.Name << "\n"
      << "public key:   " << pub << "\n"
      << "overlay addr: " << id->public_key.OverlayAddr().String() << "\n";
  // The stanza is a [[peers]] table another operator pastes into their own file; it carries
  // no endpoints. Quote gives a valid TOML basic string for names and key texts.
  out << "\nshare this peer stanza with friends:\n\n[[peers]]\n"
      << "name   = " << base::Quote(cfg.Name) << "\n"
      << "pubkey = " << base::Quote(pub) << "\n";
  if (!cfg.Services.empty()) {
    out << "services = [";
    for (size_t i = 0; i < cfg.Services.size(); ++i) {
      const config::Service& s = cfg.Services[i];
      if (i > 0) out << ", ";
      out << "{name = " << base::Quote(s.Name) << ", proto = " << base::Quote(s.Proto)
          << ", port = " << s.Port << "}";
    }
    out << "]\n";
  }
  return flushOutput(out);
}

int cmdShow(std::span<const std::string> args, const Streams& io) {
  base::FlagSet flags("show", base::FlagErrorHandling::kContinueOnError);
  setupFlags(flags, io);
  std::string path;
  flags.StringVar(&path, "config", config::kDefaultPath, "config path");
  if (std::optional<int> code = parseExitOnError(flags, args, io, /*no_args=*/true)) return *code;

  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return fatalIf(std::unexpected(cfg.error()), io.err);
  return fatalIf(showTo(io.out, *cfg), io.err);
}

}  // namespace veln::velnctl
