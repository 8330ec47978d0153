/*
 * Turns endpoints, endpoint lists, signed records, punches and vouches into bytes and back.
 * Encoders append to one growing vector; parsers walk a bounded reader and give up at the first
 * fault. ParseSignedGossip and ParseSignedPunch hand their remaining input to parseEndpointsAt,
 * which runs ParseEndpoint on the entries. Records and punches use putEndpoints for the wire form
 * and for SignedBytes alike, so a receiver can rebuild the signed bytes from the parsed fields.
 */
#include "discovery/signed.h"

#include <algorithm>
#include <string_view>

#include "base/bytes.h"

namespace veln::discovery {
namespace {

using base::ByteReader;
using base::ByteWriter;

// Fixed parts of the wire forms, in bytes.
constexpr size_t kKeyLen = identity::kKeySize;
constexpr size_t kStampLen = 12;
constexpr size_t kSigLen = 64;
constexpr size_t kRecordFixed = kKeyLen + kStampLen + kSigLen;   // 108, plus the endpoint list
constexpr size_t kPunchMin = kKeyLen + kStampLen + kSigLen + 2;  // 110: an empty list
constexpr size_t kVouchFixed = 2 * kKeyLen + 1 + kStampLen + kSigLen;  // 141, plus the name
// A list entry's length is one byte, so longer encodings (only possible with a zone name of
// more than 237 bytes) cannot be written.
constexpr size_t kMaxEntryLen = 255;

void putKey(ByteWriter& w, const identity::PublicKey& k) { w.Bytes(k.bytes); }

void putEndpoints(std::vector<uint8_t>& out, std::span<const base::AddrPort> endpoints) {
  // The list may follow other fields in out, so the count's place is kept as an index, which stays
  // valid when the vector reallocates. Two zero bytes hold that place until the number of entries
  // written is known.
  const size_t count_at = out.size();
  ByteWriter w(out);
  w.U16(0);
  uint16_t n = 0;
  for (const base::AddrPort& ep : endpoints) {
    if (n == kMaxListEndpoints) break;
    std::vector<uint8_t> enc = MarshalEndpoint(ep);
    // A skipped entry does not advance n, so it takes none of the 16 places. A zone of 237 bytes
    // gives 16 + 237 + 2 = 255 and is written; 238 gives 256 and is skipped.
    if (enc.size() > kMaxEntryLen) continue;
    w.U8(static_cast<uint8_t>(enc.size()));
    w.Bytes(enc);
    n++;
  }
  out[count_at] = static_cast<uint8_t>(n >> 8);
  out[count_at + 1] = static_cast<uint8_t>(n);
}

std::vector<uint8_t> signedPrefix(uint8_t domain) {
  std::vector<uint8_t> out(kSigContext.begin(), kSigContext.end());
  out.push_back(domain);
  return out;
}

// Shortens the name for signing, so that its length fits the limit the parser enforces.
// MarshalVouches does not shorten: it leaves such a vouch out.
size_t vouchNameLen(const Vouch& v) { return std::min(v.SubjectName.size(), kMaxVouchName); }

}  // namespace

// The error object is built on the first call, which C++ makes thread-safe for local statics, and
// later calls return the same object.
const base::Error& ErrMalformedGossip() {
  static const base::Error e("discovery: malformed gossip");
  return e;
}
const base::Error& ErrMalformedSignedGossip() {
  static const base::Error e("discovery: malformed signed gossip");
  return e;
}
const base::Error& ErrMalformedSignedPunch() {
  static const base::Error e("discovery: malformed signed punch");
  return e;
}
const base::Error& ErrMalformedVouch() {
  static const base::Error e("discovery: malformed vouch");
  return e;
}
const base::Error& ErrMalformedEndpoint() {
  static const base::Error e("discovery: malformed endpoint");
  return e;
}

std::vector<uint8_t> MarshalEndpoint(const base::AddrPort& ep) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  const base::IPAddr& a = ep.addr();
  if (a.Is4()) {
    w.Bytes(a.As4());
  } else if (a.Is6()) {
    w.Bytes(a.As16());
    const std::string& zone = a.zone();
    // The zone carries no length of its own. A reader finds its end from the total size, so
    // whatever holds this form must delimit it.
    w.Bytes(std::span(reinterpret_cast<const uint8_t*>(zone.data()), zone.size()));
  }
  w.U16Le(ep.port());
  return out;
}

