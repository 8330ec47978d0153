/*
 * Turns failures into an "error:" line and an exit status, pads table columns, and wraps stream
 * flushing and whole-file reading. A command typically runs parseExitOnError first, does its work,
 * then hands the Status of flushOutput to fatalIf, or returns a CmdStatus that fatalUsage maps to
 * 0, 1 or 2. Nothing here keeps state between calls, and the streams stay the caller's.
 */
#include "cmd/velnctl/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace veln::velnctl {

const char kUsageText[] =
    "usage: velnctl init -name <name> [-join | -psk-file <path> | -psk-stdin | -invite <path>] "
    "[-relay] [-force] [-out veln.toml] | velnctl invite -endpoint <ip:port> [-config veln.toml] | "
    "velnctl show [-config veln.toml] | velnctl status [-json] [-control /run/veln/velnd.sock] | "
    "velnctl reload [-control /run/veln/velnd.sock] | velnctl peers ls [-control "
    "/run/veln/velnd.sock] | velnctl peers add [-fingerprint <pubkey|overlay>] [-config "
    "veln.toml] [-control /run/veln/velnd.sock] <name> | velnctl peers rm [-config veln.toml] "
    "[-control /run/veln/velnd.sock] <name> | velnctl update [version] [-gitea-base url] [-repo "
    "owner/repo] [-install-dir dir] [-pubkey key] [-allow-unsigned] [-service unit] [-token "
    "token] | velnctl version";

int usage(std::ostream& err) {
  err << kUsageText << "\n";
  err.flush();
  return 2;
}

int fatalUsage(const CmdStatus& st, std::ostream& err) {
  if (st) return 0;
  err << "error: " << st.error().error.text() << "\n";
  err.flush();
  return st.error().usage ? 2 : 1;
}

int fatalIf(const base::Status& st, std::ostream& err) {
  if (st) return 0;
  err << "error: " << st.error().text() << "\n";
  err.flush();
  return 1;
}

namespace {

// Number of characters (code points) in s; each byte that does not start a valid UTF-8
// sequence counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xc3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0xa9 fits no pattern and gets 0.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xe  ? 3
                 : (b >> 3) == 0x1e ? 4
                                    : 0;
    // Tested before the loop below, so a sequence cut short at the end of s is not read past it.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    i += valid ? len : 1;
  }
  return n;
}

}  // namespace

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  // Compared before subtracting: for a longer s the unsigned difference would wrap to a huge
  // count.
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool interactive(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Status flushOutput(std::ostream& out) {
  // Cleared first so that a value left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  out.flush();
  if (out.good()) return {};
  const int err = errno;
  if (err != 0) return std::unexpected(base::Error::FromErrno("write", err));
  return base::Fail("write: output stream failed");
}

base::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open " + path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing was lost, so the read is repeated.
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<int> parseExitOnError(base::FlagSet& set, std::span<const std::string> args) {
  base::Status st = set.Parse(args);
  if (st) return std::nullopt;
  return base::FlagExitCode(st.error());
}

}  // namespace veln::velnctl
