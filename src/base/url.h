// Go's net/url: parsing, query values, escaping and printing of URLs, with
// Go's results and error texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::base {

// The user name and optional password of a URL (Go's *url.Userinfo). Held
// unescaped; String() escapes them again.
class Userinfo {
 public:
  // Go's url.User: a name without password.
  static Userinfo User(std::string username);
  // Go's url.UserPassword: a name with a password (possibly empty).
  static Userinfo UserPassword(std::string username, std::string password);

  const std::string& Username() const { return username_; }
  // The password; empty when none is set (see PasswordSet).
  const std::string& Password() const { return password_; }
  bool PasswordSet() const { return password_set_; }

  // "name" or "name:password", escaped as Go does.
  std::string String() const;

  bool operator==(const Userinfo&) const = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// Query parameters (Go's url.Values): each key maps to its values in the
// order they were added. Keys iterate in byte order, which is also the
// order Encode writes them in.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key; empty when the key is absent or has no value.
  std::string Get(std::string_view key) const;
  // Replaces the values of key by the one value.
  void Set(std::string_view key, std::string value);
  // Appends a value to key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // True when the key is present, even with no values.
  bool Has(std::string_view key) const;
  // "k=v&k=w&x=y": keys sorted, values in order, both QueryEscaped.
  std::string Encode() const;

  // All values of key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

  bool operator==(const Values&) const = default;

 private:
  Map map_;
};

// A parsed URL (Go's url.URL). The fields hold decoded text, as Go's do;
// raw_path and raw_fragment keep the original encoding when it is not the
// default one.
struct URL {
  std::string scheme;
  std::string opaque;             // encoded opaque data
  std::optional<Userinfo> user;   // user name and password
  std::string host;               // "host" or "host:port"
  std::string path;               // decoded path
  std::string raw_path;           // encoded path hint (see EscapedPath)
  bool omit_host = false;         // do not write an empty authority
  bool force_query = false;       // write "?" even when raw_query is empty
  std::string raw_query;          // encoded query, without '?'
  std::string fragment;           // decoded fragment, without '#'
  std::string raw_fragment;       // encoded fragment hint

  // The URL written out as Go's URL.String writes it.
  std::string String() const;
  // String() with a set password replaced by "xxxxx".
  std::string Redacted() const;
  // String() without user information and fragment, for logs and
  // identities where credentials must not appear.
  std::string StringWithoutUserAndFragment() const;

  // The path in escaped form: raw_path when it is a valid encoding of path,
  // else path escaped by the default rules.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  // host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port of host without ':'; empty when there is none.
  std::string Port() const;
  // raw_query parsed; malformed pairs are dropped (Go discards the error).
  Values Query() const;
  // The escaped path and query as sent in an HTTP request line ("/" when
  // the path is empty).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }

  // ref resolved against this URL as a base (RFC 3986 §5.2).
  URL ResolveReference(const URL& ref) const;
  // Parses ref and resolves it against this URL. Fails as ParseURL does.
  Result<URL> Parse(std::string_view ref) const;
  // A copy with the elements joined onto the path and the result cleaned
  // (Go's URL.JoinPath); a trailing "/" of the last element is kept.
  URL JoinPath(const std::vector<std::string>& elems) const;

  // Sets path and raw_path from an escaped path, as the parser does. Fails
  // with the unescape error ("invalid URL escape \"%zz\"").
  Status SetEscapedPath(std::string_view escaped);

  bool operator==(const URL&) const = default;
};

// Detail of a URL operation error (Go's *url.Error): the text is
// op + " " + Quote(url) + ": " + cause.
struct URLError {
  std::string op;
  std::string url;
};

// The cause inside a URL error (what Go's *url.Error wraps: the error
// without the method and URL that the wrapper repeats), or `err` itself.
Error InnerOfURLError(const Error& err);

// Go's url.Parse. The reference may be absolute or relative. On failure the
// error reads like `parse "x": missing protocol scheme` and carries a
// URLError detail wrapping the cause.
Result<URL> ParseURL(std::string_view raw);

// Go's url.ParseRequestURI: an absolute URI or an absolute path, no
// fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Go's url.ParseQuery: every valid pair is kept; the error reported is the
// first unescape failure, or "invalid semicolon separator in query" when a
// pair holds ';' (that error replaces an earlier one, as in Go).
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};
ParsedQuery ParseQueryAll(std::string_view query);
// ParseQuery as a Result: fails when any pair was malformed.
Result<Values> ParseQuery(std::string_view query);

// Escaping as Go: QueryEscape writes ' ' as '+'; PathEscape escapes a path
// segment ('/' too). Unescaping fails with `invalid URL escape "%zz"`.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Go's url.JoinPath: parses base and joins the elements onto its path.
Result<std::string> JoinPath(std::string_view base,
                             const std::vector<std::string>& elems);

}  // namespace kelvara::base
