// Unpacking the release archive with libarchive under the path-safety rules.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "updater/updater.h"

namespace veln::updater {
namespace {

// The last check in extract needs both names side by side in one directory; the order decides
// which missing one is reported first.
constexpr const char* kExecutables[] = {"velnd", "velnctl"};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Prefers libarchive's own message and uses the fallback when it has none. The text is copied, so
// the error outlives the archive handle, and its first letter is lowered to match the other
// messages here.
base::Error archiveError(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  std::string text = s != nullptr ? s : std::string(fallback);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(std::move(text));
}

// Creates path and its missing parents with mode 0755 (before the file-creation mask).
base::Status mkdirAll(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory fails with ENOTDIR instead of
  // leading the extraction elsewhere.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  const size_t slash = path.find_last_of('/');
  // Parents are made first, because mkdir creates one level only. The recursion ends at an
  // existing directory, at a name without a slash, or just below the root.
  if (slash != std::string::npos && slash > 0) {
    base::Status parent = mkdirAll(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno("mkdir " + path, errno));
  }
  return {};
}

// Writes the current entry's data to target, created (or truncated) with mode perm.
base::Status writeEntry(archive* a, const std::string& target, mode_t perm) {
  // O_NOFOLLOW makes the open fail if target itself is a symbolic link. perm counts only when the
  // file is created; an existing file is truncated and keeps its mode.
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + target, errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      base::Error e = archiveError(a, "read error");
      ::close(fd);
      return base::Fail(std::move(e));
    }
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next turn sends
    // the remaining 25536 from offset 40000.
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return base::Fail(base::Error::FromErrno("write " + target, err));
      }
      off += w;
    }
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno("close " + target, errno));
  return {};
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Works on the text alone and never looks at the disk. In a relative result any ".." elements
// stand at the front, so extract can spot a climbing path from its first characters. "a/../../x"
// gives "../x": the first ".." removes "a", the second has nothing to remove and stays.
std::string cleanPath(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes name.size() so that an empty name or a trailing slash yields one last empty
  // part, which is dropped.
  while (i <= name.size()) {
    size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        // At the root a ".." with nothing to remove is dropped, so "/../x" becomes "/x".
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Handles entries in archive order and stops at the first error; files written before it stay in
// the destination. Returns the directory that holds both executables.
base::Result<std::string> extract(const std::string& archive_path,
                                  const std::string& destination) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return base::Fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get(), "cannot open " + archive_path));
  }

  std::string exec_dir;
  bool seen_executable = false;
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      // An archive without entries never reaches the check below, so its compression is checked
      // here.
      if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return base::Fail("gzip: invalid header");
      }
      break;
    }
    // A warning still leaves a usable header, so only worse results end the run.
    if (rc < ARCHIVE_WARN) return base::Fail(archiveError(a.get(), "invalid tar header"));
    // A tar that is not compressed reads too; the release archive must be gzip.
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return base::Fail("gzip: invalid header");
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    const std::string clean = cleanPath(name);
    // Comes before the entry's type is looked at, so an unsafe name is refused even on a kind that
    // would be skipped. The prefix test also refuses names such as "..x".
    if (clean.starts_with("..") || clean.starts_with("/")) {
      return base::Fail(base::StrCat("unsafe path in tarball: ", base::Quote(name)));
    }
    const std::string target = destination + "/" + clean;
    const mode_t type = archive_entry_filetype(entry);
    // A hard link reads as a regular file with a link target: it is a link all the same.
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      // An archive may hold a file without listing its directory first.
      base::Status st = mkdirAll(parentOf(target));
      // The mask drops the set-user-id, set-group-id and sticky bits.
      if (st) st = writeEntry(a.get(), target, archive_entry_perm(entry) & 0777);
      if (!st) return base::Fail(std::move(st.error()));
      const std::string_view base_name = lastElement(clean);
      if (base_name == kExecutables[0] || base_name == kExecutables[1]) {
        // The last match wins: with a/velnd and then b/velnctl this ends as b, and the check after
        // the loop finds no velnd there.
        exec_dir = parentOf(target);
        seen_executable = true;
      }
    } else if (type == AE_IFDIR) {
      // The mode stored for a directory is ignored; mkdirAll applies its own.
      base::Status st = mkdirAll(target);
      if (!st) return base::Fail(std::move(st.error()));
    }
    // Every other kind (symbolic and hard links, devices, FIFOs) is skipped.
  }

  // Without this, an empty exec_dir would make the paths below start at the root.
  if (!seen_executable) return base::Fail("tarball did not contain velnd/velnctl");
  for (const char* exe : kExecutables) {
    struct stat st;
    const std::string path = exec_dir + "/" + exe;
    // Looks at the disk, not at the entries seen, so a skipped link, a directory or a file without
    // any execute bit counts as missing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return base::Fail(base::StrCat("tarball missing executable ", exe));
    }
  }
  return exec_dir;
}

}  // namespace veln::updater
