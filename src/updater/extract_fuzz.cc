// Release archives: whatever the bytes (a tar, gzip-compressed here unless the input already
// starts as gzip), extraction fails cleanly or unpacks inside its destination only: nothing
// appears beside or above it, and what it creates are regular files (one link each) and
// directories, never a symbolic link. The directory it returns lies inside the destination.
//
// Layout per run: <root>/a/b/in.tar.gz and the destination <root>/a/b/out, so that an entry
// that escapes by up to three levels shows up as a stray file in b, a or the root.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "extract_fuzz: %s\n", what.c_str());
  std::abort();
}

const fs::path& root() {
  static const fs::path r = [] {
    std::string t = (fs::temp_directory_path() / "veln-extract-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) fail("mkdtemp");
    return fs::path(t);
  }();
  // Removed when the fuzzer exits normally (a crash leaves it for a look at what was written).
  static const bool cleanup = std::atexit([] {
                                std::error_code ec;
                                fs::remove_all(r, ec);
                              }) == 0;
  (void)cleanup;
  return r;
}

std::vector<uint8_t> gzip(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(size + size / 8 + 65536);
  size_t used = 0;
  archive* w = archive_write_new();
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "in.tar");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  const bool ok =
      archive_write_add_filter_gzip(w) == ARCHIVE_OK &&
      archive_write_set_filter_option(w, "gzip", "compression-level", "1") == ARCHIVE_OK &&
      archive_write_set_format_raw(w) == ARCHIVE_OK &&
      archive_write_set_bytes_in_last_block(w, 1) == ARCHIVE_OK &&
      archive_write_open_memory(w, out.data(), out.size(), &used) == ARCHIVE_OK &&
      archive_write_header(w, e) == ARCHIVE_OK &&
      archive_write_data(w, data, size) == static_cast<la_ssize_t>(size) &&
      archive_write_close(w) == ARCHIVE_OK;
  archive_entry_free(e);
  archive_write_free(w);
  if (!ok) fail("gzip");
  out.resize(used);
  return out;
}

// The names in dir, which must be exactly want.
void expectOnly(const fs::path& dir, const std::set<std::string>& want) {
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dir)) got.insert(e.path().filename().string());
  if (got != want) fail("stray entry beside the destination in " + dir.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path b = root() / "a" / "b";
  const fs::path out = b / "out";
  fs::create_directories(out);
  const fs::path archive = b / "in.tar.gz";
  {
    const bool is_gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    std::vector<uint8_t> bytes =
        is_gzip ? std::vector<uint8_t>(data, data + size) : gzip(data, size);
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) fail("write archive");
  }

  veln::base::Result<std::string> dir = veln::updater::extract(archive.string(), out.string());

  expectOnly(root(), {"a"});
  expectOnly(root() / "a", {"b"});
  expectOnly(b, {"in.tar.gz", "out"});
  const std::string prefix = out.string() + "/";
  if (dir.has_value()) {
    const std::string got = fs::weakly_canonical(*dir).string() + "/";
    if (!got.starts_with(prefix)) fail("executables' directory outside: " + *dir);
  }
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) fail("lstat " + it->path().string());
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) fail("not a regular file: " + it->path().string());
    if (st.st_nlink != 1) fail("hard link: " + it->path().string());
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
