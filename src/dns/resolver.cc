#include "dns/resolver.h"

#include <array>
#include <map>
#include <memory>
#include <utility>

#include "dns/ldns_include.h"

namespace veln::dns {
namespace {

// Owners for the ldns objects of one answer, so that every path frees them.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RRFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
struct RdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
struct BufferFree {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RRPtr = std::unique_ptr<ldns_rr, RRFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;
using BufferPtr = std::unique_ptr<ldns_buffer, BufferFree>;

// Response codes (RFC 1035 section 4.1.1).
constexpr uint8_t kNoError = 0;
constexpr uint8_t kFormatError = 1;
constexpr uint8_t kNameError = 3;
constexpr uint8_t kRefused = 5;

// SRV records carry no preference between targets: there is exactly one.
constexpr uint16_t kSRVPriority = 0;
constexpr uint16_t kSRVWeight = 0;

// Longest name in wire form (RFC 1035 section 2.3.4) and longest label.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxLabelBytes = 63;

// The reply encoding starts in a buffer of the classic UDP message size and grows past it;
// replies are never truncated.
constexpr size_t kInitialReplyBytes = 512;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits a decoded name into lower-cased labels. The name is taken label by label rather than
// from its text form, so a label holding a dot ("a\.b") stays one label and a name such as
// "x\.veln." (one label under the root) is not mistaken for a name inside the domain.
std::optional<Labels> splitName(const ldns_rdf* name) {
  if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  const uint8_t* data = ldns_rdf_data(name);
  const size_t size = ldns_rdf_size(name);
  Labels labels;
  size_t pos = 0;
  while (pos < size) {
    const size_t len = data[pos];
    if (len == 0) return labels;  // the root ends the name
    if (len > kMaxLabelBytes || size - pos - 1 < len) return std::nullopt;
    std::string label(reinterpret_cast<const char*>(data + pos + 1), len);
    for (char& c : label) c = lowerASCII(c);
    labels.push_back(std::move(label));
    pos += 1 + len;
  }
  return std::nullopt;  // no terminating root label
}

bool inDomain(const Labels& name) { return !name.empty() && name.back() == kDomain; }

// Reverse names of overlay addresses live under d.f.ip6.arpa (fd00::/8, RFC 3596 section 2.5):
// the address's 32 nibbles, last one first, then ip6 and arpa.
constexpr size_t kReverseNibbles = 32;

bool inReverseZone(const Labels& name) {
  const size_t n = name.size();
  return n >= 4 && name[n - 1] == "arpa" && name[n - 2] == "ip6" && name[n - 3] == "f" &&
         name[n - 4] == "d";
}

// The address a reverse name stands for, or nullopt when the name has other than 32 labels of
// one hex digit each.
std::optional<std::array<uint8_t, 16>> reverseAddress(const Labels& name) {
  if (name.size() != kReverseNibbles + 2) return std::nullopt;
  std::array<uint8_t, 16> addr{};
  for (size_t i = 0; i < kReverseNibbles; ++i) {
    const std::string& label = name[kReverseNibbles - 1 - i];  // the first nibble is rightmost
    if (label.size() != 1) return std::nullopt;
    const char c = label[0];
    uint8_t nibble;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    addr[i / 2] = static_cast<uint8_t>(addr[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  return addr;
}

// Takes ownership of rdf and appends it to rr's data; false (and rdf freed) on failure.
bool pushRdf(ldns_rr* rr, ldns_rdf* rdf) {
  if (rdf == nullptr) return false;
  if (!ldns_rr_push_rdf(rr, rdf)) {
    ldns_rdf_deep_free(rdf);
    return false;
  }
  return true;
}

// A record of class IN with the common time to live and a copy of owner as its owner name.
RRPtr newRecord(const ldns_rdf* owner, ldns_rr_type type) {
  RRPtr rr(ldns_rr_new());
  if (!rr) return nullptr;
  ldns_rdf* owner_copy = ldns_rdf_clone(owner);
  if (owner_copy == nullptr) return nullptr;
  ldns_rr_set_owner(rr.get(), owner_copy);
  ldns_rr_set_type(rr.get(), type);
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), kTTLSeconds);
  return rr;
}

RRPtr aaaaRecord(const ldns_rdf* owner, const base::IPAddr& addr) {
  RRPtr rr = newRecord(owner, LDNS_RR_TYPE_AAAA);
  if (!rr) return nullptr;
  const std::array<uint8_t, 16> bytes = addr.As16();
  if (!pushRdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data()))) {
    return nullptr;
  }
  return rr;
}

RRPtr srvRecord(const ldns_rdf* owner, uint16_t port, const ldns_rdf* target) {
  RRPtr rr = newRecord(owner, LDNS_RR_TYPE_SRV);
  if (!rr) return nullptr;
  if (!pushRdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, kSRVPriority)) ||
      !pushRdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, kSRVWeight)) ||
      !pushRdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, port)) ||
      !pushRdf(rr.get(), ldns_rdf_clone(target))) {
    return nullptr;
  }
  return rr;
}

