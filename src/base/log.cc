#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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

namespace {

// The length of the UTF-8 sequence at the start of `v` when it is one well-formed, shortest-form
// sequence of a code point, writing the code point; 0 otherwise.
size_t utf8At(std::string_view v, uint32_t& cp) {
  const auto b = [&v](size_t i) { return static_cast<unsigned char>(v[i]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (v.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points a log line never carries as they are: controls (C0, DEL, C1), which terminals
// and journals act on, and the line separators and bidirectional controls, which make a line
// read as something else than it holds.
bool unsafeCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x200e && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c;
}

}  // namespace

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  while (!v.empty()) {
    const unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || c == '=' || c == '"') return true;
    uint32_t cp = 0;
    const size_t n = utf8At(v, cp);
    if (n == 0 || unsafeCodePoint(cp)) return true;
    v.remove_prefix(n);
  }
  return false;
}

std::string QuoteLogValue(std::string_view v) {
  std::string out = "\"";
  while (!v.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8At(v, cp);
    char buf[16];
    if (n == 0) {
      // Not UTF-8 (bytes from the network, say): each byte as it is, in hex.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(v[0]));
      out += buf;
      v.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80 && unsafeCodePoint(cp)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else if (unsafeCodePoint(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(v.substr(0, n));
    }
    v.remove_prefix(n);
  }
  out += "\"";
  return out;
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
    line.append(NeedsQuoting(a.value) ? QuoteLogValue(a.value) : a.value);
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
