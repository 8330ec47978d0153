// Command-line flag parsing shared by velnd and velnctl.
//
// Syntax, the same for every program and command:
//   -name / --name            a boolean flag is set to true by its bare name
//   -name=value / --name=value
//   -name value               a string flag takes the next argument when no '=' is given;
//                             a boolean flag never does (write -force=false to clear it)
//   --                        ends the flags; it is consumed
// Parsing stops at the first argument that is not a flag ("-" alone is not a flag); that
// argument and everything after it are positional (Args()). Flags must therefore come before
// positional arguments.
//
// Complaints ("flag provided but not defined: -x", "flag needs an argument: -x",
// "invalid boolean value \"maybe\" for -force: parse error", "bad flag syntax: ---x") are
// written to Output() followed by the usage listing:
//
//   Usage of <set name>:
//     -config string
//       	config path (default "veln.toml")
//     -json
//       	print the status as JSON instead of a table
//
// one entry per flag in alphabetical order; the default is shown only when it is not the zero
// value (empty string, false, no values). A word between back quotes in a help text names the
// flag's argument in the listing ("file from `path`" lists "-x path" and prints "file from
// path"); otherwise the argument is named "string" for string flags and "value" for repeatable
// and function flags, and not named for booleans.
//
// -h and -help, unless the set defines them, print only the listing and end parsing with
// ErrHelp() ("flag: help requested").
//
// A FlagSet is used by one thread. Variables bound with the *Var functions are owned by the
// caller and must outlive Parse.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veln::base {

enum class FlagErrorHandling {
  // Parse prints the complaint and listing and returns the error.
  kContinueOnError,
  // Parse prints them and ends the process: status 0 after -h/-help, 2 after any other error.
  kExitOnError,
};

// The error of a help request (-h or -help): "flag: help requested".
const Error& ErrHelp();

// The exit status a program gives for a flag error under exit-on-error: 0 for ErrHelp(), 2
// for everything else.
int FlagExitCode(const Error& err);

class FlagSet {
 public:
  // name appears in the listing's heading "Usage of <name>:" (just "Usage:" when empty).
  FlagSet(std::string name, FlagErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where complaints and the listing go; std::cerr until set. Not owned; must outlive the set.
  void SetOutput(std::ostream& out);
  std::ostream& Output() const { return *output_; }

  // Replaces what is printed after a complaint and for -h (by default Usage()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Replaces what is printed for -h alone (by default the same as after a complaint), so that a
  // program can print its help on standard output while complaints stay on Output().
  void SetHelp(std::function<void()> help) { help_ = std::move(help); }

  // Defining a name twice is a programming error and aborts. Each variable is set to its
  // default at once.
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  // Repeatable string flag: each use appends one value, in order. Starts empty.
  void StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage);
  // Calls set with each value given; its error is reported as
  // "invalid value \"v\" for flag -name: <error>".
  void FuncVar(std::string_view name, std::string_view usage,
               std::function<Status(std::string_view)> set);

  // Parses the arguments after the program or command word. Under kExitOnError an error ends
  // the process and this returns only on success.
  Status Parse(std::span<const std::string> args);
  // Convenience for main(): parses argv[first..argc).
  Status Parse(int argc, const char* const* argv, int first = 1);

  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line (not just defaulted).
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }

  // "Usage of <name>:" and PrintDefaults() on Output().
  void Usage() const;
  // The per-flag part of the listing on Output(), or on out.
  void PrintDefaults() const;
  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { kString, kBool, kList, kFunc };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string default_text;  // as shown in the listing
    std::function<Status(std::string_view)> set;
  };

  void define(std::string_view name, Flag flag);
  // One flag from the front of rest; false with no error when flags have ended.
  Result<bool> parseOne(std::vector<std::string>& rest);
  Error fail(std::string text);
  void usage() const;

  std::string name_;
  FlagErrorHandling handling_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::function<void()> help_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered: the listing is alphabetical
  std::map<std::string, bool, std::less<>> seen_;
  std::vector<std::string> args_;
};

}  // namespace veln::base
