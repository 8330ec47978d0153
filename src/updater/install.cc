// Putting the extracted executables in place, and restarting the service.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace veln::updater {
namespace {

// Installation order. installByRename also relies on the index: staged[i] belongs to
// kExecutables[i].
constexpr const char* kExecutables[] = {"velnd", "velnctl"};

// Joins with ", " for the error of installByRename; an empty list reads "none", so that
// "replaced:" is not left without a value.
std::string joinOrNone(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  const char* blanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  // Cannot be npos here, because b has already found a character that is not blank. For "  velnd
  // v9.9.9  \n", b is 2 and e is 13, which gives the 12 characters "velnd v9.9.9".
  const size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// A new empty file dir/<prefix><random>; returns its path.
base::Result<std::string> createTemp(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX";
  // mkostemp replaces the six X's in path itself, so path holds the real name afterwards. It
  // creates the file exclusively and never opens an existing one.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  ::close(fd);
  return path;
}

// Copies src onto dst (truncated, mode 0755), synced before it is closed.
base::Status copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno("open " + src, errno));
  // O_NOFOLLOW makes the open fail if dst is a symbolic link, so the copy cannot land in a file
  // elsewhere. The mode 0755 counts only when this call creates the file.
  const int out = ::open(dst.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return base::Fail(base::Error::FromErrno("open " + dst, err));
  }
  // Closes both descriptors on an error inside the copy. The error number comes in as an argument,
  // so these closes cannot change it.
  auto fail = [&](std::string what, int err) {
    ::close(in);
    ::close(out);
    return base::Fail(base::Error::FromErrno(what, err));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + src, errno);
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked for, so off advances until the whole block of n
    // bytes is out.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write " + dst, errno);
      }
      off += w;
    }
  }
  // The data must be on disk before installByRename puts the file under its final name; otherwise
  // a crash soon after could leave that name on an empty or partial file.
  if (::fsync(out) != 0) return fail("sync " + dst, errno);
  ::close(in);
  // Checked, unlike the close of in, because a late write error can surface here.
  if (::close(out) != 0) return base::Fail(base::Error::FromErrno("close " + dst, errno));
  // Needed even though open was given 0755: the staged file already exists with the 0600 of
  // mkostemp, and for a new file the umask could have taken bits away.
  if (::chmod(dst.c_str(), 0755) != 0) {
    return base::Fail(base::Error::FromErrno("chmod " + dst, errno));
  }
  return {};
}

// A staged copy of src in dir, named "." + name + ".tmp" and a random suffix.
base::Result<std::string> stageFile(const std::string& src, const std::string& dir,
                                    const std::string& name) {
  base::Result<std::string> staged = createTemp(dir, "." + name + ".tmp");
  if (!staged) return staged;
  // copyFile reopens the empty file from createTemp by name and fills it. If that fails, the file
  // is removed here, since the caller never learns its name.
  base::Status st = copyFile(src, *staged);
  if (!st) {
    ::unlink(staged->c_str());
    return base::Fail(std::move(st.error()));
  }
  return staged;
}

// Staging and renaming, for a directory this process can write.
base::Status installByRename(const std::string& source, const std::string& dir) {
  // Paths of staged files not yet renamed. Cleanup holds a reference to this vector, so on each
  // way out it removes what is listed at that moment.
  std::vector<std::string> staged;
  struct Cleanup {
    std::vector<std::string>& files;
    ~Cleanup() {
      for (const std::string& f : files) ::unlink(f.c_str());
    }
  } cleanup{staged};

  // Both files are staged before the first rename, so a missing source or a full disk is found
  // while the installed pair is still untouched. Staging inside dir keeps each rename within one
  // directory, where it replaces the target atomically.
  for (const char* exe : kExecutables) {
    base::Result<std::string> s = stageFile(source + "/" + exe, dir, exe);
    if (!s) {
      return base::Fail(base::Wrap(base::StrCat("staging ", exe, " in ", dir), std::move(s.error())));
    }
    staged.push_back(*s);
  }
  std::vector<std::string> replaced;
  for (size_t i = 0; i < staged.size(); ++i) {
    const std::string target = dir + "/" + kExecutables[i];
    // Each rename is atomic, but the pair is not: if the second fails, the first stays replaced.
    // The error says so; at i = 1 it reads "replaced: velnd; NOT replaced: velnctl".
    if (::rename(staged[i].c_str(), target.c_str()) != 0) {
      base::Error e = base::Error::FromErrno(base::StrCat("rename ", staged[i], " ", target), errno);
      std::vector<std::string> not_replaced(std::begin(kExecutables) + i, std::end(kExecutables));
      std::string text = base::StrCat("installing ", kExecutables[i], " to ", dir, ": ", e.text(),
                                      " (replaced: ", joinOrNone(replaced),
                                      "; NOT replaced: ", joinOrNone(not_replaced), ")");
      return base::Fail(base::WrapText(std::move(text), std::move(e)));
    }
    // Cleanup still visits the entry, but unlink of an empty path just fails. The target itself is
    // never in the list.
    staged[i].clear();  // nothing left to remove
    replaced.emplace_back(kExecutables[i]);
  }
  return {};
}

