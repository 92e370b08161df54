/*
 * Splits a URL text into scheme, user, host, path, query and fragment, and puts such parts back
 * together, escaping each by rules of its own. ParseURL cuts off the fragment,
 * ParseWithoutFragment takes the rest apart from left to right, and ParseAuthority and
 * SetEscapedPath decode their pieces through Unescape. String goes the other way through Escape.
 * Both directions consult ShouldEscape, so a change to its character sets alters parsing and
 * printing together. The decoded path and fragment are the authority. Their raw twins are used
 * only while they still decode to the same text.
 */
#include "base/url.h"

#include <algorithm>
#include <utility>

#include "base/filepath.h"
#include "base/quote.h"

namespace kelvara::base {
namespace {

// Where a text is escaped or unescaped; each part allows a different set of
// characters unescaped.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Returns 0 for a character that is no hex digit, which cannot be told from '0', so callers check
// with IsHex first.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// RFC 3986 with Go's deviations: true when c must be escaped in `mode`.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  // Sub-delimiters, ':' and brackets stay bare in a host because host also holds the port and IPv6
  // brackets. Unescape uses this same set to refuse raw ASCII characters, so removing one here
  // makes hosts containing it fail to parse.
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';':
    case '=': case '?': case '@':
      // The answer depends on which characters would end or split the part. In user info a bare
      // ':' would divide name from password and '@' would end the part, while in a query component
      // '&' and '=' would break up the pair.
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        // Host and zone get here only with '/', '?' or '@', which end up escaped by the final
        // return.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) {
  return Error("invalid URL escape " + Quote(s));
}

Error InvalidHostError(std::string_view s) {
  return Error("invalid character " + Quote(s) + " in host name");
}

// Works in two passes. The first checks every escape and counts them, so the second can decode
// without bounds or digit checks. Nothing is decoded unless the whole text is valid.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      // Catches escapes cut short as well as bad digits: in "a%4", i is 1 and i + 2 equals the
      // size 3. The substr for the error clamps at the end, so it reports "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(EscapeError(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, except the "%25" that
      // introduces an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return Unexpected(EscapeError(escape));
      }
      if (mode == Encoding::kZone) {
        // A zone may escape a space or any character a host may hold bare, so "%20" and "%41" pass
        // while "%2F" is refused.
        const unsigned char v =
            static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return Unexpected(EscapeError(escape));
        }
      }
      i += 3;
      continue;
    }
    // Only a query component reads '+' as a space. The flag forces the second pass when a '+' is
    // present but no '%' is.
    if (c == '+') {
      has_plus = mode == Encoding::kQueryComponent;
    } else if ((mode == Encoding::kHost || mode == Encoding::kZone) &&
               static_cast<unsigned char>(c) < 0x80 &&
               ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Unexpected(InvalidHostError(s.substr(i, 1)));
    }
    ++i;
  }
  if (n == 0 && !has_plus) return std::string(s);

  std::string out;
  // Each escape shrinks from three bytes to one, so "a%20b" needs 5 - 2 = 3 bytes.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // The unsigned cast matters for bytes from 0x80 up: as a negative char, the shift below would
    // index outside the digit table. Byte 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// Empty, or ':' followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, since there are no digits to fail the test. The number's size is not
  // checked, so ":99999" passes too.
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, non-ASCII bytes are negative and would compare below ' ', so without
    // the cast they would count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// RFC 3986 userinfo characters (Go also allows '@' here, as the authority