RRPtr ptrRecord(const ldns_rdf* owner, const ldns_rdf* target) {
  RRPtr rr = newRecord(owner, LDNS_RR_TYPE_PTR);
  if (!rr) return nullptr;
  if (!pushRdf(rr.get(), ldns_rdf_clone(target))) return nullptr;
  return rr;
}

// <node label>.veln. in lower case, or null when it would not fit a DNS name.
RdfPtr targetName(const std::string& label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return nullptr;
  std::string wire;
  wire.push_back(static_cast<char>(label.size()));
  wire += label;
  wire.push_back(static_cast<char>(kDomain.size()));
  wire += kDomain;
  wire.push_back('\0');
  if (wire.size() > kMaxNameBytes) return nullptr;
  return RdfPtr(ldns_dname_new_frm_data(static_cast<uint16_t>(wire.size()), wire.data()));
}

struct ReplyHeader {
  uint16_t id = 0;
  uint8_t rcode = kNoError;
};

// Encodes a reply: the header, copies of the questions (may be null), then the answer and
// additional records (ownership passes to the reply). nullopt when anything fails.
std::optional<std::vector<uint8_t>> pack(const ReplyHeader& header, const ldns_rr_list* questions,
                                         std::vector<RRPtr> answers,
                                         std::vector<RRPtr> additional) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return std::nullopt;
  ldns_pkt_set_id(pkt.get(), header.id);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_QUERY);
  ldns_pkt_set_aa(pkt.get(), true);
  // Truncated, recursion desired and available, authentic data and checking disabled stay clear:
  // this server answers only for its own domain and never truncates.
  ldns_pkt_set_tc(pkt.get(), false);
  ldns_pkt_set_rd(pkt.get(), false);
  ldns_pkt_set_ra(pkt.get(), false);
  ldns_pkt_set_ad(pkt.get(), false);
  ldns_pkt_set_cd(pkt.get(), false);
  ldns_pkt_set_rcode(pkt.get(), header.rcode);

  const size_t question_count = questions == nullptr ? 0 : ldns_rr_list_rr_count(questions);
  for (size_t i = 0; i < question_count; ++i) {
    RRPtr q(ldns_rr_clone(ldns_rr_list_rr(questions, i)));
    if (!q || !ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q.get())) return std::nullopt;
    q.release();  // owned by pkt now
  }
  for (RRPtr& rr : answers) {
    if (!rr || !ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr.get())) return std::nullopt;
    rr.release();
  }
  for (RRPtr& rr : additional) {
    if (!rr || !ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ADDITIONAL, rr.get())) {
      return std::nullopt;
    }
    rr.release();
  }

  BufferPtr buf(ldns_buffer_new(kInitialReplyBytes));
  if (!buf) return std::nullopt;
  // No name compression: a pointer to an earlier name that differs only in case would give a
  // later name the earlier spelling, and every owner name must keep the case it was asked with
  // (and targets stay lower case).
  if (ldns_pkt2buffer_wire_compress(buf.get(), pkt.get(), /*compression_data=*/nullptr) !=
          LDNS_STATUS_OK ||
      ldns_buffer_status(buf.get()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  const uint8_t* begin = ldns_buffer_begin(buf.get());
  return std::vector<uint8_t>(begin, begin + ldns_buffer_position(buf.get()));
}

}  // namespace

std::string nodeLabel(const Labels& name) {
  if (name.size() < 2) return {};
  return name[name.size() - 2];
}

std::optional<ServiceName> parseService(const Labels& name) {
  if (name.size() <= 3) return std::nullopt;
  if (name[0].empty() || name[0][0] != '_' || name[1].empty() || name[1][0] != '_') {
    return std::nullopt;
  }
  return ServiceName{name[0].substr(1), name[1].substr(1)};
}

