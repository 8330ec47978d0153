// Join-candidate names from other nodes' vouches: whatever the bytes, the name shown to the
// operator is well-formed UTF-8 of at most kMaxCandidateName characters with nothing that acts
// on a terminal or reorders text (controls, format characters such as bidirectional overrides,
// line and paragraph separators, spaces other than the ASCII space), and cleaning it again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/utf8.h"
#include "peer/manager.h"

namespace {

bool forbidden(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return true;                       // C0, DEL, C1
  if (r == 0x00ad || r == 0x061c || r == 0x180e || r == 0xfeff) return true;  // format
  if (r >= 0x200b && r <= 0x200f) return true;  // zero-width characters, direction marks
  if (r >= 0x2028 && r <= 0x202e) return true;  // separators, embeddings and overrides
  if (r >= 0x2060 && r <= 0x206f) return true;  // invisible operators, isolates
  if (r == 0x00a0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x202f || r == 0x205f ||
      r == 0x3000) {
    return true;  // spaces other than the ASCII one
  }
  if (r >= 0xe000 && r <= 0xf8ff) return true;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return true;  // interlinear annotation
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = veln::peer::sanitizeName(in);
  if (!veln::config::IsValidUTF8(name)) std::abort();
  size_t count = 0;
  for (size_t i = 0; i < name.size(); count++) {
    size_t width = 1;
    const char32_t r = veln::config::DecodeRune(name, i, width);
    if (forbidden(r)) std::abort();
    i += width;
  }
  if (count > veln::peer::kMaxCandidateName) std::abort();
  if (name.size() > in.size() + 2 * count) std::abort();  // only U+FFFD can grow a byte to three
  if (veln::peer::sanitizeName(name) != name) std::abort();
  return 0;
}
