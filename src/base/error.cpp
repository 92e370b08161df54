/*
 * Builds error values that carry a text and a list of causes, and searches them. Wrapping, joining
 * and the errno helpers each compose a new text and keep the underlying errors as causes. Is then
 * walks those causes, so callers can test for a sentinel such as ErrNotExist however deep it lies.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kelvara::base {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Wrapped(std::string text, std::vector<Error> causes) {
  Error e(std::move(text));
  // Works on a copy of the representation and swaps it in, rather than changing the one e already
  // holds.
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->causes = std::move(causes);
  e.rep_ = std::move(rep);
  return e;
}

// Prefix "load" on an error "EOF" gives "load: EOF", with err as the only cause.
Error Wrap(const Error& err, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += err.Text();
  return Error::Wrapped(std::move(text), {err});
}

Error Join(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  // The text must be complete by now, since errs is moved away here.
  return Error::Wrapped(std::move(text), std::move(errs));
}

std::expected<void, Error> JoinStatus(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  // A lone error is returned as it is, without an extra layer; an empty list means success.
  if (errs.size() == 1) return std::unexpected(errs.front());
  return std::unexpected(Join(errs));
}

// Depth-first: the error itself is tested first, then each cause in turn, so a joined error
// matches if one of its branches does.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

// Each function creates its object on first call and returns that same one ever after. It is never
// deleted, so it stays usable during static destruction.
#define KV_SENTINEL(name, text)          \
  const Error& name() {                  \
    static const Error* e = new Error(text); \
    return *e;                           \
  }
KV_SENTINEL(ErrContextCanceled, "context canceled")
KV_SENTINEL(ErrContextDeadlineExceeded, "context deadline exceeded")
KV_SENTINEL(ErrNotExist, "file does not exist")
KV_SENTINEL(ErrExist, "file already exists")
KV_SENTINEL(ErrPermission, "permission denied")
KV_SENTINEL(ErrClosed, "file already closed")
KV_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
KV_SENTINEL(ErrEOF, "EOF")
#undef KV_SENTINEL

namespace {

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the message (possibly a static string).
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg != nullptr ? msg : "";
  // Codes without a message of their own become, for example, "errno 9999".
  if (text.empty() || text.starts_with("Unknown error")) {
    return "errno " + std::to_string(code);
  }
  // Go's table is glibc's text with a lower-case first letter.
  if (text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // "Permission denied" becomes "permission denied"; a text starting with two capitals is left
    // alone.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Related codes share one sentinel as cause, so Is works without knowing the code. Other codes get
// no cause but still carry their Errno.
Error ErrnoError(int code) {
  std::vector<Error> causes;
  switch (code) {
    case ENOENT:
      causes.push_back(ErrNotExist());
      break;
    case EEXIST:
    case ENOTEMPTY:
      causes.push_back(ErrExist());
      break;
    case EACCES:
    case EPERM:
      causes.push_back(ErrPermission());
      break;
    default:
      break;
  }
  return Error::WithDetail(ErrnoText(code), Errno{code}, std::move(causes));
}

Error MakePathError(std::string_view op, std::string_view path, Error cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  // Read before cause is moved into the result below.
  text += cause.Text();
  return Error::WithDetail(std::move(text),
                           PathError{std::string(op), std::string(path)},
                           {std::move(cause)});
}

Error PathErrnoError(std::string_view op, std::string_view path, int code) {
  return MakePathError(op, path, ErrnoError(code));
}

// Gives texts like "rename a b: permission denied", with the errno error as cause.
Error LinkErrnoError(std::string_view op, std::string_view old_path,
                     std::string_view new_path, int code) {
  Error cause = ErrnoError(code);
  std::string text(op);
  text += ' ';
  text += old_path;
  text += ' ';
  text += new_path;
  text += ": ";
  text += cause.Text();
  return Error::WithDetail(
      std::move(text),
      LinkError{std::string(op), std::string(old_path), std::string(new_path)},
      {std::move(cause)});
}

}  // namespace kelvara::base
