// The overlay resolver: an authoritative answerer for the domain "veln".
//
// It answers AAAA queries for node names (<node>.veln and anything below it, such as
// host.<node>.veln) with the node's overlay address, and SRV queries for the services a node
// declares (_<service>._<proto>.<node>.veln), adding the target's AAAA record in the additional
// section. Names outside "veln" are refused; the bare domain and unknown nodes are name errors.
//
// It also answers PTR queries for the reverse names of members' overlay addresses (under
// d.f.ip6.arpa, the reverse zone of fd00::/8) with <node>.veln; a reverse name in that zone that
// is no member's address is a name error, and reverse names outside it are refused.
//
// DNS messages are decoded and encoded with ldns; this file only holds the answering rules.
//
// Thread safety: a Resolver may be shared. respond() takes the read lock only for the table
// lookup; SetNodes() swaps in a new table under the write lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/netaddr.h"

namespace veln::dns {

// The one domain the resolver answers for.
inline constexpr std::string_view kDomain = "veln";
// Time to live of every record, in seconds.
inline constexpr uint32_t kTTLSeconds = 60;

// A service a node declares, as copied from the configuration.
struct Service {
  std::string name;   // a DNS label, e.g. "ssh"
  std::string proto;  // "tcp" or "udp"
  uint16_t port = 0;

  bool operator==(const Service&) const = default;
};

// One node of the overlay as the resolver publishes it.
struct Node {
  base::IPAddr overlay;           // the node's overlay address; must be IPv6
  std::vector<Service> services;  // in configuration order; the first match wins

  bool operator==(const Node&) const = default;
};

// The table the resolver answers from: lower-cased node name -> node. The keys must already be
// lower case (the daemon lower-cases configured names); a key with upper-case letters can never
// match a query.
using NodeTable = std::unordered_map<std::string, Node>;

// A DNS name split into its labels, leftmost first, without the root, each label lower-cased
// (ASCII letters only; other bytes are kept as they are).
using Labels = std::vector<std::string>;

// The label that names the node: the one right before "veln" ("alpha" for alpha.veln and for
// api.alpha.veln). Empty for the bare domain. `name` must end in "veln".
std::string nodeLabel(const Labels& name);

// A service name has the form _<service>._<proto>.<node>.veln: more than three labels, the first
// two beginning with an underscore. Returns the service and the protocol without their
// underscores, or nullopt when the name does not have that form.
struct ServiceName {
  std::string service;
  std::string proto;
};
std::optional<ServiceName> parseService(const Labels& name);

class Resolver {
 public:
  explicit Resolver(NodeTable nodes = {});

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Replaces the whole table (at start and on every reload).
  void SetNodes(NodeTable nodes) EXCLUDES(mu_);

  // Answers one DNS query datagram. Returns the reply datagram, or nullopt when there is no reply
  // (the query does not decode, or the reply cannot be encoded). Never truncates: the reply may
  // be longer than 512 bytes.
  std::optional<std::vector<uint8_t>> respond(std::span<const uint8_t> query) const EXCLUDES(mu_);

 private:
  std::optional<Node> lookup(const std::string& label) const EXCLUDES(mu_);
  // The node name whose overlay address this is.
  std::optional<std::string> nameOf(const std::array<uint8_t, 16>& overlay) const EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  NodeTable nodes_ GUARDED_BY(mu_);
  // Overlay address -> node name, built with every table.
  std::map<std::array<uint8_t, 16>, std::string> names_ GUARDED_BY(mu_);
};

}  // namespace veln::dns
