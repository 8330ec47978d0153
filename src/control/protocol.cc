/*
 * Turns control requests and replies into text and JSON and back, without touching a socket. The
 * server trims a received line with RequestWord, compares the result with the fixed words, tries
 * PeerRequest on what is left, and answers with one of the reply builders. ReloadReplyFromJson and
 * ReplyError read such replies back. The functions share no mutable state, but RequestWord and
 * PeerRequest return views into their argument, so the received line must outlive them.
 */
#include "control/protocol.h"

#include <array>
#include <cstdint>

#include "status/json.h"

namespace veln::control {

using nlohmann::ordered_json;

ordered_json AccessDeniedReply() { return ordered_json{{"error", "access denied"}}; }

ordered_json UnknownRequestReply() { return ordered_json{{"error", "unknown request"}}; }

ordered_json ReloadUnsupportedReply() {
  // ordered_json keeps insertion order, so "error" is written before "ok".
  return ordered_json{{"error", "reload not supported"}, {"ok", false}};
}

ordered_json NoSuchPeerReply(std::string_view name) {
  return ordered_json{{"error", base::StrCat("no peer named ", base::Quote(name))}};
}

namespace {

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t min = 0;
    char32_t r = 0;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // n counts the continuation bytes still to come, and min is the smallest value that needs
      // this length. For example e0 80 80 decodes to 0, below 0x800, and is refused as overlong.
      n = 1, min = 0x80, r = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, min = 0x800, r = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, min = 0x10000, r = c & 0x07;
    } else {
      return false;
    }
    // i is below s.size(), so the subtraction cannot wrap. With two bytes left and n = 2 the
    // sequence is one byte short; passing this test keeps s[i + k] in range.
    if (s.size() - i <= n) return false;  // truncated sequence
    for (size_t k = 1; k <= n; k++) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      r = (r << 6) | (cc & 0x3f);
    }
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> PeerRequest(std::string_view word) {
  // The size test runs before the indexing and demands a blank plus at least one name byte, six
  // bytes in all.
  if (!word.starts_with(kRequestPeer) || word.size() < kRequestPeer.size() + 2 ||
      word[kRequestPeer.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view name = word.substr(kRequestPeer.size() + 1);
  if (name.size() > 255) return std::nullopt;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Compared as unsigned because a plain char may be negative for bytes from 0x80 up, which
    // would refuse every non-ASCII name. A second blank after "peer" lands in name and fails here.
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  // The name is echoed in the reply, which is JSON text.
  if (!validUTF8(name)) return std::nullopt;
  return name;
}

std::string PeerRequestWord(std::string_view name) { return base::StrCat(kRequestPeer, " ", name); }

ordered_json ReloadReplyJson(const base::Result<std::string>& result) {
  if (!result) return ordered_json{{"error", result.error().text()}, {"ok", false}};
  return ordered_json{{"ok", true}, {"summary", *result}};
}

base::Result<ReloadReply> ReloadReplyFromJson(const ordered_json& j) {
  ReloadReply r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail("control: reload reply must be an object");
  // A null member counts as absent and leaves the default; unknown members are ignored.
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("control: \"ok\" must be a boolean");
    r.ok = it->get<bool>();
  }
  if (auto it = j.find("summary"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("control: \"summary\" must be a string");
    r.summary = it->get<std::string>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("control: \"error\" must be a string");
    r.error = it->get<std::string>();
  }
  return r;
}

std::optional<std::string> ReplyError(const ordered_json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Unlike in ReloadReplyFromJson, a null "error" counts as present here.
  return status::Dump(*it);
}

namespace {

// The Unicode white space beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 18> kUnicodeSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe3\x80\x80",
};
// U+205F, kept apart so the table above stays sorted by code point for readers.
constexpr std::string_view kMediumMathSpace = "\xe2\x81\x9f";

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space code point that starts s (0 when there is none).
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    if (s.starts_with(u)) return u.size();
  }
  return s.starts_with(kMediumMathSpace) ? kMediumMathSpace.size() : 0;
}

// Length of the white-space code point that ends s (0 when there is none).
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    if (s.ends_with(u)) return u.size();
  }
  return s.ends_with(kMediumMathSpace) ? kMediumMathSpace.size() : 0;
}

}  // namespace

// Each pass strips one whole code point until none matches, so " status\r\n" becomes "status".
// Inner blanks stay, which PeerRequest relies on; a line of white space alone yields an empty
// word.
std::string_view RequestWord(std::string_view line) {
  while (size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

}  // namespace veln::control
