// For tests of the velnctl commands: runs one command function in-process with string streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cmd/velnctl/cli.h"

namespace veln::velnctl {

// What a command returned and wrote.
struct CmdRun {
  int code;
  std::string out;
  std::string err;
};

// Runs cmd with args (those after its command word); standard input is closed.
inline CmdRun run(int (*cmd)(std::span<const std::string>, const Streams&),
                  std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  Streams io{-1, out, err};
  int code = cmd(args, io);
  return {code, out.str(), err.str()};
}

}  // namespace veln::velnctl
