// Error values returned through std::expected by every operation that can fail.
//
// An Error carries its full text (outermost words first, "config: read veln.toml: no such file
// or directory") and, when it wraps another error, that inner error, so a caller can ask whether
// a particular error lies somewhere along the chain (Has) or which errno caused it (sys_errno).
// Errors are cheap to copy: the chain is shared and immutable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veln::base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "what: <strerror(err) in lower case>", remembering err.
  static Error FromErrno(std::string_view what, int err);

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;
  // The first errno along the chain, or 0.
  int sys_errno() const;
  // True when this error or one it wraps has exactly the sentinel's text.
  bool Has(const Error& sentinel) const;
  bool Has(std::string_view sentinel_text) const;

  friend Error Wrap(std::string_view context, Error cause);
  friend Error WrapText(std::string text, Error cause);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// Puts context, ": " and the cause's text together and keeps the cause inspectable.
Error Wrap(std::string_view context, Error cause);
// An error with its own full text (which normally quotes the cause's text somewhere other than
// at the end) that keeps the cause inspectable: WrapText(e.text() + " — hint", e).
Error WrapText(std::string text, Error cause);

// The lower-cased strerror text of err ("no such file or directory").
std::string ErrnoText(int err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected(Wrap(context, std::move(cause)));
}

// Concatenates string-like pieces and integers: StrCat("got ", 31, " bytes").
namespace internal {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <typename T>
  requires std::is_integral_v<T>
void AppendPiece(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace internal

template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (internal::AppendPiece(out, args), ...);
  return out;
}

// Go-style %q: text in double quotes with backslash escapes for quotes, backslashes and
// non-printable bytes.
std::string Quote(std::string_view s);

}  // namespace veln::base
