/*
 * Builds the MAP request and decodes the reply into a Mapping, with the nonce tying the two
 * together. parsePCPMap reports a refusal or a plain error, and the first failing check decides
 * which. pcpAnswers reruns it to judge whether a datagram settles the request, and asks for a
 * nonce match on refusals too. The caller must pass both functions the nonce it gave to
 * buildPCPMap.
 */
#include "portmapper/pcp.h"

#include <algorithm>

#include "base/bytes.h"

namespace veln::portmapper {
namespace {

// The nonce follows 1 + 1 + 2 + 4 + 16 = 24 header bytes, and the protocol follows its 12 bytes,
// at 36.
constexpr size_t kNonceOffset = 24;
constexpr size_t kProtoOffset = 36;

// Does no length check: the response must hold at least 36 bytes. Both callers get here only after
// the 60-byte check in parsePCPMap has passed.
bool nonceMatches(std::span<const uint8_t> response, const Nonce& nonce) {
  return std::equal(nonce.begin(), nonce.end(), response.begin() + kNonceOffset);
}

}  // namespace

std::vector<uint8_t> buildPCPMap(const base::IPAddr& client, uint16_t internal_port,
                                 uint16_t suggested_external_port, uint32_t lifetime,
                                 const Nonce& nonce) {
  std::vector<uint8_t> out;
  out.reserve(kPCPMapSize);
  base::ByteWriter w(out);
  w.U8(kPCPVersion);
  w.U8(kPCPOpMap);
  w.U16(0);
  w.U32(lifetime);
  w.Bytes(client.As16());  // an IPv4 address comes out as ::ffff:a.b.c.d
  w.Bytes(nonce);
  w.U8(kProtoUDP);
  w.U8(0);
  w.U16(0);
  w.U16(internal_port);
  w.U16(suggested_external_port);
  // These 16 zero bytes complete the request: 24 + 12 + 4 + 4 + 16 = 60.
  const std::array<uint8_t, 16> any{};
  w.Bytes(any);
  return out;
}

base::Result<Mapping> parsePCPMap(std::span<const uint8_t> response, const Nonce& nonce) {
  if (response.size() < kPCPMapSize) {
    return base::Fail(
        base::StrCat("portmapper: pcp response too short (", response.size(), " bytes)"));
  }
  const uint8_t* b = response.data();
  if (b[0] != kPCPVersion || b[1] != (kPCPResponseBit | kPCPOpMap)) {
    return base::Fail(base::StrCat("portmapper: unexpected pcp response header ", hexByte(b[0]),
                                   " ", hexByte(b[1])));
  }
  if (b[3] != 0) return base::Fail(refusedError(base::StrCat("pcp result code ", b[3])));
  const uint32_t lifetime = base::GetU32(b + 4);
  if (lifetime == 0) return base::Fail(refusedError("pcp granted a zero lifetime"));
  if (!nonceMatches(response, nonce)) return base::Fail("portmapper: pcp nonce mismatch");
  if (b[kProtoOffset] != kProtoUDP) {
    return base::Fail(
        base::StrCat("portmapper: pcp response protocol ", b[kProtoOffset], ", want UDP"));
  }
  const uint16_t port = base::GetU16(b + 42);
  if (port == 0) return base::Fail(refusedError("pcp assigned external port zero"));
  std::array<uint8_t, 16> raw;
  std::copy_n(b + 44, raw.size(), raw.begin());
  const base::IPAddr addr = base::IPAddr::V6(raw).Unmap();
  if (!routableExternal(addr)) {
    return base::Fail(
        refusedError(base::StrCat("pcp assigned non-routable external address ", addr.String())));
  }
  return Mapping{base::AddrPort(addr, port), std::chrono::seconds(lifetime), "pcp"};
}

base::Status pcpAnswers(std::span<const uint8_t> response, const Nonce& nonce) {
  base::Result<Mapping> m = parsePCPMap(response, nonce);
  if (m) return {};
  // A result code or zero lifetime is refused before parsePCPMap compares the nonce, so the check
  // below is the first for those. Refusals over the port or address have already passed it.
  if (!m.error().Has(ErrRefused())) return base::Fail(m.error());
  // The result code is judged before the nonce: a refusal counts only when it is for our mapping,
  // or anyone able to send from the gateway's address could cut a valid mapping short.
  if (!nonceMatches(response, nonce)) return base::Fail("portmapper: pcp nonce mismatch");
  return {};
}

}  // namespace veln::portmapper
