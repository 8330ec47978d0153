// The daemon's structured logger. Each line goes to one sink (standard error by default):
//   2026/12/15 08:18:50 INFO velnd up version=v2.5.0 name=alpha
// The date and time are local; a value is quoted when it holds blanks, '=', '"' or characters
// that are not printable, which are escaped (QuoteLogValue); an error value prints as its text.
// Safe for use from any thread.
//
// Logging never waits for the output: a logger that writes to a descriptor (standard error by
// default) puts each line into a bounded buffer that a writer thread of its own empties. While
// the descriptor is stalled (a journal that does not read), lines that find the buffer full are
// dropped and counted, and the writer reports them once it can write again:
//   2026/12/15 08:18:52 WARN log: dropped 12 lines
// A logger built on a Sink calls it on the logging thread instead (tests, other sinks).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/mutex.h"

namespace veln::base {

// Levels on the numeric scale that -log-level offsets move along.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or a name with an offset such as "INFO+2" / "WARN-1".
std::string LevelName(int level);

// Parses "debug", "INFO", "info+2", "warn-1"; nullopt-like error for anything else.
Result<int> ParseLevel(std::string_view text);

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  // Anything with a String() method (keys, addresses, endpoints).
  template <typename T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Attr(std::string_view k, const T& v) : key(k), value(v.String()) {}

  std::string key;
  std::string value;
};

// Room for the lines waiting to be written by a logger's writer thread.
inline constexpr size_t kLogBufferBytes = 256 * 1024;
// Flush, and the destructor, wait at most this long for a stalled descriptor.
inline constexpr auto kLogFlushLimit = std::chrono::seconds(2);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // line ends with '\n'

  // Writes to standard error through the buffer.
  Logger();
  // Writes to `fd` (not owned) through a buffer of `capacity` bytes.
  explicit Logger(int fd, size_t capacity = kLogBufferBytes);
  // Calls `sink` for every line, on the thread that logs.
  explicit Logger(Sink sink);
  // Writes out what the buffer holds (waiting at most kLogFlushLimit) and stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Waits until every line logged so far is written, or kLogFlushLimit has passed.
  void Flush();

  void SetLevel(int level) { min_level_.store(level, std::memory_order_relaxed); }
  void SetLevel(Level level) { SetLevel(static_cast<int>(level)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // The same line format without a time stamp or sink; for tests and other sinks.
  static std::string FormatRecord(Level level, std::string_view msg,
                                  std::initializer_list<Attr> attrs);

 private:
  class lineBuffer;

  std::atomic<int> min_level_{0};
  Sink sink_;
  Mutex mu_;  // serialises sink calls so lines never interleave
  std::shared_ptr<lineBuffer> buffer_;  // set when writing to a descriptor
};

// True when a log value must be written quoted: it is empty, holds a blank, '=', '"', or
// anything QuoteLogValue escapes.
bool NeedsQuoting(std::string_view v);
// The value in double quotes with backslash escapes. Every attribute value of a line goes
// through this when it needs quoting, so bytes that came from peers (addresses, zone names,
// names) reach the log only as printable text: a byte that is not part of well-formed UTF-8 is
// written \xNN, control characters \n, \r, \t or \xNN, C1 controls, line separators and
// bidirectional controls \uNNNN; other printable UTF-8 stays as it is.
std::string QuoteLogValue(std::string_view v);

}  // namespace veln::base
