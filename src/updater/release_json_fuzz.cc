// The latest-release answer from the release server: any bytes decode to a tag or an error,
// never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  veln::base::Result<std::string> tag = veln::updater::decodeLatestRelease(body);
  if (tag.has_value() && tag->empty()) std::abort();
  if (tag.has_value()) (void)veln::updater::checkVersion(*tag);
  return 0;
}
