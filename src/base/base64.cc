#include "base/base64.h"

#include <array>

namespace veln::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

Error corruptInput(size_t offset) {
  return Error(StrCat("illegal base64 data at input byte ", offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum (up to four alphabet characters, line breaks skipped) starting at si,
// appending its bytes to out. Returns the offset after the quantum, or the error. A quantum cut
// short by the end of the text is an error: padding is required.
Result<size_t> decodeQuantum(std::string_view src, size_t si, std::vector<uint8_t>& out) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return si;  // only line breaks were left
      return std::unexpected(corruptInput(si - static_cast<size_t>(j)));
    }
    char in = src[si];
    ++si;
    uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;  // a line break takes no place in the quantum
      continue;
    }
    if (in != kPad) return std::unexpected(corruptInput(si - 1));

    // Padding: it may only stand in the third or fourth place and must end the text.
    if (j < 2) return std::unexpected(corruptInput(si - 1));
    if (j == 2) {
      // "==" expected; the first '=' is consumed.
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return std::unexpected(corruptInput(src.size()));
      if (src[si] != kPad) return std::unexpected(corruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) return std::unexpected(corruptInput(si));  // trailing garbage
    dlen = j;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
  out.push_back(static_cast<uint8_t>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
  if (dlen == 4) out.push_back(static_cast<uint8_t>(val));
  return si;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (si < text.size()) {
    Result<size_t> next = decodeQuantum(text, si, out);
    if (!next) return std::unexpected(next.error());
    si = *next;
  }
  return out;
}

}  // namespace veln::base
