/*
 * Turns command-line arguments into values stored through pointers or callbacks that the caller
 * registers beforehand. Each registration wraps its target in a setter with one common signature
 * and files it by name in an ordered map, which serves both parsing and the listing. Parse works
 * on a copy of the arguments and has parseOne strip one flag at a time from the front until flags
 * end or an error occurs. Errors in the arguments pass through fail, which prints before it
 * returns; a help request bypasses it.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace veln::base {
namespace {

// The spellings a boolean flag accepts after '=' (those of the usual strconv rules).
std::optional<bool> parseBool(std::string_view s) {
  // Matching is exact, so a mixed form such as "tRUE" and the empty string fall through both lists
  // to nullopt.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrHelp() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error* const kErr = new Error("flag: help requested");
  return *kErr;
}

// Has searches the whole chain, so a help request that a caller has wrapped in more context still
// gives 0.
int FlagExitCode(const Error& err) { return err.Has(ErrHelp()) ? 0 : 2; }

FlagSet::FlagSet(std::string name, FlagErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr) {}

void FlagSet::SetOutput(std::ostream& out) { output_ = &out; }

void FlagSet::define(std::string_view name, Flag flag) {
  if (flags_.contains(name)) {
    // Two definitions of one name are a bug in the program, not a user error.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  flag.name = std::string(name);
  flags_.emplace(std::string(name), std::move(flag));
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string value,
                        std::string_view usage) {
  *p = value;
  // The value is copied to *p before it is moved into default_text, and the listing keeps showing
  // this default after parsing changes the variable.
  define(name, Flag{.name = {},
                    .usage = std::string(usage),
                    .kind = Kind::kString,
                    .default_text = std::move(value),
                    .set = [p](std::string_view v) -> Status {
                      *p = std::string(v);
                      return {};
                    }});
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  define(name, Flag{.name = {},
                    .usage = std::string(usage),
                    .kind = Kind::kBool,
                    .default_text = value ? "true" : "false",
                    .set = [p](std::string_view v) -> Status {
                      std::optional<bool> b = parseBool(v);
                      if (!b) return Fail("parse error");
                      *p = *b;
                      return {};
                    }});
}

void FlagSet::StringListVar(std::vector<std::string>* p, std::string_view name,
                            std::string_view usage) {
  // Only registration clears the list; a second Parse on the same set appends to what the first
  // one stored.
  p->clear();
  define(name, Flag{.name = {},
                    .usage = std::string(usage),
                    .kind = Kind::kList,
                    .default_text = {},
                    .set = [p](std::string_view v) -> Status {
                      p->emplace_back(v);
                      return {};
                    }});
}

void FlagSet::FuncVar(std::string_view name, std::string_view usage,
                      std::function<Status(std::string_view)> set) {
  define(name, Flag{.name = {},
                    .usage = std::string(usage),
                    .kind = Kind::kFunc,
                    .default_text = {},
                    .set = std::move(set)});
}

bool FlagSet::IsSet(std::string_view name) const { return seen_.contains(name); }

Error FlagSet::fail(std::string text) {
  Error err(std::move(text));
  Output() << err.text() << "\n";
  usage();
  return err;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
  } else {
    Usage();
  }
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const { PrintDefaults(Output()); }

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A word in back quotes names the argument; the quotes are dropped from the help text.
    std::string arg;
    std::string usage = flag.usage;
    bool named = false;
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        // For "a `bc` d", i is 2 and j is 5: the argument is "bc" and the text becomes "a bc d".
        // Without a closing quote nothing changes.
        arg = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + arg + usage.substr(j + 1);
        // Kept apart from arg being empty: an empty pair of quotes suppresses the argument name
        // even for a string flag.
        named = true;
      }
    }
    if (!named) {
      switch (flag.kind) {
        case Kind::kString:
          arg = "string";
          break;
        case Kind::kBool:
          arg = "";
          break;
        case Kind::kList:
        case Kind::kFunc:
          arg = "value";
          break;
      }
    }
    if (!arg.empty()) line += " " + arg;
    // A one-letter boolean keeps its help text on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    switch (flag.kind) {
      case Kind::kString:
        if (!flag.default_text.empty()) line += " (default " + Quote(flag.default_text) + ")";
        break;
      case Kind::kBool:
        if (flag.default_text != "false") line += " (default " + flag.default_text + ")";
        break;
      case Kind::kList:
      case Kind::kFunc:
        break;
    }
    out << line << "\n";
  }
}

Result<bool> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  const std::string s = rest.front();
  // Nothing is erased here, so an empty string, "-" or a plain word stays as the first positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // At most two dashes are stripped, so "---x" leaves "-x" and is refused. The argument is still
  // in rest, so it comes first in Args() after the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fail("bad flag syntax: " + s));
  }
  rest.erase(rest.begin());

  bool has_value = false;
  std::string value;
  // Only the first '=' splits: "config=a=b" gives name "config" and value "a=b". The value must be
  // copied out before resize cuts it off, and has_value keeps "-config=" distinct from "-config".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Considered only after the lookup fails, which lets a set define its own -h or -help. A
    // value, as in "-h=1", is ignored.
    if (name == "help" || name == "h") {
      if (help_) {
        help_();
      } else {
        usage();
      }
      return std::unexpected(ErrHelp());
    }
    return std::unexpected(fail("flag provided but not defined: -" + name));
  }
  const Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    if (has_value) {
      if (Status st = flag.set(value); !st) {
        return std::unexpected(fail("invalid boolean value " + Quote(value) + " for -" + name +
                                    ": " + st.error().text()));
      }
    } else if (Status st = flag.set("true"); !st) {
      return std::unexpected(fail("invalid boolean flag " + name + ": " + st.error().text()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-config --" stores "--" instead of
    // ending the flags.
    if (!has_value && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      has_value = true;
    }
    if (!has_value) return std::unexpected(fail("flag needs an argument: -" + name));
    if (Status st = flag.set(value); !st) {
      return std::unexpected(
          fail("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().text()));
    }
  }
  // Reached only once the setter has succeeded, so a rejected value does not count as given.
  seen_[name] = true;
  return true;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    Result<bool> r = parseOne(rest);
    if (!r) {
      // Flags handled before the error keep their effect on the variables and on IsSet; args_
      // receives what was not consumed.
      args_ = std::move(rest);
      if (handling_ == FlagErrorHandling::kExitOnError) {
        // std::exit does not destroy local objects, so a buffered stream living in a caller's
        // frame could lose its text without this flush.
        Output().flush();
        std::exit(FlagExitCode(r.error()));
      }
      return std::unexpected(std::move(r.error()));
    }
    if (!*r) break;
  }
  args_ = std::move(rest);
  return {};
}

Status FlagSet::Parse(int argc, const char* const* argv, int first) {
  std::vector<std::string> args;
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

}  // namespace veln::base
