// Standard base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, '=' padding), strict.
//
// DecodeBase64 requires padding, skips carriage returns and line feeds anywhere in the text, and
// does not check the unused low bits of the last character (so "AB==" and "AA==" both decode to
// one zero byte). Blanks and any other byte outside the alphabet are errors. The error text is
// "illegal base64 data at input byte N", N the offset in the text of the first bad byte
// (counting skipped line breaks).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veln::base {

std::string EncodeBase64(std::span<const uint8_t> data);
inline std::string EncodeBase64(std::string_view data) {
  return EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace veln::base
