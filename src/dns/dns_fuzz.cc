// Feeds arbitrary datagrams to the resolver. Every reply it produces must decode again, carry
// the query's ID, and be an authoritative response with only the flags the resolver sets.
//
// Each input is tried three ways so that short runs already reach the answering rules: as the
// whole datagram; behind a header that announces one question; and as a dotted name under
// "veln" (the first byte picks the query type) inside an otherwise well-formed query.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dns/ldns_include.h"
#include "dns/resolver.h"

namespace {

using veln::dns::Node;
using veln::dns::NodeTable;
using veln::dns::Resolver;

Resolver& TheResolver() {
  static Resolver* res = [] {
    NodeTable t;
    std::array<uint8_t, 16> a{0xfd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    t["alpha"] = Node{veln::base::IPAddr::V6(a), {{"ssh", "tcp", 22}, {"web", "udp", 80}}};
    a[15] = 0xbb;
    t["b"] = Node{veln::base::IPAddr::V6(a), {{"x", "tcp", 1}}};
    return new Resolver(std::move(t));
  }();
  return *res;
}

void Check(std::span<const uint8_t> query) {
  std::optional<std::vector<uint8_t>> reply = TheResolver().respond(query);
  if (!reply) return;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, reply->data(), reply->size()) != LDNS_STATUS_OK) std::abort();
  const uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  const bool ok = ldns_pkt_id(pkt) == id && ldns_pkt_qr(pkt) && ldns_pkt_aa(pkt) &&
                  ldns_pkt_get_opcode(pkt) == LDNS_PACKET_QUERY && !ldns_pkt_ra(pkt) &&
                  !ldns_pkt_rd(pkt) && !ldns_pkt_tc(pkt) && !ldns_pkt_ad(pkt) &&
                  !ldns_pkt_cd(pkt) && ldns_rr_list_rr_count(ldns_pkt_answer(pkt)) <= 1 &&
                  ldns_rr_list_rr_count(ldns_pkt_additional(pkt)) <= 1;
  ldns_pkt_free(pkt);
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(std::span(data, size));

  // Header: ID 0x4242, RD set, one question; then the input.
  std::vector<uint8_t> framed = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  framed.insert(framed.end(), data, data + size);
  Check(framed);

  // The input as a dotted name: labels cut to 63 bytes, the name kept within 255 bytes.
  if (size == 0) return 0;
  static constexpr uint16_t kTypes[] = {28, 33, 1, 255};
  std::vector<uint8_t> q = {0x17, 0x17, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t name_bytes = 0;
  std::string label;
  auto flush = [&] {
    if (label.empty() || name_bytes + 1 + label.size() > 255 - 6) return;
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name_bytes += 1 + label.size();
  };
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '.') {
      flush();
      label.clear();
    } else if (label.size() < 63) {
      label.push_back(static_cast<char>(data[i]));
    }
  }
  flush();
  for (uint8_t b : std::initializer_list<uint8_t>{4, 'v', 'e', 'l', 'n', 0}) q.push_back(b);
  const uint16_t type = kTypes[data[0] % 4];
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  Check(q);
  return 0;
}
