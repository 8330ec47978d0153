#include "netcfg/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace veln::netcfg {
namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string out = s != nullptr ? s : base::StrCat("signal ", sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

base::Status execRunner(const std::string& program, const std::vector<std::string>& args) {
  auto failure = [&](std::string_view run_error, std::string_view output) {
    return base::Fail(base::StrCat(program, " ", joinArgs(args), ": ", run_error, ": ", output));
  };

  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int status_pipe[2];  // carries errno when exec fails; closed by a successful exec
  if (!makePipe(out)) return failure(base::StrCat("pipe: ", base::ErrnoText(errno)), "");
  if (!makePipe(status_pipe)) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    return failure(base::StrCat("pipe: ", base::ErrnoText(err)), "");
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(argv[0], argv.data());
    int err = errno;
    (void)!write(status_pipe[1], &err, sizeof err);
    _exit(127);
  }
  int fork_err = errno;
  if (devnull >= 0) close(devnull);
  close(out[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    close(out[0]);
    close(status_pipe[0]);
    return failure(base::StrCat("fork: ", base::ErrnoText(fork_err)), "");
  }

  int exec_err = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (got != static_cast<ssize_t>(sizeof exec_err)) exec_err = 0;

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_err != 0) {
    if (exec_err == ENOENT) {
      return failure(
          base::StrCat("exec: ", base::Quote(program), ": executable file not found in $PATH"),
          output);
    }
    return failure(base::StrCat("exec: ", base::Quote(program), ": ", base::ErrnoText(exec_err)),
                   output);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failure(base::StrCat("exit status ", WEXITSTATUS(status)), output);
  }
  if (WIFSIGNALED(status))
    return failure(base::StrCat("signal: ", signalName(WTERMSIG(status))), output);
  return failure("unknown wait status", output);
}

}  // namespace veln::netcfg
