// Shared pieces of the velnctl commands: the process streams a command works on, the usage
// error that turns a failure into exit status 2, and the functions that end a command with the
// conventional "error: ..." line and exit status.
//
// Every command is a function of its arguments (those after the command word) and a Streams;
// it returns the exit status rather than ending the process, so tests can run it in-process.
// main() returns that status.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace veln::velnctl {

// The process's standard streams. The input is a descriptor because the secret prompt needs
// to switch the terminal's echo. None of them is owned.
struct Streams {
  int in;
  std::ostream& out;
  std::ostream& err;
};

// A command's failure. usage marks an operator calling the command wrongly (exit status 2
// instead of 1); the error text is the same either way.
struct CommandError {
  CommandError(base::Error e) : error(std::move(e)) {}  // NOLINT: implicit by design
  CommandError(base::Error e, bool is_usage) : error(std::move(e)), usage(is_usage) {}
  base::Error error;
  bool usage = false;
};
using CmdStatus = std::expected<void, CommandError>;

// Marks err as a usage error.
inline std::unexpected<CommandError> usageErr(base::Error err) {
  return std::unexpected(CommandError(std::move(err), /*is_usage=*/true));
}
// A usage error with the given text.
inline std::unexpected<CommandError> usagef(std::string text) {
  return usageErr(base::Error(std::move(text)));
}

// A command: the arguments after its word (after the sub-command word for peers) and the
// process streams; returns the exit status.
using CommandFn = int (*)(std::span<const std::string> args, const Streams& io);

// One line of the command table: the command's name ("status", "peers add"), what it takes
// after the name (flags, then positional arguments), and what it does in one line.
struct CommandInfo {
  std::string_view name;
  std::string_view args;
  std::string_view summary;
  CommandFn run;
};

// Every command, in the order the help lists them.
std::span<const CommandInfo> commandTable();
// The entry named exactly name, or null.
const CommandInfo* findCommand(std::string_view name);

// Runs the command the first argument names (and the second, after "peers"). No argument: the
// usage line and 2; a word that is no command: "error: unknown command %q" (with "; did you mean
// %q?" when one is close), the usage line and 2; -h, -help, --help and help: the help on out, 0.
int dispatch(std::span<const std::string> args, const Streams& io);

// The help: one line per command with what it does.
void printHelp(std::ostream& out);
// One command's help: "usage: velnctl <name> <args>", its summary and, given flags, its flag
// listing.
void printCommandHelp(const CommandInfo& c, const base::FlagSet* flags, std::ostream& out);

// Points a command's flag set at the streams: complaints and their listing on io.err, and -h
// (which then ends with ErrHelp) printing the command's help on io.out. The set's name is the
// command's name in the table. set and io must outlive the parse.
void setupFlags(base::FlagSet& set, const Streams& io);

// For a command that takes no positional argument: a usage error naming what was left after the
// flags, empty when nothing was.
CmdStatus noArgs(const base::FlagSet& set);

// The one-line usage text of the whole tool (without its line break).
extern const char kUsageText[];

// Writes the usage text and a line break to err; returns the exit status 2.
int usage(std::ostream& err);

// No error: 0. An error: writes "error: <text>" and a line break to err and returns 2 for a
// usage error, 1 otherwise.
int fatalUsage(const CmdStatus& st, std::ostream& err);
// No error: 0. An error: the same "error:" line, and 1.
int fatalIf(const base::Status& st, std::ostream& err);

// s left-aligned in a field of width characters (code points; each byte that does not start a
// valid UTF-8 sequence counts as one), like a table column; a longer s is written whole.
std::string pad(std::string_view s, size_t width);

// A table whose columns are as wide as their widest cell (header included), separated by two
// blanks; the last column is not padded. Every row has the header's number of cells.
std::string formatTable(const std::vector<std::vector<std::string>>& rows);

// True when fd is a character device (a terminal); false when it is not or cannot be examined.
bool interactive(int fd);

// Flushes out and reports a failed write ("write: no space left on device").
base::Status flushOutput(std::ostream& out);

// The whole content of a file. Errors: "open <path>: <reason>", "read <path>: <reason>".
base::Result<std::string> readWholeFile(const std::string& path);

// Parses flags of a command whose flag errors end the process: nullopt after a successful
// parse, otherwise the exit status (0 after -h/-help, 2 after any other flag error). The set
// has printed its complaint and listing (or, for -h, its help) by then. With no_args, arguments
// left after the flags are refused too (noArgs: "error: ..." and 2).
std::optional<int> parseExitOnError(base::FlagSet& set, std::span<const std::string> args,
                                    const Streams& io, bool no_args = false);

}  // namespace veln::velnctl
