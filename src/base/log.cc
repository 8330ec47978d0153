#include "base/log.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <ctime>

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

Logger::Logger()
    : sink_([](std::string_view line) {
        // One write per line so concurrent processes sharing stderr do not interleave.
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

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
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += FormatRecord(level, msg, attrs);
  line.push_back('\n');
  MutexLock lock(mu_);
  sink_(line);
}

}  // namespace veln::base
