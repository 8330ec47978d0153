// Host network configuration for the node's TUN interface: the overlay address, the route for
// the whole overlay prefix fd00::/8, and split DNS that sends queries for names under "veln" to
// the daemon's resolver.
//
// Each configurator drives the host's own tools through a Runner (execRunner unless a test puts a
// fake in its place) and touches files only below its root directory ("/" unless a test sets a
// temporary one). It is used from one thread, the daemon's entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"
#include "netcfg/runner.h"

namespace veln::netcfg {

// The prefix every overlay address lies in; all of it is routed into the TUN interface.
inline constexpr char kOverlayPrefix[] = "fd00::/8";
// The DNS domain the daemon's resolver answers for.
inline constexpr char kDomain[] = "veln";
// The reverse zone of the overlay prefix fd00::/8, which the resolver answers too (PTR).
inline constexpr char kReverseDomain[] = "d.f.ip6.arpa";

class Configurator {
 public:
  virtual ~Configurator() = default;
  // Gives `ifname` the address `overlay` with prefix length 128 and routes fd00::/8 to it. The
  // steps run in order and the first failure is returned; later steps do not run.
  virtual base::Status ConfigureInterface(const std::string& ifname,
                                          const base::IPAddr& overlay) = 0;
  // Removes the fd00::/8 route again (at exit).
  virtual base::Status RemoveRoute(const std::string& ifname) = 0;
  // Makes the host send queries for names under "veln" to resolver:port.
  virtual base::Status RegisterDNS(const std::string& ifname, const base::IPAddr& resolver,
                                   uint16_t port) = 0;
  // Undoes RegisterDNS; undoing what is not there is no error.
  virtual base::Status RevertDNS(const std::string& ifname) = 0;
};

// Linux, with iproute2 and systemd-resolved:
//   ip -6 addr add <overlay>/128 dev <if>; ip link set <if> up; ip -6 route add fd00::/8 dev <if>
//   removal: ip -6 route del fd00::/8 dev <if>
//   DNS: resolvectl dns <if> <resolver>:<port>; resolvectl domain <if> ~veln ~d.f.ip6.arpa
//   revert: resolvectl revert <if> (nothing to do when resolved is not running or the interface
//   is already gone, which takes its DNS settings with it)
// Without systemd-resolved (no <root>/run/systemd/resolve) RegisterDNS fails with
// kNoResolved and runs nothing.
class linuxConfigurator final : public Configurator {
 public:
  explicit linuxConfigurator(Runner runner = execRunner, std::filesystem::path root = "/");
  base::Status ConfigureInterface(const std::string& ifname, const base::IPAddr& overlay) override;
  base::Status RemoveRoute(const std::string& ifname) override;
  base::Status RegisterDNS(const std::string& ifname, const base::IPAddr& resolver,
                           uint16_t port) override;
  base::Status RevertDNS(const std::string& ifname) override;

 private:
  bool resolvedRunning() const;
  Runner run_;
  std::filesystem::path root_;
};

inline constexpr char kNoResolved[] =
    "netcfg: systemd-resolved is not running; the host will not send queries for veln names to "
    "the node's resolver";

// macOS:
//   ifconfig <if> inet6 <overlay> prefixlen 128; route -n add -inet6 fd00::/8 -interface <if>
//   removal: route -n delete -inet6 fd00::/8 -interface <if>
//   DNS: the file <root>/etc/resolver/veln (mode 0600, directory 0755) holding
//   "nameserver <resolver>\nport <port>\n"; revert deletes it.
class darwinConfigurator final : public Configurator {
 public:
  explicit darwinConfigurator(Runner runner = execRunner, std::filesystem::path root = "/");
  base::Status ConfigureInterface(const std::string& ifname, const base::IPAddr& overlay) override;
  base::Status RemoveRoute(const std::string& ifname) override;
  base::Status RegisterDNS(const std::string& ifname, const base::IPAddr& resolver,
                           uint16_t port) override;
  base::Status RevertDNS(const std::string& ifname) override;

 private:
  std::filesystem::path resolverFile() const;
  Runner run_;
  std::filesystem::path root_;
};

// The configurator of the platform this program was built for.
std::unique_ptr<Configurator> NewConfigurator(Runner runner = execRunner);

}  // namespace veln::netcfg
