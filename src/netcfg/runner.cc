/*
 * Runs a configuration tool and turns a failed run into one error text naming the command and its
 * output.
 */
#include "netcfg/runner.h"

#include "base/subprocess.h"

namespace veln::netcfg {
namespace {

// {"link", "show"} becomes "[link show]" and no arguments give "[]"; blanks inside an argument are
// not marked.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

base::Status execRunner(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessResult r = base::RunProcess({.program = program, .args = args});
  if (r.status) return {};
  return base::Fail(
      base::StrCat(program, " ", joinArgs(args), ": ", r.status.error().text(), ": ", r.output));
}

}  // namespace veln::netcfg
