// velnctl invite: prints an invitation that lets a new machine join through this node.
#include "invite/invite.h"

#include <ostream>
#include <vector>

#include "base/flags.h"
#include "cmd/velnctl/commands.h"

namespace veln::velnctl {

// Packs this node's name, public key, endpoints and services into a peer entry and prints it with
// the network PSK as an invitation. The joining side takes the PSK for its own configuration and
// lists that entry as its first peer. Output starts only after Marshal has succeeded, so an error
// leaves no partial text.
CmdStatus runInvite(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("invite", base::FlagErrorHandling::kContinueOnError);
  // The command reads no input, so the descriptor is -1; the struct is only there for setupFlags.
  const Streams io{-1, out, err};
  setupFlags(flags, io);
  std::string path;
  std::vector<std::string> endpoints;
  flags.StringVar(&path, "config", config::kDefaultPath, "config file path");
  flags.StringListVar(&endpoints, "endpoint", "this node's reachable ip:port (repeatable)");
  if (base::Status st = flags.Parse(args); !st) {
    if (st.error().Has(base::ErrHelp())) return {};  // the help is printed
    return usageErr(st.error());
  }
  if (CmdStatus extra = noArgs(flags); !extra) return extra;
  if (endpoints.empty()) return usagef("invite: at least one -endpoint is required");

  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  base::Result<config::IdentityKeys> id = cfg->Identity();
  if (!id) return std::unexpected(id.error());

  config::Peer anchor;
  anchor.Name = cfg->Name;
  anchor.PubKey = id->public_key.String();
  // The endpoints come from the flags alone, which is why at least one is required above.
  anchor.Endpoints = endpoints;
  anchor.Services = cfg->Services;
  // The PSK text exactly as the file holds it.
  base::Result<std::string> text = invite::Marshal("", cfg->NetworkPSK, anchor);
  if (!text) return std::unexpected(text.error());

  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing here lets a failed write, such as on a full disk, become an error status.
  if (base::Status st = flushOutput(out); !st) return std::unexpected(st.error());
  return {};
}

int cmdInvite(std::span<const std::string> args, const Streams& io) {
  return fatalUsage(runInvite(args, io.out, io.err), io.err);
}

}  // namespace veln::velnctl
