// Feeds arbitrary bytes to the endpoint cache reader as the file's content. Loading must fail
// with an error or give a map; a map, saved and loaded again, must come back unchanged, and
// saving it once more must write the very same bytes.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "discovery/cache.h"

namespace {

// A fresh directory, removed at exit (kept alive until then: the exit handler runs after the
// destructors of statics made before it was registered).
const std::filesystem::path& Dir() {
  static const std::filesystem::path* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veln-cache-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* p = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Dir(), ec);
    });
    return p;
  }();
  return *dir;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veln::discovery;
  const std::filesystem::path in = Dir() / "in.state";
  const std::filesystem::path out = Dir() / "out.state";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cache = LoadCache(in);
  if (!cache) return 0;
  if (!SaveCache(out, *cache)) std::abort();
  const std::string first = Slurp(out);
  auto again = LoadCache(out);
  if (!again || *again != *cache) std::abort();
  if (!SaveCache(out, *again) || Slurp(out) != first) std::abort();
  return 0;
}
