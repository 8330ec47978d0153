// Reading one secret line (the network pre-shared key) from a terminal, a pipe or a file.
//
// On a terminal the echo is switched off while the line is read, so the secret never appears
// on screen; line editing and the signal keys stay active. The terminal gets its saved
// attributes back before ReadSecret returns, on every path, and also when an interrupt,
// terminate, hang-up or quit signal ends the process during the read.
//
// Only one ReadSecret may be in progress in a process at a time (the signal path keeps the
// saved attributes in process-wide storage); velnctl is single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veln::term {

// Longest line readLine accepts, in bytes, before its line feed.
inline constexpr size_t kMaxLineBytes = 4096;

// The error of readLine at end of input with nothing read: "EOF".
const base::Error& ErrEOF();

// Writes prompt (possibly empty, no line break) to out, switches the echo of fd off when fd is
// a terminal, reads one line, and, when the echo was switched off, writes a line break to out
// (the operator's Enter was not echoed) and restores the terminal. Errors: readLine's, or
// "term: empty input" for an empty line.
base::Result<std::string> ReadSecret(std::string_view prompt, int fd, std::ostream& out);

// Reads one byte at a time up to a line feed, which is not returned, nor is one carriage
// return directly before it. At end of input the bytes read so far are the line (one trailing
// carriage return dropped); with none, the error is ErrEOF(). More than kMaxLineBytes bytes
// before the line feed: "term: input exceeds 4096 bytes". Nothing past the line feed is read.
base::Result<std::string> readLine(int fd);

// When fd is a terminal whose attributes can be changed: clears ECHO (keeping ICANON and ISIG
// set) and returns the function that puts the saved attributes back; it must be called exactly
// once. Otherwise (not a terminal, or the change failed) returns nullopt and changes nothing.
std::optional<std::function<void()>> disableEcho(int fd);

}  // namespace veln::term
