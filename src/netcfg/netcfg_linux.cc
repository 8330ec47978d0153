#include <net/if.h>
#include <sys/stat.h>

#include "netcfg/netcfg.h"

namespace veln::netcfg {

linuxConfigurator::linuxConfigurator(Runner runner, std::filesystem::path root)
    : run_(std::move(runner)), root_(std::move(root)) {}

base::Status linuxConfigurator::ConfigureInterface(const std::string& ifname,
                                                   const base::IPAddr& overlay) {
  if (base::Status st = run_("ip", {"-6", "addr", "add", overlay.String() + "/128", "dev", ifname});
      !st) {
    return st;
  }
  if (base::Status st = run_("ip", {"link", "set", ifname, "up"}); !st) return st;
  return run_("ip", {"-6", "route", "add", kOverlayPrefix, "dev", ifname});
}

base::Status linuxConfigurator::RemoveRoute(const std::string& ifname) {
  return run_("ip", {"-6", "route", "del", kOverlayPrefix, "dev", ifname});
}

bool linuxConfigurator::resolvedRunning() const {
  // systemd-resolved creates this directory at start and its runtime directory goes with it.
  struct stat st;
  return stat((root_ / "run/systemd/resolve").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status linuxConfigurator::RegisterDNS(const std::string& ifname, const base::IPAddr& resolver,
                                            uint16_t port) {
  if (!resolvedRunning()) return base::Fail(kNoResolved);
  // resolvectl writes a port as address:port, with IPv6 addresses in brackets.
  const std::string server = base::AddrPort(resolver, port).String();
  if (base::Status st = run_("resolvectl", {"dns", ifname, server}); !st) return st;
  // "~veln" is a routing-only domain: queries for it go to this link's server, and the name
  // is not added to the host's search list. The reverse zone of the overlay prefix goes there
  // too, so that addresses of members resolve back to their names.
  return run_("resolvectl",
              {"domain", ifname, std::string("~") + kDomain, std::string("~") + kReverseDomain});
}

base::Status linuxConfigurator::RevertDNS(const std::string& ifname) {
  if (!resolvedRunning()) return {};
  base::Status st = run_("resolvectl", {"revert", ifname});
  // A link that is gone has taken its DNS settings with it.
  if (!st && if_nametoindex(ifname.c_str()) == 0) return {};
  return st;
}

}  // namespace veln::netcfg
