/*
 * Encodes the UDP mapping request and turns gateway datagrams into a value or one of two kinds of
 * error. An error made with refusedError means the gateway replied and said no; a plain error
 * means the bytes do not answer this request. The two parsers draw that line, and the two
 * "Answers" functions rerun them and keep only the verdict, so a waiting caller can tell a final
 * reply from a stray datagram. No state is kept between calls.
 */
#include "portmapper/natpmp.h"

#include "base/bytes.h"

namespace veln::portmapper {

std::vector<uint8_t> buildNATPMPMap(uint16_t internal_port, uint16_t suggested_external_port,
                                    uint32_t lifetime) {
  std::vector<uint8_t> out;
  out.reserve(kNATPMPMapRequestSize);
  base::ByteWriter w(out);
  // The field widths add up to 1 + 1 + 2 + 2 + 2 + 4 = 12 bytes, the size reserved above.
  w.U8(0);
  w.U8(kNATPMPOpMapUDP);
  w.U16(0);
  w.U16(internal_port);
  w.U16(suggested_external_port);
  w.U32(lifetime);
  return out;
}

base::Result<NATPMPMapping> parseNATPMPMap(std::span<const uint8_t> response,
                                           uint16_t internal_port) {
  // Must come first: the fixed offsets below read up to byte 15.
  if (response.size() < kNATPMPMapResponseSize) {
    return base::Fail(
        base::StrCat("portmapper: nat-pmp map response too short (", response.size(), " bytes)"));
  }
  const uint8_t* b = response.data();
  if (b[0] != 0 || b[1] != (kNATPMPResponseBit | kNATPMPOpMapUDP)) {
    return base::Fail(base::StrCat("portmapper: unexpected nat-pmp map response header ",
                                   hexByte(b[0]), " ", hexByte(b[1])));
  }
  const uint16_t result = base::GetU16(b + 2);
  // Judged before the internal port, so a non-zero code is a refusal whatever port bytes 8-9 hold.
  if (result != 0) return base::Fail(refusedError(base::StrCat("nat-pmp result code ", result)));
  const uint16_t internal = base::GetU16(b + 8);
  // A plain error, so natpmpMapAnswers drops the datagram and does not count it as a reply.
  if (internal != internal_port) {
    return base::Fail(base::StrCat("portmapper: nat-pmp response for internal port ", internal,
                                   ", want ", internal_port));
  }
  NATPMPMapping m;
  m.lifetime = base::GetU32(b + 12);
  if (m.lifetime == 0) return base::Fail(refusedError("nat-pmp granted a zero lifetime"));
  m.external_port = base::GetU16(b + 10);
  if (m.external_port == 0) return base::Fail(refusedError("nat-pmp assigned external port zero"));
  return m;
}

base::Result<base::IPAddr> parseNATPMPExternalAddr(std::span<const uint8_t> response) {
  if (response.size() < kNATPMPAddrResponseSize) {
    return base::Fail(base::StrCat("portmapper: nat-pmp address response too short (",
                                   response.size(), " bytes)"));
  }
  const uint8_t* b = response.data();
  if (b[0] != 0 || b[1] != kNATPMPResponseBit) {
    return base::Fail(base::StrCat("portmapper: unexpected nat-pmp address response header ",
                                   hexByte(b[0]), " ", hexByte(b[1])));
  }
  const uint16_t result = base::GetU16(b + 2);
  if (result != 0) {
    return base::Fail(refusedError(base::StrCat("nat-pmp address result code ", result)));
  }
  // The address is in network order: cb 00 71 07 becomes 203.0.113.7.
  const base::IPAddr addr = base::IPAddr::V4({b[8], b[9], b[10], b[11]});
  if (!routableExternal(addr)) {
    return base::Fail(refusedError(
        base::StrCat("gateway reports non-routable external address ", addr.String())));
  }
  return addr;
}

namespace {

// A parse failure that is not a refusal means the datagram is not an answer to this request.
template <typename T>
base::Status answers(const base::Result<T>& parsed) {
  // Success and refusal both count as an answer; the parsed value is discarded here.
  if (parsed || parsed.error().Has(ErrRefused())) return {};
  return base::Fail(parsed.error());
}

}  // namespace

base::Status natpmpMapAnswers(std::span<const uint8_t> response, uint16_t internal_port) {
  return answers(parseNATPMPMap(response, internal_port));
}

base::Status natpmpAddrAnswers(std::span<const uint8_t> response) {
  return answers(parseNATPMPExternalAddr(response));
}

}  // namespace veln::portmapper