base::Result<base::AddrPort> ParseEndpoint(std::span<const uint8_t> b) {
  // Keeps the subtraction below from wrapping to a huge length on 0 or 1 bytes.
  if (b.size() < 2) return base::Fail(ErrMalformedEndpoint());
  const size_t alen = b.size() - 2;
  ByteReader r(b);
  base::IPAddr addr;
  if (alen == 4) {
    std::array<uint8_t, 4> v4;
    // The read needs no check: b holds alen + 2 bytes, so these 4 are present. The same reasoning
    // covers both reads of the IPv6 branch.
    r.ReadArray(v4);
    addr = base::IPAddr::V4(v4);
  } else if (alen >= 16) {
    std::array<uint8_t, 16> v6;
    std::span<const uint8_t> zone;
    r.ReadArray(v6);
    r.ReadBytes(alen - 16, zone);
    // With alen 17 the zone is one byte; with 16 it is empty. The string copies it, so the result
    // does not point into b.
    addr = base::IPAddr::V6(v6, std::string(zone.begin(), zone.end()));
  } else if (alen != 0) {
    return base::Fail(ErrMalformedEndpoint());
  }
  uint16_t port = 0;
  if (!r.ReadU16Le(port)) return base::Fail(ErrMalformedEndpoint());
  return base::AddrPort(std::move(addr), port);
}

base::Result<base::AddrPort> ParseUnscopedEndpoint(std::span<const uint8_t> b) {
  // The shortest scoped form is 16 + 1 + 2 = 19 bytes, so this length test alone rules out zones.
  if (b.size() > kMaxUnscopedEndpointLen) return base::Fail(ErrMalformedEndpoint());
  return ParseEndpoint(b);
}

std::vector<uint8_t> MarshalEndpoints(std::span<const base::AddrPort> endpoints) {
  std::vector<uint8_t> out;
  putEndpoints(out, endpoints);
  return out;
}

base::Result<EndpointList> parseEndpointsAt(std::span<const uint8_t> b) {
  ByteReader r(b);
  uint16_t count = 0;
  // The count is bounded before reserve, so input cannot ask for room for more than 16 entries.
  if (!r.ReadU16(count) || count > kMaxListEndpoints) return base::Fail(ErrMalformedGossip());
  EndpointList list;
  list.endpoints.reserve(count);
  for (uint16_t i = 0; i < count; i++) {
    // A reader confined to one entry, so ParseEndpoint sees exactly the L bytes announced and
    // cannot run into the next entry.
    ByteReader entry(std::span<const uint8_t>{});
    if (!r.ReadU8Prefixed(entry)) return base::Fail(ErrMalformedGossip());
    base::Result<base::AddrPort> ep = ParseEndpoint(entry.Rest());
    if (!ep) return base::Fail(ErrMalformedGossip());
    list.endpoints.push_back(std::move(*ep));
  }
  // For one IPv4 entry this is 2 + 1 + 6 = 9. Callers need it to find the field after the list.
  list.consumed = r.offset();
  return list;
}

std::vector<uint8_t> SignedRecord::SignedBytes() const {
  std::vector<uint8_t> out = signedPrefix(kDomainRecord);
  ByteWriter w(out);
  putKey(w, Subject);
  w.Bytes(TS);
  // Endpoints the wire form drops are dropped here too, so signature and message agree on the
  // list.
  putEndpoints(out, Endpoints);
  return out;
}

size_t SignedRecord::WireSize() const { return kRecordFixed + MarshalEndpoints(Endpoints).size(); }

std::vector<uint8_t> MarshalSignedGossip(std::span<const SignedRecord> records) {
  const size_t n = std::min(records.size(), kMaxBatch);
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; i++) {
    const SignedRecord& rec = records[i];
    putKey(w, rec.Subject);
    w.Bytes(rec.TS);
    // putEndpoints appends through its own writer on the same vector, so the signature written
    // next lands right after the list.
    putEndpoints(out, rec.Endpoints);
    w.Bytes(rec.Sig);
  }
  return out;
}

base::Result<std::vector<SignedRecord>> ParseSignedGossip(std::span<const uint8_t> b) {
  ByteReader r(b);
  uint16_t count = 0;
  if (!r.ReadU16(count) || count > kMaxBatch) return base::Fail(ErrMalformedSignedGossip());
  std::vector<SignedRecord> records;
  records.reserve(count);
  for (uint16_t i = 0; i < count; i++) {
    SignedRecord rec;
    if (!r.ReadArray(rec.Subject.bytes) || !r.ReadArray(rec.TS)) {
      return base::Fail(ErrMalformedSignedGossip());
    }
    base::Result<EndpointList> list = parseEndpointsAt(r.Rest());
    // The list was read by a separate reader, so r must skip what it consumed before the signature
    // can be read. The test of list comes first because the others depend on it.
    if (!list || !r.Skip(list->consumed) || !r.ReadArray(rec.Sig)) {
      return base::Fail(ErrMalformedSignedGossip());
    }
    rec.Endpoints = std::move(list->endpoints);
    records.push_back(std::move(rec));
  }
  return records;
}

