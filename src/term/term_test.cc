/*
 * Checks line reading and hidden input against real file descriptors. Pipes cover the byte-level
 * rules: where a line ends, what is left unread and which error comes back. Echo handling needs a
 * terminal, so those tests run ReadSecret in a child on a pseudo-terminal, wait for the echo to go
 * off, type, and then inspect exit status, echo state and screen. That wait must come before
 * typing, because a terminal echoes input as it arrives.
 */
#include "term/term.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "testing/pty.h"

namespace veln::term {
namespace {

using testing::PtyChild;

// A pipe holding the given bytes, write end closed: reads see them, then end of input. The
// inputs here are far below the pipe's capacity, so the write cannot block.
class PipeInput {
 public:
  // The write end has to be closed here: while it stayed open, a read on the drained pipe would
  // block instead of reporting end of input, and the cases without a line feed would hang.
  explicit PipeInput(const std::string& data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    fd_ = fds[0];
  }
  ~PipeInput() { close(fd_); }
  int fd() const { return fd_; }
  // Drains the pipe to end of input, so it belongs after the call under test and gives the
  // leftover bytes only once.
  std::string Rest() {
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    return rest;
  }

 private:
  int fd_ = -1;
};

TEST(ReadLineTest, SplitsAtLineFeedAndDropsOneCarriageReturn) {
  struct Case {
    const char* name;
    std::string input;
    std::string line;  // expected line, unless error is set
    std::string error;
    std::string rest;  // left unread
  };
  const std::string max(kMaxLineBytes, 'k');
  // An empty error means success is expected. The limit counts bytes before the line feed,
  // including a carriage return that would later be dropped: 4096 bytes plus "\r" makes 4097, so
  // the read fails at the "\r" and the "\n" stays in the pipe.
  const Case cases[] = {
      {"plain", "abc\nnext", "abc", "", "next"},
      {"crlf", "abc\r\nnext\n", "abc", "", "next\n"},
      {"only one cr dropped", "abc\r\r\n", "abc\r", "", ""},
      {"cr inside kept", "a\rb\n", "a\rb", "", ""},
      {"no final line feed", "abc", "abc", "", ""},
      {"no final line feed, cr dropped", "abc\r", "abc", "", ""},
      {"empty line", "\nabc", "", "", "abc"},
      {"end of input", "", "", "EOF", ""},
      {"blanks kept", " key= \n", " key= ", "", ""},
      {"exactly the limit", max + "\nz", max, "", "z"},
      {"exactly the limit at end of input", max, max, "", ""},
      {"one byte over", max + "k\n", "", "term: input exceeds 4096 bytes", "\n"},
      {"limit plus carriage return", max + "\r\n", "", "term: input exceeds 4096 bytes", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeInput in(c.input);
    base::Result<std::string> got = readLine(in.fd());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.line);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // Checked after failures too, which shows that reading stops at the byte that exceeded the
    // limit.
    EXPECT_EQ(in.Rest(), c.rest);
  }
}

// Descriptor -1 makes read fail at once with EBADF, an error that is returned rather than retried
// as EINTR is.
TEST(ReadLineTest, ReadErrorIsReturned) {
  base::Result<std::string> got = readLine(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read: bad file descriptor");
}

// A pipe has no echo to switch off, so the output must be the prompt alone, even when reading
// fails. "\r\n" counts as empty input because the carriage return is dropped first, whereas a pipe
// with no bytes at all gives "EOF".
TEST(ReadSecretTest, PipeGetsPromptButNoLineBreak) {
  struct Case {
    std::string input;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {"s3cret\r\n", "s3cret", ""},
      {"\nsecond\n", "", "term: empty input"},
      {"\r\n", "", "term: empty input"},
      {"", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    PipeInput in(c.input);
    std::ostringstream out;
    base::Result<std::string> got = ReadSecret("Network PSK: ", in.fd(), out);
    EXPECT_EQ(out.str(), "Network PSK: ");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_TRUE(ErrEOF().text() == "EOF");
}

TEST(DisableEchoTest, NotATerminalChangesNothing) {
  PipeInput in("x\n");
  EXPECT_FALSE(disableEcho(in.fd()).has_value());
}

TEST(ReadSecretTest, TerminalInputIsNotEchoedAndTerminalIsRestored) {
  PtyChild child([] {
    base::Result<std::string> got = ReadSecret("Network PSK: ", 0, std::cerr);
    std::cerr.flush();
    // A distinct exit code separates a failed read from success in the status check below.
    if (!got) return 10;
    std::cout << "[got " << *got << "]" << std::flush;
    return 0;
  });
  ASSERT_TRUE(child.WaitEchoOff());
  child.Type("hunter2\n");
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(child.EchoOn());
  // The prompt, the line break standing in for the unechoed Enter (the terminal turns it into
  // CR LF), then what the child printed; the secret itself never appears on screen.
  EXPECT_EQ(child.Screen(), "Network PSK: \r\n[got hunter2]");
}

// The terminal is restored before the line is checked, so the error return must leave the echo on
// as well. With an empty prompt, the screen starts with the line break written for the unechoed
// Enter.
TEST(ReadSecretTest, TerminalRestoredOnEmptyInput) {
  PtyChild child([] {
    base::Result<std::string> got = ReadSecret("", 0, std::cerr);
    std::cerr.flush();
    std::cout << (got ? "ok" : got.error().text()) << std::flush;
    return 0;
  });
  ASSERT_TRUE(child.WaitEchoOff());
  child.Type("\n");
  ASSERT_TRUE(WIFEXITED(child.Wait()));
  EXPECT_TRUE(child.EchoOn());
  EXPECT_EQ(child.Screen(), "\r\nterm: empty input");
}

TEST(ReadSecretTest, InterruptAtThePromptRestoresTheTerminal) {
  PtyChild child([] {
    (void)ReadSecret("Network PSK: ", 0, std::cerr);
    return 0;
  });
  ASSERT_TRUE(child.WaitEchoOff());
  // No line feed follows, so in canonical mode these bytes stay in the terminal's line buffer and
  // the child is still blocked in its read when the interrupt comes.
  child.Type("half");
  child.Type("\x03");  // the interrupt key
  int status = child.Wait();
  // The child must die from the signal itself, not exit normally: the handler restores the
  // terminal, puts the default action back and raises SIGINT again, so a parent sees an ordinary
  // interrupt.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(child.EchoOn());
  EXPECT_EQ(child.Screen().find("half"), std::string::npos);
}

}  // namespace
}  // namespace veln::term
