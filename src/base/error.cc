/*
 * Builds error values and answers questions about their chain of causes. Wrapping composes the
 * full text at once and stores the inner error behind a shared pointer to const, so Root,
 * sys_errno and Has only walk the cause_ links from the outside in. ErrnoText supplies the system
 * wording, and Quote makes arbitrary bytes printable in messages.
 */
#include "base/error.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace veln::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Error::FromErrno(std::string_view what, int err) {
  Error e(what.empty() ? ErrnoText(err) : StrCat(what, ": ", ErrnoText(err)));
  e.errno_ = err;
  return e;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

int Error::sys_errno() const {
  // The outermost nonzero errno wins; zero means that the link carries none.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Has(std::string_view sentinel_text) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Compares whole texts: wrapping "b" as "a: b" still matches "b", but through the inner link.
    if (e->text_ == sentinel_text) return true;
  }
  return false;
}

bool Error::Has(const Error& sentinel) const { return Has(sentinel.text()); }

Error Wrap(std::string_view context, Error cause) {
  Error e(StrCat(context, ": ", cause.text()));
  // The text was copied out above, before the move empties cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error WrapText(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 stays readable; 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace veln::base