// is split at the last '@'). Any non-ASCII byte is refused.
bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// True when s holds no byte that would need escaping in `mode` (apart from
// sub-delims, brackets and escapes, which may stay as written).
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@': case '[':
      case ']': case '%':
        break;
      default:
        // '%' was let through above without a look at its digits, so the callers still run
        // Unescape on the text afterwards.
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Splits "scheme:rest". A text without a valid scheme has none; a leading
// ':' is an error.
Result<std::pair<std::string_view, std::string_view>> GetScheme(
    std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. Text such as "1a:b" is handed back whole as the rest,
      // not reported as an error here.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before the first ':' rules out a scheme, which is how "/a:b" stays a
    // path.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// host[:port], with IPv6 literals and zones in brackets; returns the host
// unescaped.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The last ']' is taken, and everything after it must be an optional port.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Unexpected(Error("missing ']' in host"));
    }
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(
          Error("invalid port " + Quote(colon_port) + " after host"));
    }
    // "%25" starts a zone, which may escape more than the host may.
    const size_t zone = host.substr(0, close).find("%25");
    // The three pieces are unescaped by different rules and joined again. "[fe80::1%25en0]:80" is
    // cut into "[fe80::1", "%25en0" and "]:80" and gives "[fe80::1%en0]:80". Printing escapes the
    // '%' again as "%25".
    if (zone != std::string_view::npos) {
      KV_ASSIGN_OR_RETURN(std::string host1,
                          Unescape(host.substr(0, zone), Encoding::kHost));
      KV_ASSIGN_OR_RETURN(
          std::string host2,
          Unescape(host.substr(zone, close - zone), Encoding::kZone));
      KV_ASSIGN_OR_RETURN(std::string host3,
                          Unescape(host.substr(close), Encoding::kHost));
      return host1 + host2 + host3;
    }
  } else if (const size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(
          Error("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Encoding::kHost);
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' divides the two parts, so "a@b@h" has user info "a@b" and host "h".
  const size_t at = authority.rfind('@');
  const std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  KV_ASSIGN_OR_RETURN(url.host, ParseHost(host_part));
  if (at == std::string_view::npos) return Ok();

  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    return Unexpected(Error("net/url: invalid userinfo"));
  }
  // The split is made at the first ':' and before unescaping, so an escaped colon stays in the
  // name: "a%3Ab:c:d" gives the name "a:b" and the password "c:d".
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    KV_ASSIGN_OR_RETURN(std::string name,
                        Unescape(userinfo, Encoding::kUserPassword));
    url.user = Userinfo::User(std::move(name));
    return Ok();
  }
  KV_ASSIGN_OR_RETURN(
      std::string name,
      Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
  KV_ASSIGN_OR_RETURN(
      std::string password,
      Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
  url.user = Userinfo::UserPassword(std::move(name), std::move(password));
  return Ok();
}

Status SetFragment(URL& url, std::string_view f) {
  KV_ASSIGN_OR_RETURN(url.fragment, Unescape(f, Encoding::kFragment));
  // The original text is kept only when escaping the decoded one does not reproduce it. "a%21"
  // decodes to "a!", which is printed bare by default, so "a%21" is stored in raw_fragment.
  if (Escape(url.fragment, Encoding::kFragment) == f) {
    url.raw_fragment.clear();
  } else {
    url.raw_fragment = std::string(f);
  }
  return Ok();
}

bool FirstSegmentHasColon(std::string_view path) {
  const std::string_view segment = path.substr(0, path.find('/'));
  return segment.find(':') != std::string_view::npos;
}

// Peels parts off the front and back in a fixed order: scheme, query, then authority, and the
// remainder is the path. The query must go before the authority and path are examined, or a '/' or
// ':' inside it would be taken for theirs. With via_request, text without a scheme must start with
// '/', and "//h/p" is then a path instead of a host.
Result<URL> ParseWithoutFragment(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) {
    return Unexpected(Error("net/url: invalid control character in URL"));
  }
  if (raw.empty() && via_request) return Unexpected(Error("empty url"));
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }

  KV_ASSIGN_OR_RETURN(auto scheme_rest, GetScheme(raw));
  url.scheme = std::string(scheme_rest.first);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                 });
  std::string_view rest = scheme_rest.second;

  if (rest.ends_with('?') &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return url;
    }
    if (via_request) return Unexpected(Error("invalid URI for request"));
    // Keeps "cache_object:foo/bar" from passing as a relative path.
    if (FirstSegmentHasColon(rest)) {
      return Unexpected(
          Error("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.scheme.empty() || (!via_request && !rest.starts_with("///"))) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/');
        slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    KV_RETURN_IF_ERROR(ParseAuthority(authority, url));
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }

  KV_RETURN_IF_ERROR(url.SetEscapedPath(rest));
  return url;
}

// Wraps the cause as the single cause of an error with URLError detail, the shape that
// InnerOfURLError recognizes and unwraps.
Error ParseError(std::string_view raw, const Error& cause) {
  return Error::WithDetail(
      "parse " + Quote(raw) + ": " + cause.Text(),
      URLError{.op = "parse", .url = std::string(raw)}, {cause});
}

// Go's resolvePath: merges ref onto base and removes dot segments; the
// result is rooted (or empty).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // A relative ref replaces what follows the last '/' of base: "/a/b/c" with "../d" gives
    // "/a/b/../d", which the loop below reduces to "/a/d".
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos
                                          ? 0
                                          : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // While a rooted path is processed, dst usually has one extra leading '/', because the empty
  // element before the first '/' adds nothing but clears first. "/a/b" therefore builds up as
  // "//a/b", and the erase at the end drops the surplus.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element, searching past the root '/' of dst so that it survives. For
      // "//a/b" the search text is "/a/b", and dst becomes "//a". With nothing left to drop, ".."
      // stays at the root and first is set again so that no second '/' is added.
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so it leaves a trailing '/': "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Userinfo Userinfo::User(std::string username) {
  Userinfo u;
  u.username_ = std::move(username);
  return u;
}

