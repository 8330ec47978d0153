// Feeds arbitrary bytes to the stream-link frame reader, as a TLS link delivers them: in pieces
// whose sizes the input also chooses (TLS records split a frame anywhere). Reading must never
// crash or allocate more than a frame's length; the frames read, written back with writeFrame,
// must give exactly the bytes consumed; and reading must stop with the error the position calls
// for (end of stream between frames, unexpected end inside one, or an invalid length).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "transport/tlslink.h"

namespace {

using namespace veln;

// The frame bytes after the first input byte, handed out in pieces of 1 to 16 bytes (chosen by
// the first byte's bits, cycling) or, when the first byte is 0, as large as asked.
class PieceStream final : public transport::Stream {
 public:
  PieceStream(uint8_t pattern, std::span<const uint8_t> bytes) : pattern_(pattern), in_(bytes) {}
  base::Status Write(std::span<const uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) std::abort();  // the reader must never ask for nothing
    if (at_ == in_.size()) return size_t{0};
    size_t want = buf.size();
    if (pattern_ != 0) {
      want = std::min<size_t>(want, 1 + ((pattern_ >> (turn_++ % 4 * 2)) & 3) * 5);
    }
    size_t n = std::min(want, in_.size() - at_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  size_t consumed() const { return at_; }
  std::vector<uint8_t> out;

 private:
  uint8_t pattern_;
  std::span<const uint8_t> in_;
  size_t at_ = 0;
  unsigned turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  PieceStream s(data[0], bytes);
  size_t frames_end = 0;  // where the last whole frame ended
  for (;;) {
    base::Result<std::vector<uint8_t>> frame = transport::readFrame(s);
    if (!frame) {
      const std::string_view err = frame.error().text();
      const size_t left = bytes.size() - frames_end;
      if (err == transport::kEndOfStream) {
        if (left != 0) std::abort();
      } else if (err == transport::kUnexpectedEnd) {
        // A header or payload cut short by the end of the input.
        if (left == 0 || s.consumed() != bytes.size()) std::abort();
      } else if (err == transport::kInvalidFrameLength) {
        if (left < 4) std::abort();
        const uint32_t len = uint32_t{bytes[frames_end]} << 24 |
                             uint32_t{bytes[frames_end + 1]} << 16 |
                             uint32_t{bytes[frames_end + 2]} << 8 | bytes[frames_end + 3];
        if (len != 0 && len <= transport::kMaxFramePayload) std::abort();
      } else {
        std::abort();  // the stream itself never fails here
      }
      break;
    }
    if (frame->empty() || frame->size() > transport::kMaxFramePayload) std::abort();
    if (!transport::writeFrame(s, *frame)) std::abort();
    frames_end += 4 + frame->size();
    if (frames_end != s.consumed()) std::abort();  // no read-ahead past a frame
  }
  if (s.out.size() != frames_end || !std::equal(s.out.begin(), s.out.end(), bytes.begin())) {
    std::abort();
  }
  return 0;
}
