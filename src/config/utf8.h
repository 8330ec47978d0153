// Small UTF-8 helpers for names and for the TOML writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veln::config {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(std::string_view s);

// Decodes the character at s[i]; a byte that does not start a well-formed sequence yields
// U+FFFD with width 1. s[i] must exist.
char32_t DecodeRune(std::string_view s, size_t i, size_t& width);
void AppendRune(std::string& out, char32_t r);

}  // namespace veln::config
