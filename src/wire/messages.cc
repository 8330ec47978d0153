/*
 * Converts the three outer messages to bytes and back. Marshal writes the header and then the
 * variable part; Parse reads the type byte and picks the matching layout, leaving data frames to
 * ParseDataView so that both entry points apply the same rules. The variable part has no length
 * field: it is whatever follows the header.
 */
#include "wire/messages.h"

#include <algorithm>
#include <cassert>

#include "base/bytes.h"

namespace veln::wire {
namespace {

std::unexpected<base::Error> malformed() { return base::Fail(kMalformedMessage); }

void putHeader(base::ByteWriter& w, uint8_t type) {
  w.U8(type);
  w.U8(0);
  w.U8(0);
  w.U8(0);
}

}  // namespace

std::vector<uint8_t> HandshakeInit::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(kInitHeaderSize + Noise.size());
  base::ByteWriter w(out);
  putHeader(w, kTypeHandshakeInit);
  w.U32(SenderIndex);
  w.Bytes(Noise);
  return out;
}

std::vector<uint8_t> HandshakeResp::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(kRespHeaderSize + Noise.size());
  base::ByteWriter w(out);
  putHeader(w, kTypeHandshakeResp);
  w.U32(SenderIndex);
  w.U32(ReceiverIndex);
  w.Bytes(Noise);
  return out;
}

std::vector<uint8_t> Data::Marshal() const {
  // Sized in full, not just reserved, because PutDataHeader writes into existing bytes.
  std::vector<uint8_t> out(kDataHeaderSize + Ciphertext.size());
  PutDataHeader(out, ReceiverIndex, Counter);
  std::copy(Ciphertext.begin(), Ciphertext.end(), out.begin() + kDataHeaderSize);
  return out;
}

void PutDataHeader(std::span<uint8_t> out, uint32_t receiver_index, uint64_t counter) {
  assert(out.size() >= kDataHeaderSize);
  out[0] = kTypeData;
  out[1] = out[2] = out[3] = 0;
  // The index fills bytes 4 to 7 and the counter bytes 8 to 15, so the ciphertext starts at 16.
  base::PutU32(out.data() + 4, receiver_index);
  base::PutU64(out.data() + 8, counter);
}

base::Result<Message> Parse(std::span<const uint8_t> b) {
  // The shortest header of the three. Longer ones are checked as they are read: an 11-byte
  // response passes here and fails on ReceiverIndex.
  if (b.size() < kInitHeaderSize) return malformed();
  base::ByteReader r(b);
  uint8_t type = 0;
  std::span<const uint8_t> reserved;  // ignored on receipt
  if (!r.ReadU8(type) || !r.ReadBytes(3, reserved)) return malformed();
  switch (type) {
    case kTypeHandshakeInit: {
      HandshakeInit m;
      if (!r.ReadU32(m.SenderIndex)) return malformed();
      std::span<const uint8_t> noise = r.Rest();
      // Tested before assign, so an oversized part is refused without being copied.
      if (noise.size() > kMaxNoiseSize) return malformed();
      m.Noise.assign(noise.begin(), noise.end());
      return m;
    }
    case kTypeHandshakeResp: {
      HandshakeResp m;
      if (!r.ReadU32(m.SenderIndex) || !r.ReadU32(m.ReceiverIndex)) return malformed();
      std::span<const uint8_t> noise = r.Rest();
      if (noise.size() > kMaxNoiseSize) return malformed();
      m.Noise.assign(noise.begin(), noise.end());
      return m;
    }
    case kTypeData: {
      // Takes b from its first byte, not the rest of r, since ParseDataView checks the type
      // itself.
      auto view = ParseDataView(b);
      if (!view) return std::unexpected(view.error());
      Data m;
      m.ReceiverIndex = view->ReceiverIndex;
      m.Counter = view->Counter;
      m.Ciphertext.assign(view->Ciphertext.begin(), view->Ciphertext.end());
      return m;
    }
    default:
      return malformed();
  }
}

base::Result<DataView> ParseDataView(std::span<const uint8_t> b) {
  // The size test must come first: it makes b[0] and the subspan past the type and reserved bytes
  // valid.
  if (b.size() < kDataHeaderSize || b[0] != kTypeData) return malformed();
  base::ByteReader r(b.subspan(4));
  DataView v;
  if (!r.ReadU32(v.ReceiverIndex) || !r.ReadU64(v.Counter)) return malformed();
  v.Ciphertext = r.Rest();
  return v;
}

}  // namespace veln::wire
