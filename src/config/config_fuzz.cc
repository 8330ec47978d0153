// Feeds arbitrary bytes to the configuration reader. Whatever decodes must validate without
// crashing and survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/toml_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veln::base::Result<veln::config::Config> c = veln::config::Decode(text);
  if (!c) return 0;
  (void)c->Validate();
  veln::base::Result<std::string> encoded = veln::config::Encode(*c);
  if (!encoded) std::abort();  // decoded text is valid UTF-8, so it can always be written
  veln::base::Result<veln::config::Config> again = veln::config::Decode(*encoded);
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