// `sudo install -m 755 <src> <target>` for each executable, output passed on.
base::Status installPrivileged(const std::string& source, const std::string& dir,
                               std::ostream& out, const System& sys) {
  // Stops at the first failure and does not undo an earlier executable that is already in place.
  for (const char* exe : kExecutables) {
    base::ProcessResult r = sys.run({
        .program = "sudo",
        .args = {"install", "-m", "755", source + "/" + exe, dir + "/" + exe},
        .merge_stderr = true,
        .on_output = [&out](std::string_view chunk) { out << chunk << std::flush; },
    });
    if (!r.status) {
      return base::Fail(
          base::Wrap(base::StrCat("installing ", exe, " to ", dir), std::move(r.status.error())));
    }
  }
  return {};
}

}  // namespace

bool writable(const std::string& dir) {
  // Creates a real file instead of reading permission bits, so a read-only file system counts as
  // not writable too.
  base::Result<std::string> probe = createTemp(dir, ".veln-update-write-test-");
  if (!probe) return false;
  ::unlink(probe->c_str());
  return true;
}

base::Status install(const std::string& source, const std::string& dir, std::ostream& out,
                     const System& sys) {
  // A System without a writable function falls back to the real probe.
  const bool can_write = sys.writable ? sys.writable(dir) : writable(dir);
  base::Status st =
      can_write ? installByRename(source, dir) : installPrivileged(source, dir, out, sys);
  if (!st) return st;

  std::string suffix;
  // Runs the velnd just installed, not the one in source. A failure only drops the version suffix:
  // the files are in place by then, so the install still succeeds.
  base::ProcessResult v =
      sys.run({.program = dir + "/velnd", .args = {"-version"}, .merge_stderr = false});
  if (v.status) suffix = " (" + trimSpace(v.output) + ")";
  out << "update: installed velnd + velnctl to " << dir << suffix << "\n";
  return {};
}

base::Status restart(const std::string& unit, std::ostream& out, const System& sys) {
  // No unit is a normal case: the user gets a hint and the step succeeds. The same holds below
  // when systemctl is not found.
  if (unit.empty()) {
    out << "update: to run the new binary, restart velnd (e.g. sudo systemctl restart <unit>) "
           "\u2014\n"
           "        a restart briefly drops tunnels; velnctl reload does NOT swap the binary.\n";
    return {};
  }
  if (!sys.look_path("systemctl")) {
    out << "update: -service " << unit << " set but systemctl not found; restart it manually.\n";
    return {};
  }
  // Flushed so that the line is visible before sudo runs, which may wait for a password.
  out << "update: restarting " << unit << " (briefly drops tunnels)...\n" << std::flush;
  base::ProcessResult r = sys.run({
      .program = "sudo",
      .args = {"systemctl", "restart", unit},
      .merge_stderr = true,
      .on_output = [&out](std::string_view chunk) { out << chunk << std::flush; },
  });
  if (!r.status) {
    return base::Fail(base::Wrap(base::StrCat("restarting ", unit), std::move(r.status.error())));
  }
  out << "update: " << unit << " restarted on the new binary.\n";
  return {};
}

}  // namespace veln::updater
