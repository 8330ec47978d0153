#include "term/term.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ostream>

namespace veln::term {
namespace {

// Signals that end the process by default while the echo is off. Without a handler the shell
// would get its terminal back with the echo still switched off after a Ctrl-C at the prompt.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kNumSignals = sizeof kRestoreSignals / sizeof kRestoreSignals[0];

// Process-wide state of the one echo-less read in progress, read by the signal handler.
int g_fd = -1;
struct termios g_saved;
struct sigaction g_old_actions[kNumSignals];
bool g_installed[kNumSignals];

void restoreOnSignal(int sig) {
  const int saved_errno = errno;
  // tcsetattr and sigaction are async-signal-safe.
  tcsetattr(g_fd, TCSANOW, &g_saved);
  for (size_t i = 0; i < kNumSignals; ++i) {
    if (kRestoreSignals[i] == sig) sigaction(sig, &g_old_actions[i], nullptr);
  }
  // The signal stays blocked until this handler returns, then ends the process the way it
  // would have without us.
  raise(sig);
  errno = saved_errno;
}

void installHandlers() {
  for (size_t i = 0; i < kNumSignals; ++i) {
    g_installed[i] = false;
    struct sigaction old;
    if (sigaction(kRestoreSignals[i], nullptr, &old) != 0) continue;
    // Leave ignored signals and handlers of the program alone.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kRestoreSignals) sigaddset(&sa.sa_mask, s);
    g_old_actions[i] = old;
    if (sigaction(kRestoreSignals[i], &sa, nullptr) == 0) g_installed[i] = true;
  }
}

void removeHandlers() {
  for (size_t i = 0; i < kNumSignals; ++i) {
    if (g_installed[i]) sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

const base::Error& ErrEOF() {
  static const base::Error* const kErr = new base::Error("EOF");
  return *kErr;
}

std::optional<std::function<void()>> disableEcho(int fd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return std::nullopt;
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;

  g_fd = fd;
  g_saved = saved;
  installHandlers();
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    removeHandlers();
    return std::nullopt;
  }
  return std::function<void()>([fd, saved] {
    tcsetattr(fd, TCSANOW, &saved);
    removeHandlers();
  });
}

base::Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read", errno));
    }
    if (n == 0) {
      if (line.empty()) return std::unexpected(ErrEOF());
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
    if (line.size() > kMaxLineBytes) {
      return base::Fail(base::StrCat("term: input exceeds ", kMaxLineBytes, " bytes"));
    }
  }
}

base::Result<std::string> ReadSecret(std::string_view prompt, int fd, std::ostream& out) {
  out << prompt;
  out.flush();
  std::optional<std::function<void()>> restore = disableEcho(fd);
  base::Result<std::string> line = readLine(fd);
  if (restore) {
    out << "\n";
    out.flush();
    (*restore)();
  }
  if (!line) return line;
  if (line->empty()) return base::Fail("term: empty input");
  return line;
}

}  // namespace veln::term
