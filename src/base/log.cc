#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <thread>

namespace veln::base {

std::string LevelName(int level) {
  struct Named { int value; const char* name; };
  static constexpr Named kNames[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  for (const Named& n : kNames) {
    if (level >= n.value) {
      int off = level - n.value;
      return off == 0 ? std::string(n.name) : StrCat(n.name, "+", off);
    }
  }
  return StrCat("DEBUG", level - (-4));  // negative offset prints its own sign
}

Result<int> ParseLevel(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] != '+' && text[i] != '-') i++;
  std::string name;
  for (char c : text.substr(0, i)) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  int base;
  if (name == "debug") base = -4;
  else if (name == "info") base = 0;
  else if (name == "warn") base = 4;
  else if (name == "error") base = 8;
  else return Fail(StrCat("unknown level ", Quote(text)));
  if (i == text.size()) return base;
  std::string_view off = text.substr(i + 1);
  if (off.empty()) return Fail(StrCat("bad level offset in ", Quote(text)));
  int n = 0;
  auto [p, ec] = std::from_chars(off.data(), off.data() + off.size(), n);
  if (ec != std::errc() || p != off.data() + off.size()) {
    return Fail(StrCat("bad level offset in ", Quote(text)));
  }
  return text[i] == '+' ? base + n : base - n;
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
  }
  return false;
}

namespace {

// The local date and time, then the formatted record and a line feed.
std::string stampedLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += Logger::FormatRecord(level, msg, attrs);
  line.push_back('\n');
  return line;
}

// Writes all of `data` to `fd`, waiting for a non-blocking descriptor when it is full. Gives up
// on other errors: there is nowhere left to report them.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, -1);
      continue;
    }
    return;
  }
}

}  // namespace

// The lines waiting for the writer thread. Shared with that thread, so a writer stuck on a
// stalled descriptor when the logger is destroyed still finds it alive.
class Logger::lineBuffer {
 public:
  lineBuffer(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {
    pending_.reserve(capacity);
    out_.reserve(capacity);
  }

  // Never waits for the descriptor; allocates nothing once the buffers are reserved.
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() > capacity_) {
      dropped_++;
    } else {
      pending_.append(line);
    }
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !pending_.empty() || dropped_ > 0; });
      if (pending_.empty() && dropped_ == 0) break;  // stopping with nothing left
      out_.swap(pending_);
      const uint64_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      lock.unlock();
      if (dropped > 0) {
        out_ += stampedLine(Level::kWarn, StrCat("log: dropped ", dropped, " lines"), {});
      }
      writeAll(fd_, out_);
      out_.clear();
      lock.lock();
      writing_ = false;
      cv_.notify_all();
    }
    done_ = true;
    cv_.notify_all();
  }

  // Waits until everything added so far is written; false when the limit passed first.
  bool WaitWritten(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return done_ || (pending_.empty() && dropped_ == 0 && !writing_);
    });
  }

  // Lets the writer end once the buffer is empty; true when it ended within the limit.
  bool Stop(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  const int fd_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // lines waiting; never grows past capacity_
  std::string out_;      // the lines being written; only the writer touches it
  uint64_t dropped_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  bool done_ = false;
};

Logger::Logger() : Logger(STDERR_FILENO) {}

Logger::Logger(int fd, size_t capacity)
    : buffer_(std::make_shared<lineBuffer>(fd, capacity)) {
  // The writer takes no signals: they belong to whichever thread waits for them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread([b = buffer_] { b->Run(); }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sink_ = [b = buffer_.get()](std::string_view line) { b->Add(line); };
}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger::~Logger() {
  // A writer stuck on a stalled descriptor keeps the buffer alive after this; it is never
  // waited for longer than the limit.
  if (buffer_) (void)buffer_->Stop(kLogFlushLimit);
}

void Logger::Flush() {
  if (buffer_) (void)buffer_->WaitWritten(kLogFlushLimit);
}

std::string Logger::FormatRecord(Level level, std::string_view msg,
                                 std::initializer_list<Attr> attrs) {
  std::string line = LevelName(static_cast<int>(level));
  line.push_back(' ');
  line.append(msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    line.append(NeedsQuoting(a.value) ? Quote(a.value) : a.value);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = stampedLine(level, msg, attrs);
  MutexLock lock(mu_);
  sink_(line);
}

}  // namespace veln::base
