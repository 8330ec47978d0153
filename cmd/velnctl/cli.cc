/*
 * Turns command failures into an "error:" line and an exit status, ties flag sets to the caller's
 * streams, and supplies the table, file and flush helpers that commands share. A command calls
 * setupFlags before parseExitOnError, because parsing is what writes complaints or runs the help
 * callback installed there. No state is kept between calls: output goes to the streams passed in,
 * and failures come back as values for the caller to return.
 */
#include "cmd/velnctl/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // The lead byte's high bits give the sequence length, 0 for a byte that cannot start one. For
    // 0xC3 0xA9, 0xC3 >> 5 is 6, so len is 2; 0xA9 & 0xc0 is 0x80, and the pair counts as one.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xe  ? 3
                 : (b >> 3) == 0x1e ? 4
                                    : 0;
    // Checked before the loop below, so a sequence cut off by the end of s is not read past it.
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
  // The sizes are unsigned: without the test, a cell wider than the field would make width - n
  // wrap to a huge count.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string formatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const std::vector<std::string>& r : rows) {
    // Widths must be known for all rows before the first is written, hence two passes. Columns
    // added here start at width 0.
    if (widths.size() < r.size()) widths.resize(r.size());
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], runeCount(r[i]));
  }
  std::string out;
  for (const std::vector<std::string>& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i + 1 == r.size()) {
        out += r[i];
      } else {
        out += pad(r[i], widths[i]) + "  ";
      }
    }
    out += "\n";
  }
  return out;
}

bool interactive(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Status flushOutput(std::ostream& out) {
  // Streams do not say why a write failed, so errno is the only source of a reason. Clearing it
  // keeps an older error from being reported as this one.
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
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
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

std::optional<int> parseExitOnError(base::FlagSet& set, std::span<const std::string> args,
                                    const Streams& io, bool no_args) {
  base::Status st = set.Parse(args);
  if (!st) {
    // The help for -h goes to io.out, which may still hold it in its buffer when the command
    // returns.
    io.out.flush();
    return base::FlagExitCode(st.error());
  }
  if (no_args) {
    if (CmdStatus extra = noArgs(set); !extra) return fatalUsage(extra, io.err);
  }
  return std::nullopt;
}

void setupFlags(base::FlagSet& set, const Streams& io) {
  set.SetOutput(io.err);
  const CommandInfo* c = findCommand(set.name());
  if (c == nullptr) return;
  // Captures the address of the output stream rather than io, and refers to set itself, so neither
  // the stream nor set may go away before parsing ends.
  set.SetHelp([c, &set, out = &io.out] { printCommandHelp(*c, &set, *out); });
}

CmdStatus noArgs(const base::FlagSet& set) {
  if (set.Args().empty()) return {};
  std::string got;
  for (const std::string& a : set.Args()) {
    if (!got.empty()) got += " ";
    // Quoting each argument separately keeps one that contains blanks distinct from two arguments.
    got += base::Quote(a);
  }
  return usagef(base::StrCat(set.name(), " takes no arguments, got ", got,
                             "; flags must come before arguments (a flag written after an "
                             "argument is not read as a flag)"));
}

}  // namespace veln::velnctl
