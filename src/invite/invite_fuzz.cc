// Feeds arbitrary text to the invitation reader, as `velnctl init -invite` does with a file it
// was handed. Reading must fail with an error or give an invitation that writes back out
// (Marshal checks what Parse checked) and reads back to the same invitation, and writing that
// again gives the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invite/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln::invite;
  auto inv = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!inv) return 0;
  auto text = Marshal(inv->Network, inv->PSK, inv->Anchor);
  if (!text) std::abort();
  auto again = Parse(*text);
  if (!again || again->Network != inv->Network || again->PSK != inv->PSK ||
      !(again->Anchor == inv->Anchor)) {
    std::abort();
  }
  auto text2 = Marshal(again->Network, again->PSK, again->Anchor);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
