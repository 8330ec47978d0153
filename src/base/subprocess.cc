/*
 * Starts a child with fork and exec, drains its output and folds every way the run can end into
 * one status; it also resolves program names against PATH. RunProcess opens two pipes: one carries
 * the output, the other carries the reason when the child cannot reach exec. The parent reads the
 * status pipe first, then the output, then reaps the child, and chooses the error in that same
 * order of precedence. LookPath takes no part in a run, because RunProcess leaves the search to
 * execvp.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veln::base {
namespace {

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string out = s != nullptr ? s : StrCat("signal ", sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Both ends are close-on-exec. For the status pipe this is the success signal: a successful exec
// closes the child's write end and the parent reads end of file.
bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What the child reports through the status pipe when it cannot get to exec.
struct ChildFailure {
  int stage;  // kChdir or kExec
  int err;
};
// Stages start at 1 so that 0 can mean that nothing was reported.
constexpr int kChdir = 1;
constexpr int kExec = 2;

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto notFound = [&] {
    return Fail(StrCat("exec: ", Quote(n), ": executable file not found in $PATH"));
  };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return notFound();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    // An empty element means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin.
    std::string_view dir = dirs.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate = StrCat(dir.empty() ? std::string_view(".") : dir, "/", n);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return notFound();
}

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult result;
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_store is complete, since a later insertion could move the
  // strings.
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  int out[2];
  int status_pipe[2];  // carries a ChildFailure when exec is not reached; closed by exec
  if (!makePipe(out)) {
    result.status = Fail(StrCat("pipe: ", ErrnoText(errno)));
    return result;
  }
  if (!makePipe(status_pipe)) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    result.status = Fail(StrCat("pipe: ", ErrnoText(err)));
    return result;
  }
  const int devnull_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int devnull_out = spec.merge_stderr ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    // The signal mask and ignored signals survive exec, so the caller's settings would otherwise
    // reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (devnull_in >= 0) dup2(devnull_in, 0);
    dup2(out[1], 1);
    if (spec.merge_stderr) {
      dup2(out[1], 2);
    } else if (devnull_out >= 0) {
      dup2(devnull_out, 2);
    }
    ChildFailure failure{kChdir, 0};
    // The directory changes before exec, so a relative program path with a slash is resolved
    // inside spec.dir.
    if (dir == nullptr || chdir(dir) == 0) {
      execvp(argv[0], argv.data());
      failure.stage = kExec;
    }
    failure.err = errno;
    (void)!write(status_pipe[1], &failure, sizeof failure);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  const int fork_err = errno;
  if (devnull_in >= 0) close(devnull_in);
  if (devnull_out >= 0) close(devnull_out);
  // The parent must drop its own write ends, or the reads below would never see end of file.
  close(out[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    close(out[0]);
    close(status_pipe[0]);
    result.status = Fail(StrCat("fork: ", ErrnoText(fork_err)));
    return result;
  }

  ChildFailure failure{0, 0};
  ssize_t got;
  do {
    got = read(status_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  // End of file leaves no complete record, so the wait status decides.
  if (got != static_cast<ssize_t>(sizeof failure)) failure = {0, 0};

  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (spec.on_output) {
        spec.on_output(chunk);
      } else {
        result.output.append(chunk);
      }
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);

  int status = 0;
  // Waiting comes after draining, because a child blocked on a full pipe could not exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The reported stage is tested first; otherwise a failed chdir would read as "exit status 127".
  if (failure.stage == kChdir) {
    result.status = Fail(Error::FromErrno(StrCat("chdir ", spec.dir), failure.err));
  } else if (failure.stage == kExec) {
    const std::string quoted = Quote(spec.program);
    if (failure.err == ENOENT && spec.program.find('/') == std::string::npos) {
      result.status = Fail(StrCat("exec: ", quoted, ": executable file not found in $PATH"));
    } else {
      result.status = Fail(StrCat("exec: ", quoted, ": ", ErrnoText(failure.err)));
    }
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result.status = Fail(StrCat("exit status ", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.status = Fail(StrCat("signal: ", signalName(WTERMSIG(status))));
  } else {
    result.status = Fail("unknown wait status");
  }
  return result;
}

}  // namespace veln::base
