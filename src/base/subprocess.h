// Running external programs: directly with an argument vector, never through a shell.
//
// The child starts with standard input from /dev/null, no blocked signals and SIGPIPE at its
// default. Its standard output is collected (or handed to a callback as it arrives); its
// standard error goes the same way or is discarded.
//
// Run errors read like "exit status 1", "signal: killed",
// `exec: "minisign": executable file not found in $PATH` or "chdir /x: no such file or
// directory"; callers put their own words around them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veln::base {

struct ProcessSpec {
  // Looked up on PATH unless it contains a slash.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // Working directory of the child; empty keeps the caller's.
  std::string dir{};
  // True: standard error joins standard output. False: it goes to /dev/null.
  bool merge_stderr = true;
  // When set, output is passed here as it arrives and ProcessResult::output stays empty.
  std::function<void(std::string_view)> on_output{};
};

struct ProcessResult {
  // Success, or the run error described above.
  Status status;
  // Everything the child wrote (unless on_output took it), also after a failure.
  std::string output;
};

ProcessResult RunProcess(const ProcessSpec& spec);

// The path under which name would be started: name itself when it contains a slash (if it is
// an executable file), otherwise the first executable regular file of that name in the
// directories of PATH. Error: `exec: "<name>": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

}  // namespace veln::base