std::vector<uint8_t> SignedPunch::SignedBytes() const {
  std::vector<uint8_t> out = signedPrefix(kDomainPunch);
  ByteWriter w(out);
  putKey(w, Requester);
  w.Bytes(TS);
  putEndpoints(out, Endpoints);
  return out;
}

std::vector<uint8_t> MarshalSignedPunch(const SignedPunch& punch) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  putKey(w, punch.Requester);
  w.Bytes(punch.TS);
  w.Bytes(punch.Sig);
  putEndpoints(out, punch.Endpoints);
  return out;
}

base::Result<SignedPunch> ParseSignedPunch(std::span<const uint8_t> b) {
  // Covers the 108 fixed bytes and the list count, so a shorter input gets the punch error rather
  // than the list's.
  if (b.size() < kPunchMin) return base::Fail(ErrMalformedSignedPunch());
  ByteReader r(b);
  SignedPunch p;
  if (!r.ReadArray(p.Requester.bytes) || !r.ReadArray(p.TS) || !r.ReadArray(p.Sig)) {
    return base::Fail(ErrMalformedSignedPunch());
  }
  base::Result<EndpointList> list = parseEndpointsAt(r.Rest());
  if (!list) return base::Fail(list.error());
  p.Endpoints = std::move(list->endpoints);
  return p;
}

std::vector<uint8_t> Vouch::SignedBytes() const {
  std::vector<uint8_t> out = signedPrefix(kDomainVouch);
  ByteWriter w(out);
  // The length byte and the bytes after it use the same shortened n, giving 12 + 64 + 1 + n + 12 =
  // 89 + n bytes.
  const size_t n = vouchNameLen(*this);
  putKey(w, Introducer);
  putKey(w, Subject);
  w.U8(static_cast<uint8_t>(n));
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(SubjectName.data()), n));
  w.Bytes(TS);
  return out;
}

size_t Vouch::WireSize() const {
  // Zero marks a vouch that MarshalVouches would skip, so summing sizes still matches the output.
  if (SubjectName.size() > kMaxVouchName) return 0;
  return kVouchFixed + SubjectName.size();
}

std::vector<uint8_t> MarshalVouches(std::span<const Vouch> vouches) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U16(0);
  uint16_t n = 0;
  for (const Vouch& v : vouches) {
    if (n == kMaxBatch) break;
    if (v.SubjectName.size() > kMaxVouchName) continue;
    putKey(w, v.Introducer);
    putKey(w, v.Subject);
    w.U8(static_cast<uint8_t>(v.SubjectName.size()));
    w.Bytes(
        std::span(reinterpret_cast<const uint8_t*>(v.SubjectName.data()), v.SubjectName.size()));
    w.Bytes(v.TS);
    w.Bytes(v.Sig);
    n++;
  }
  // Filled in last because skipped vouches are not counted. The vector started empty, so the count
  // sits at index 0.
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n);
  return out;
}

base::Result<std::vector<Vouch>> ParseVouches(std::span<const uint8_t> b) {
  ByteReader r(b);
  uint16_t count = 0;
  if (!r.ReadU16(count) || count > kMaxBatch) return base::Fail(ErrMalformedVouch());
  std::vector<Vouch> vouches;
  vouches.reserve(count);
  for (uint16_t i = 0; i < count; i++) {
    Vouch v;
    uint8_t n = 0;
    std::span<const uint8_t> name;
    // The order matters: n is read, then held to the limit, and used as a length after that. The
    // name is a view into b until it is copied below.
    if (!r.ReadArray(v.Introducer.bytes) || !r.ReadArray(v.Subject.bytes) || !r.ReadU8(n) ||
        n > kMaxVouchName || !r.ReadBytes(n, name) || !r.ReadArray(v.TS) || !r.ReadArray(v.Sig)) {
      return base::Fail(ErrMalformedVouch());
    }
    v.SubjectName.assign(name.begin(), name.end());
    vouches.push_back(std::move(v));
  }
  return vouches;
}

}  // namespace veln::discovery
