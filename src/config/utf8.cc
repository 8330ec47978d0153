/*
 * Decodes, encodes, checks and lower-cases UTF-8 text. DecodeRune does the reading for the others:
 * it hands back a code point and the number of bytes to skip, and the callers advance by that
 * width, which is at least 1, so their loops end. LowerName copies ASCII directly and sends other
 * characters through DecodeRune, the host's wide-character tables and AppendRune.
 */
#include "config/utf8.h"

#include <locale.h>
#include <wctype.h>

#include "config/config.h"

namespace veln::config {

char32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  constexpr char32_t kError = 0xfffd;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(i);
  width = 1;
  if (c < 0x80) return c;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which
  // would be overlong.
  if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
    width = 2;
    return (char32_t{c} & 0x1f) << 6 | (b(i + 1) & 0x3f);
  }
  if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t{c} & 0x0f) << 12 | char32_t{b(i + 1) & 0x3fu} << 6 | (b(i + 2) & 0x3f);
    // Three bytes can also spell values that fit in two, or surrogates, so the range is checked
    // after decoding. Width is still 1 here, so the caller retries from the next byte.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return kError;
    width = 3;
    return r;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t{c} & 0x07) << 18 | char32_t{b(i + 1) & 0x3fu} << 12 |
                 char32_t{b(i + 2) & 0x3fu} << 6 | (b(i + 3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return kError;
    width = 4;
    return r;
  }
  return kError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = DecodeRune(s, i, w);
    // A real U+FFFD in the text is three bytes long, so only width 1 marks a decoding error.
    if (r == 0xfffd && w == 1) return false;
    i += w;
  }
  return true;
}

namespace {

// A locale whose character tables carry Unicode's case mappings, created once. Null when the
// host has none of these; then only ASCII letters are lowered.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::string LowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = nullptr;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : name[i]);
      ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = DecodeRune(name, i, w);
    i += w;
    // Looked up at the first non-ASCII character, so plain ASCII names never touch the locale.
    if (loc == nullptr) loc = unicodeLocale();
    if (loc != nullptr) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    AppendRune(out, r);
  }
  return out;
}

}  // namespace veln::config
