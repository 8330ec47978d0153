/*
 * Replaces a file by preparing a complete temporary one beside it and renaming that over the path.
 * Owner, mode, data, fsync, close and rename follow in that order, so the rename publishes only
 * finished content. Each failure after creation closes the descriptor if still open and unlinks
 * the temporary name.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace veln::base {
namespace {

// Creates the temporary file next to path, trying fresh random suffixes while a name is taken.
Result<int> createTemp(const std::filesystem::path& path, std::string& tmp_name) {
  std::filesystem::path dir = path.parent_path();
  std::string prefix = StrCat(".", path.filename().string(), ".tmp");
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp_name = (dir / StrCat(prefix, dist(rd))).string();
    // O_EXCL refuses a name that already exists, even as a symbolic link, so no other file is
    // opened by mistake.
    int fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  return std::unexpected(Error::FromErrno(StrCat("open ", tmp_name), err));
}

Status writeAll(int fd, std::span<const uint8_t> data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno(StrCat("write ", name), errno));
    }
    // A write may be partial: if 4 of 10 bytes went out, the next pass sends the remaining 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       mode_t mode) {
  // The file being replaced, if it is a regular one: its owner and group carry over.
  struct stat old {};
  const bool keep_owner = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tmp;
  Result<int> created = createTemp(path, tmp);
  if (!created) return std::unexpected(created.error());
  int fd = *created;

  // Takes the error number by value because close and unlink may overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Error::FromErrno(StrCat(op, " ", tmp), err));
  };

  // Before the mode: a change of owner may clear mode bits.
  if (keep_owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("stat", errno);
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      const int err = errno;
      // With old 1000:50 and new 1000:100 only the group was refused, so the write goes on; a
      // differing user ends it.
      if (st.st_uid != old.st_uid) return fail("chown", err);
    }
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (Status w = writeAll(fd, data, tmp); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  // Cleared before rc is checked, so fail cannot close a number that another thread may have been
  // given since.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error::FromErrno(StrCat("rename ", tmp, " ", path.string()), err));
  }
  return {};
}

}  // namespace veln::base
