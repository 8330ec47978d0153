// Running the host's configuration tools (ip, resolvectl, ifconfig, route).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace veln::netcfg {

// Runs `program` with `args`; returns an error when it cannot be started or does not succeed.
// Configurators take one so tests can put a fake in its place.
using Runner =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;

// Runs `program` (looked up on PATH) with `args` as its argument vector, directly, never through
// a shell, with standard input from /dev/null and standard output and error collected together.
// The child starts with no blocked signals and SIGPIPE at its default. On failure the error text
// is "<program> [<args separated by blanks>]: <run error>: <collected output>", where the run
// error is "exit status <n>", "signal: <name>" or, when it could not be started,
// `exec: "<program>": executable file not found in $PATH` (or the system's reason).
base::Status execRunner(const std::string& program, const std::vector<std::string>& args);

}  // namespace veln::netcfg