Userinfo Userinfo::UserPassword(std::string username, std::string password) {
  Userinfo u;
  u.username_ = std::move(username);
  u.password_ = std::move(password);
  // Recorded apart from the text so that an empty password still prints as "name:" and differs
  // from a bare "name".
  u.password_set_ = true;
  return u;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Encoding::kUserPassword);
  if (password_set_) {
    s += ':';
    s += Escape(password_, Encoding::kUserPassword);
  }
  return s;
}

std::string Values::Get(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string_view key, std::string value) {
  // Indexing creates the key when it is absent, so Set and Add need no separate insert.
  auto& vs = map_[std::string(key)];
  vs.clear();
  vs.push_back(std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  map_[std::string(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  const auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  // Shared by all lookups that miss, so that a reference can be returned. For a key that is
  // present the reference points into the map and ends when that key is deleted.
  static const std::vector<std::string> kNone;
  const auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

std::string Values::Encode() const {
  std::string out;
  // A key with an empty value list writes nothing, so such a key does not survive a round trip
  // through ParseQuery.
  for (const auto& [key, values] : map_) {
    const std::string key_escaped = QueryEscape(key);
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += key_escaped;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Status URL::SetEscapedPath(std::string_view escaped) {
  // Decoding comes first, so a bad escape returns before path or raw_path is touched. With
  // "/a%2Fb", path becomes "/a/b" and, since that would be printed with a bare '/', raw_path keeps
  // "/a%2Fb".
  KV_ASSIGN_OR_RETURN(std::string decoded, Unescape(escaped, Encoding::kPath));
  path = std::move(decoded);
  // raw_path is only a hint, kept when the default escaping differs.
  if (Escape(path, Encoding::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return Ok();
}

std::string URL::EscapedPath() const {
  // Checking the hint against path on each call lets callers assign path directly: a raw_path left
  // over from before no longer decodes to it and is ignored.
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p && *p == path) return raw_path;
  }
  // The default escaping would turn this into "%2A", but a lone "*" is a request target in its own
  // right.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      // Skips the "//" only if there is truly nothing to put after it; a host or user set later
      // overrides omit_host.
      if (!(omit_host && host.empty() && !user.has_value())) {
        if (!host.empty() || !path.empty() || user.has_value()) buf += "//";
        if (user.has_value()) {
          buf += user->String();
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Encoding::kHost);
      }
    }
    const std::string escaped_path = EscapedPath();
    // Without this separator, host "h" and path "a" would run together as "ha".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) {
      buf += '/';
    }
    // "./" keeps a first segment with ':' from reading as a scheme.
    if (buf.empty() && FirstSegmentHasColon(escaped_path)) buf += "./";
    buf += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  // With no password set there is nothing to replace, and UserPassword would add a ':' that the
  // URL does not have.
  if (!user.has_value() || !user->PasswordSet()) return String();
  URL copy = *this;
  copy.user = Userinfo::UserPassword(user->Username(), "xxxxx");
  return copy.String();
}

std::string URL::StringWithoutUserAndFragment() const {
  URL copy = *this;
  copy.user.reset();
  copy.fragment.clear();
  copy.raw_fragment.clear();
  return copy.String();
}

namespace {

// Go's splitHostPort of net/url: a trailing ":digits" is the port.
std::pair<std::string_view, std::string_view> SplitHostPort(
    std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // The port is cut before the brackets: "[::1]:80" first gives "80" and "[::1]", then "::1". In
  // "[::1]" the text from the last ':' is ":1]", which is no port, so the brackets alone are
  // removed. Both results are views into the argument.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const {
  return std::string(SplitHostPort(host).first);
}

std::string URL::Port() const {
  return std::string(SplitHostPort(host).second);
}

Values URL::Query() const { return ParseQueryAll(raw_query).values; }

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  // Starts from ref, so its query and fragment stay unless replaced below. The checks run from
  // most to least specific ref, and each early return relies on the earlier ones having failed.
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A ref with its own scheme, host or user takes nothing from the base but a missing scheme. Its
  // path still passes through ResolvePath to remove dot segments.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user.has_value()) {
    // The path is valid escaping by construction; no error can occur.
    (void)url.SetEscapedPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  (void)url.SetEscapedPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> URL::Parse(std::string_view ref) const {
  KV_ASSIGN_OR_RETURN(URL ref_url, ParseURL(ref));
  return ResolveReference(ref_url);
}

URL URL::JoinPath(const std::vector<std::string>& elems) const {
  std::vector<std::string> parts;
  parts.reserve(elems.size() + 1);
  // The joining is done on escaped text, so the elements are read as escaped too: "a%2Fb" stays
  // one segment in raw_path.
  parts.push_back(EscapedPath());
  parts.insert(parts.end(), elems.begin(), elems.end());
  std::string p;
  // A relative path is rooted just for the join, and substr then takes that '/' off again, which
  // relies on Join returning a text that starts with it.
  if (!parts[0].starts_with('/')) {
    // A relative URL stays relative but loses any leading "../".
    parts[0].insert(0, "/");
    p = filepath::Join(parts).substr(1);
  } else {
    p = filepath::Join(parts);
  }
  // With no elements, the last part is the URL's own path, so its trailing '/' is kept as well.
  if (parts.back().ends_with('/') && !p.ends_with('/')) p += '/';
  URL url = *this;
  (void)url.SetEscapedPath(p);
  return url;
}

Result<URL> ParseURL(std::string_view raw) {
  // The first '#' is found before anything else is parsed, so a '?' or ':' behind it belongs to
  // the fragment.
  const size_t hash = raw.find('#');
  const std::string_view without_fragment = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without_fragment, false);
  if (!url) return Unexpected(ParseError(without_fragment, url.error()));
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = raw.substr(hash + 1);
  // An empty fragment is dropped, so "x#" prints as "x".
  if (frag.empty()) return url;
  if (auto st = SetFragment(*url, frag); !st) {
    return Unexpected(ParseError(raw, st.error()));
  }
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // A '#' has no special meaning here: "/a#b" is all path and is printed as "/a%23b".
  auto url = ParseWithoutFragment(raw, true);
  if (!url) return Unexpected(ParseError(raw, url.error()));
  return url;
}

ParsedQuery ParseQueryAll(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before the pair is examined, so every continue below moves on to the next pair and
    // the loop ends.
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    // Tested on the still escaped pair, so a "%3B" in a value is fine. For "a=1&b=%zz&c;d&e=2" the
    // values hold a and e, and the error is the semicolon one.
    if (pair.find(';') != std::string_view::npos) {
      result.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without '=' the whole pair is the key and the value is empty, so "a" and "a=" give the same
    // result.
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      if (!result.error) result.error = key.error();
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      if (!result.error) result.error = value.error();
      continue;
    }
    result.values.Add(*key, std::move(*value));
  }
  return result;
}

Result<Values> ParseQuery(std::string_view query) {
  ParsedQuery parsed = ParseQueryAll(query);
  if (parsed.error) return Unexpected(*parsed.error);
  // The explicit move is needed because a member of a local variable is not moved on return by
  // itself.
  return std::move(parsed.values);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Encoding::kQueryComponent);
}

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

std::string PathEscape(std::string_view s) {
  return Escape(s, Encoding::kPathSegment);
}

Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}

Result<std::string> JoinPath(std::string_view base,
                             const std::vector<std::string>& elems) {
  KV_ASSIGN_OR_RETURN(URL url, ParseURL(base));
  return url.JoinPath(elems).String();
}

Error InnerOfURLError(const Error& err) {
  // Both conditions are needed: with no cause there is nothing to return, and with several no
  // single one stands for the error.
  if (err.DetailAs<URLError>() != nullptr && err.Causes().size() == 1) return err.Causes().front();
  return err;
}

}  // namespace kelvara::base
