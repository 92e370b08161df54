// Errors as values, in the manner of Go's error interface.
//
// An Error is a cheap, immutable, shared value: its full text, an optional
// typed detail, and the errors it wraps (one for a wrap, several for a
// join). Sentinels are Errors compared by identity, like Go's errors.New
// values; Is() and As<T>() walk the wrap chain depth first.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kelvara::base {

class Error {
 public:
  // A new error with the given text and no cause (Go errors.New).
  explicit Error(std::string text);

  // The full text, as Go's Error() would print it.
  const std::string& Text() const { return rep_->text; }

  // The errors this one wraps, in order (empty for a leaf).
  const std::vector<Error>& Causes() const { return rep_->causes; }

  // True when both values are the same error object (sentinel identity).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // An error with the given full text that wraps `causes` (Go's fmt.Errorf
  // with one or more %w verbs, where the text is already formatted).
  static Error Wrapped(std::string text, std::vector<Error> causes);

  // An error carrying a typed detail, found again with As<T>().
  template <typename T>
  static Error WithDetail(std::string text, T detail,
                          std::vector<Error> causes = {}) {
    Error e(std::move(text));
    auto rep = std::make_shared<Rep>(*e.rep_);
    rep->causes = std::move(causes);
    rep->detail = std::make_shared<const T>(std::move(detail));
    rep->detail_type = &typeid(T);
    e.rep_ = std::move(rep);
    return e;
  }

  // The detail of this very error when it is a T, else nullptr. Use the free
  // As<T>() to search the chain.
  template <typename T>
  const T* DetailAs() const {
    if (rep_->detail_type == nullptr || *rep_->detail_type != typeid(T)) {
      return nullptr;
    }
    return static_cast<const T*>(rep_->detail.get());
  }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The success value of a Status.
inline Status Ok() { return {}; }

// Shorthand for returning an error from a Result<T> or Status function.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Unexpected(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Go's fmt.Errorf("<prefix>: %w", err): the text is "prefix: cause".
Error Wrap(const Error& err, std::string_view prefix);

// Go's errors.Join over the errors present: texts joined by "\n". Returns
// nothing when no error is given.
std::expected<void, Error> JoinStatus(const std::vector<Error>& errs);
Error Join(std::vector<Error> errs);

// Go's errors.Is: true when `err` or anything it wraps is `target` (by
// identity), or is an errno error that maps onto the target sentinel.
bool Is(const Error& err, const Error& target);

// Go's errors.As: the first detail of type T found depth first.
template <typename T>
const T* As(const Error& err) {
  if (const T* d = err.DetailAs<T>()) return d;
  for (const Error& cause : err.Causes()) {
    if (const T* d = As<T>(cause)) return d;
  }
  return nullptr;
}

// Sentinels shared by the whole program.
const Error& ErrContextCanceled();          // "context canceled"
const Error& ErrContextDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrNotExist();                 // "file does not exist"
const Error& ErrExist();                    // "file already exists"
const Error& ErrPermission();               // "permission denied"
const Error& ErrClosed();                   // "file already closed"
const Error& ErrUnexpectedEOF();            // "unexpected EOF"
const Error& ErrEOF();                      // "EOF"

// Detail of an error that came from the operating system.
struct Errno {
  int code;
};

// The operating system's error for `code`, with Go's text (lower-case
// strerror, "no such file or directory"). It wraps ErrNotExist, ErrExist or
// ErrPermission where Go's errors.Is would match them.
Error ErrnoError(int code);

// Detail of Go's *fs.PathError: "op path: cause".
struct PathError {
  std::string op;
  std::string path;
};

// "open /x: no such file or directory", wrapping ErrnoError(code).
Error PathErrnoError(std::string_view op, std::string_view path, int code);
// "op path: cause" wrapping `cause`.
Error MakePathError(std::string_view op, std::string_view path, Error cause);

// Detail of Go's *os.LinkError: "op old new: cause".
struct LinkError {
  std::string op;
  std::string old_path;
  std::string new_path;
};
Error LinkErrnoError(std::string_view op, std::string_view old_path,
                     std::string_view new_path, int code);

}  // namespace kelvara::base

// Propagates the error of a Status or Result expression.
#define KV_RETURN_IF_ERROR(expr)                             \
  do {                                                       \
    auto kv_status_ = (expr);                                \
    if (!kv_status_) {                                       \
      return ::std::unexpected(std::move(kv_status_).error()); \
    }                                                        \
  } while (0)

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)

// `KV_ASSIGN_OR_RETURN(auto x, Compute());` declares x from the value of a
// Result, or returns its error.
#define KV_ASSIGN_OR_RETURN(lhs, expr) \
  KV_ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_result_, __LINE__), lhs, expr)
#define KV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                  \
  if (!tmp) {                                         \
    return ::std::unexpected(std::move(tmp).error()); \
  }                                                   \
  lhs = std::move(tmp).value()