namespace {

std::map<std::array<uint8_t, 16>, std::string> reverseTable(const NodeTable& nodes) {
  std::map<std::array<uint8_t, 16>, std::string> names;
  for (const auto& [name, node] : nodes) {
    auto [it, added] = names.emplace(node.overlay.As16(), name);
    // Two names for one address (a misconfigured table) answer with the smaller, so the reply
    // does not depend on the hash table's order.
    if (!added && name < it->second) it->second = name;
  }
  return names;
}

}  // namespace

Resolver::Resolver(NodeTable nodes)
    : nodes_(std::move(nodes)), names_(reverseTable(nodes_)) {}

void Resolver::SetNodes(NodeTable nodes) {
  auto names = reverseTable(nodes);
  base::WriterLock lock(mu_);
  nodes_ = std::move(nodes);
  names_ = std::move(names);
}

std::optional<std::string> Resolver::nameOf(const std::array<uint8_t, 16>& overlay) const {
  base::ReaderLock lock(mu_);
  auto it = names_.find(overlay);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<Node> Resolver::lookup(const std::string& label) const {
  base::ReaderLock lock(mu_);
  auto it = nodes_.find(label);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<uint8_t>> Resolver::respond(std::span<const uint8_t> query) const {
  if (query.empty()) return std::nullopt;
  ldns_pkt* decoded = nullptr;
  if (ldns_wire2pkt(&decoded, query.data(), query.size()) != LDNS_STATUS_OK) {
    return std::nullopt;  // ldns frees what it built when decoding fails
  }
  PktPtr request(decoded);

  ReplyHeader header{.id = ldns_pkt_id(request.get()), .rcode = kNoError};
  const ldns_rr_list* questions = ldns_pkt_question(request.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) {
    header.rcode = kFormatError;
    return pack(header, nullptr, {}, {});
  }

  // Only the first question is answered; the others are echoed.
  const ldns_rr* question = ldns_rr_list_rr(questions, 0);
  const ldns_rdf* qname = ldns_rr_owner(question);
  std::optional<Labels> name = splitName(qname);
  if (!name) return std::nullopt;
  if (inReverseZone(*name)) {
    // A reverse name of an overlay address: a PTR record naming the node, or a name error for
    // an address that is no member's.
    std::optional<std::array<uint8_t, 16>> addr = reverseAddress(*name);
    std::optional<std::string> node_name;
    if (addr) node_name = nameOf(*addr);
    if (!node_name) {
      header.rcode = kNameError;
      return pack(header, questions, {}, {});
    }
    std::vector<RRPtr> answers;
    if (ldns_rr_get_type(question) == LDNS_RR_TYPE_PTR) {
      if (RdfPtr target = targetName(*node_name)) answers.push_back(ptrRecord(qname, target.get()));
    }
    return pack(header, questions, std::move(answers), {});
  }
  if (!inDomain(*name)) {
    header.rcode = kRefused;
    return pack(header, questions, {}, {});
  }

  const std::string label = nodeLabel(*name);
  std::optional<Node> node;
  if (!label.empty()) node = lookup(label);
  if (!node) {
    header.rcode = kNameError;
    return pack(header, questions, {}, {});
  }

  std::vector<RRPtr> answers;
  std::vector<RRPtr> additional;
  switch (ldns_rr_get_type(question)) {
    case LDNS_RR_TYPE_AAAA:
      answers.push_back(aaaaRecord(qname, node->overlay));
      break;
    case LDNS_RR_TYPE_SRV: {
      std::optional<ServiceName> wanted = parseService(*name);
      if (!wanted) break;
      const Service* match = nullptr;
      for (const Service& s : node->services) {
        if (s.name == wanted->service && s.proto == wanted->proto) {
          match = &s;
          break;
        }
      }
      if (match == nullptr) break;
      RdfPtr target = targetName(label);
      if (!target) break;
      answers.push_back(srvRecord(qname, match->port, target.get()));
      additional.push_back(aaaaRecord(target.get(), node->overlay));
      break;
    }
    default:
      break;  // a known node without data of this type: no records
  }
  return pack(header, questions, std::move(answers), std::move(additional));
}

}  // namespace veln::dns
