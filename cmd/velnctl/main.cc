// velnctl: the operator's tool for one node. The first argument names the command; each
// command parses its own flags from the arguments after its word (dispatch.cc).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/velnctl/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  veln::velnctl::Streams io{STDIN_FILENO, std::cout, std::cerr};
  int code = veln::velnctl::dispatch(args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
