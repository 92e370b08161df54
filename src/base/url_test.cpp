#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

using ::testing::ElementsAre;

struct ParseCase {
  std::string in;
  URL want;
  std::string round_trip;  // String() of the result; empty means `in`
};

URL Make(std::string scheme, std::string host, std::string path) {
  URL u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

template <typename F>
URL With(URL u, F f) {
  f(u);
  return u;
}

TEST(ParseURLTest, Components) {
  const std::vector<ParseCase> cases = {
      {"http://www.google.com", Make("http", "www.google.com", ""), ""},
      {"http://www.google.com/", Make("http", "www.google.com", "/"), ""},
      {"http://www.google.com/file%20one%26two",
       With(Make("http", "www.google.com", "/file one&two"),
            [](URL& u) { u.raw_path = "/file%20one%26two"; }),
       ""},
      {"http://www.google.com/#file%20one%26two",
       With(Make("http", "www.google.com", "/"),
            [](URL& u) {
              u.fragment = "file one&two";
              u.raw_fragment = "file%20one%26two";
            }),
       ""},
      {"ftp://webmaster@www.google.com/",
       With(Make("ftp", "www.google.com", "/"),
            [](URL& u) { u.user = Userinfo::User("webmaster"); }),
       ""},
      {"ftp://john%20doe@www.google.com/",
       With(Make("ftp", "www.google.com", "/"),
            [](URL& u) { u.user = Userinfo::User("john doe"); }),
       ""},
      {"http://www.google.com/?",
       With(Make("http", "www.google.com", "/"),
            [](URL& u) { u.force_query = true; }),
       ""},
      {"http://www.google.com/?foo=bar?",
       With(Make("http", "www.google.com", "/"),
            [](URL& u) { u.raw_query = "foo=bar?"; }),
       ""},
      {"http://www.google.com/a%20b?q=c+d",
       With(Make("http", "www.google.com", "/a b"),
            [](URL& u) { u.raw_query = "q=c+d"; }),
       ""},
      {"http:www.google.com/?q=go+language",
       With(Make("http", "", ""),
            [](URL& u) {
              u.opaque = "www.google.com/";
              u.raw_query = "q=go+language";
            }),
       ""},
      {"mailto:/webmaster@golang.org",
       With(Make("mailto", "", "/webmaster@golang.org"),
            [](URL& u) { u.omit_host = true; }),
       ""},
      {"mailto:webmaster@golang.org",
       With(Make("mailto", "", ""),
            [](URL& u) { u.opaque = "webmaster@golang.org"; }),
       ""},
      {"MaIlTo:webmaster@golang.org",
       With(Make("mailto", "", ""),
            [](URL& u) { u.opaque = "webmaster@golang.org"; }),
       "mailto:webmaster@golang.org"},
      {"/foo?query=http://bad",
       With(Make("", "", "/foo"),
            [](URL& u) { u.raw_query = "query=http://bad"; }),
       ""},
      {"//foo", Make("", "foo", ""), ""},
      {"//user@foo/path?a=b",
       With(Make("", "foo", "/path"),
            [](URL& u) {
              u.user = Userinfo::User("user");
              u.raw_query = "a=b";
            }),
       ""},
      {"///threeslashes", Make("", "", "///threeslashes"), ""},
      {"http://user:password@google.com",
       With(Make("http", "google.com", ""),
            [](URL& u) { u.user = Userinfo::UserPassword("user", "password"); }),
       ""},
      {"http://j@ne:password@google.com/p@th?q=@go",
       With(Make("http", "google.com", "/p@th"),
            [](URL& u) {
              u.user = Userinfo::UserPassword("j@ne", "password");
              u.raw_query = "q=@go";
            }),
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://jane:p@ssword@google.com",
       With(Make("http", "google.com", ""),
            [](URL& u) { u.user = Userinfo::UserPassword("jane", "p@ssword"); }),
       "http://jane:p%40ssword@google.com"},
      {"http://%3Fam:pa%3Fsword@google.com",
       With(Make("http", "google.com", ""),
            [](URL& u) { u.user = Userinfo::UserPassword("?am", "pa?sword"); }),
       ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       With(Make("http", "www.google.com", "/"),
            [](URL& u) {
              u.raw_query = "q=go+language";
              u.fragment = "foo&bar";
              u.raw_fragment = "foo%26bar";
            }),
       ""},
      {"http://www.google.com/?q=go+language#foo&bar",
       With(Make("http", "www.google.com", "/"),
            [](URL& u) {
              u.raw_query = "q=go+language";
              u.fragment = "foo&bar";
            }),
       ""},
      {"file:///home/adg/rabbits", Make("file", "", "/home/adg/rabbits"), ""},
      {"a/b/c", Make("", "", "a/b/c"), ""},
      {"http://[fe80::1]:8080/", Make("http", "[fe80::1]:8080", "/"), ""},
      {"http://[fe80::1%25en0]/", Make("http", "[fe80::1%en0]", "/"), ""},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/",
       Make("http", "[fe80::1%en01-._~]:8080", "/"),
       "http://[fe80::1%25en01-._~]:8080/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Somehow]:8080/",
       Make("tcp", "[2020::2020:20:2020:2020%Windows Somehow]:8080", "/"), ""},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       With(Make("http", "rest.rsc.io", "/foo/bar/baz/quux"),
            [](URL& u) {
              u.raw_path = "/foo%2fbar/baz%2Fquux";
              u.raw_query = "alt=media";
            }),
       ""},
      {"mysql://a,b,c/bar", Make("mysql", "a,b,c", "/bar"), ""},
      {"scheme://!$&'()*+,;=hello!:1/path",
       Make("scheme", "!$&'()*+,;=hello!:1", "/path"), ""},
      {"http://host/!$&'()*+,;=:@[hello]",
       With(Make("http", "host", "/!$&'()*+,;=:@[hello]"),
            [](URL& u) { u.raw_path = "/!$&'()*+,;=:@[hello]"; }),
       ""},
      {"http://example.com/oid/[order_id]",
       With(Make("http", "example.com", "/oid/[order_id]"),
            [](URL& u) { u.raw_path = "/oid/[order_id]"; }),
       ""},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       Make("http", "hello.\u4e16\u754c.com", "/foo"),
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"myscheme://authority<\"hi\">/foo",
       Make("myscheme", "authority<\"hi\">", "/foo"), ""},
      {"http://example.com//foo", Make("http", "example.com", "//foo"), ""},
      {"magnet:?xt=urn:btih:c12fe1c0&dn",
       With(Make("magnet", "", ""),
            [](URL& u) { u.raw_query = "xt=urn:btih:c12fe1c0&dn"; }),
       ""},
      {"*", Make("", "", "*"), ""},
      {"", URL{}, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseURL(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->raw_path, c.want.raw_path);
    EXPECT_EQ(got->omit_host, c.want.omit_host);
    EXPECT_EQ(got->force_query, c.want.force_query);
    EXPECT_EQ(got->raw_query, c.want.raw_query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->raw_fragment, c.want.raw_fragment);
    EXPECT_EQ(got->String(), c.round_trip.empty() ? c.in : c.round_trip);
  }
}

TEST(ParseURLTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"://foo", R"(parse "://foo": missing protocol scheme)"},
      {"http://[::1]:namedport",
       R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://x:8a/", R"(parse "http://x:8a/": invalid port ":8a" after host)"},
      {"mysql://x@y(z:123)/foo",
       R"-(parse "mysql://x@y(z:123)/foo": invalid port ":123)" after host)-"},
      {"http://[fe80::1/", R"(parse "http://[fe80::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://%41:8080/",
       R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://[fe80::1%en0]/",
       R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25%0a]/",
       R"(parse "http://[fe80::1%25%0a]/": invalid URL escape "%0a")"},
      {"http://a b.com/",
       R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"http://us er@host/",
       R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://foo.com/\x7f",
       R"(parse "http://foo.com/\x7f": net/url: invalid control character in URL)"},
      {"http://foo.com/\npath",
       R"(parse "http://foo.com/\npath": net/url: invalid control character in URL)"},
      // The fragment is not part of the quoted text unless it is the fault.
      {"://x#frag", R"(parse "://x": missing protocol scheme)"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = ParseURL(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
    const URLError* detail = As<URLError>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->op, "parse");
  }
}

TEST(ParseRequestURITest, AbsoluteOnly) {
  EXPECT_EQ(ParseRequestURI("/a/b?x=1")->path, "/a/b");
  EXPECT_EQ(ParseRequestURI("http://h/p#frag")->path, "/p#frag");
  EXPECT_EQ(ParseRequestURI("a/b").error().Text(),
            R"(parse "a/b": invalid URI for request)");
  EXPECT_EQ(ParseRequestURI("").error().Text(), R"(parse "": empty url)");
  // Without a scheme, "//x" is a path, not an authority.
  EXPECT_EQ(ParseRequestURI("//x/y")->path, "//x/y");
}

TEST(URLTest, StringOfBuiltURLs) {
  struct Case {
    URL url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Make("http", "www.google.com", "search"), "http://www.google.com/search"},
      {Make("", "", "this:that"), "./this:that"},
      {Make("", "", "here/this:that"), "here/this:that"},
      {Make("http", "www.google.com", "this:that"),
       "http://www.google.com/this:that"},
      {Make("file", "", "/home"), "file:///home"},
      {Make("http", "h", "/a b?c#d"), "http://h/a%20b%3Fc%23d"},
      {Make("https", "h\u00e9", ""), "https://h%C3%A9"},
      {With(Make("http", "h", "/"),
            [](URL& u) { u.fragment = "a b!()*'"; }),
       "http://h/#a%20b!()*%27"},
      {With(Make("http", "h", "/"),
            [](URL& u) { u.user = Userinfo::UserPassword("a/b", "c:d@"); }),
       "http://a%2Fb:c%3Ad%40@h/"},
      // A raw path that does not encode path is ignored.
      {With(Make("http", "h", "/a b"), [](URL& u) { u.raw_path = "/x"; }),
       "http://h/a%20b"},
      {With(Make("http", "h", "/a/b"), [](URL& u) { u.raw_path = "/a%2Fb"; }),
       "http://h/a%2Fb"},
      {URL{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.url.String(), c.want);
  }
}

TEST(URLTest, RedactedAndLogForm) {
  URL u = Make("http", "host.tld", "this:that");
  EXPECT_EQ(u.Redacted(), "http://host.tld/this:that");
  u.user = Userinfo::User("user");
  EXPECT_EQ(u.Redacted(), "http://user@host.tld/this:that");
  u.user = Userinfo::UserPassword("user", "password");
  EXPECT_EQ(u.Redacted(), "http://user:xxxxx@host.tld/this:that");
  u.user = Userinfo::UserPassword("", "password");
  EXPECT_EQ(u.Redacted(), "http://:xxxxx@host.tld/this:that");

  auto parsed = ParseURL("wss://u:p@engine.example:8443/connect?a=1&b=2#frag");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->StringWithoutUserAndFragment(),
            "wss://engine.example:8443/connect?a=1&b=2");
  // The URL itself is unchanged.
  EXPECT_EQ(parsed->String(),
            "wss://u:p@engine.example:8443/connect?a=1&b=2#frag");
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  const std::vector<Case> cases = {
      {"localhost:8080", "localhost", "8080"},
      {"localhost", "localhost", ""},
      {"localhost:", "localhost", ""},
      {"[::1]:8080", "::1", "8080"},
      {"[::1]", "::1", ""},
      {"[::1]:", "::1", ""},
      {"[fe80::1%en0]:8080", "fe80::1%en0", "8080"},
      {"foo.com:80a", "foo.com:80a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(URLTest, RequestURI) {
  EXPECT_EQ(Make("http", "example.com", "").RequestURI(), "/");
  EXPECT_EQ(Make("http", "example.com", "/a b").RequestURI(), "/a%20b");
  EXPECT_EQ(With(Make("http", "example.com", "/a b"),
                 [](URL& u) { u.raw_query = "q=go+language"; })
                .RequestURI(),
            "/a%20b?q=go+language");
  EXPECT_EQ(With(Make("http", "", ""),
                 [](URL& u) { u.opaque = "//example.com/a%20b"; })
                .RequestURI(),
            "http://example.com/a%20b");
  EXPECT_EQ(With(Make("http", "", ""), [](URL& u) { u.opaque = "/a%20b"; })
                .RequestURI(),
            "/a%20b");
}

TEST(EscapeTest, QueryAndPath) {
  const std::string all = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";
  struct Case {
    std::string in, query, path;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b+c", "a%2Fb%2Bc", "a%2Fb+c"},
      {"-_.~", "-_.~", "-_.~"},
      {all,
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09"
       "%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@"
       "$%27%28%29%2A%2C%3B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
}

TEST(EscapeTest, Unescape) {
  struct Case {
    std::string in;
    std::string want;  // or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"1%41", "1A", true},
      {"1%41%42%43", "1ABC", true},
      {"%4a", "J", true},
      {"%6F", "o", true},
      {"a+b", "a b", true},
      {"a%20b", "a b", true},
      {"%", R"(invalid URL escape "%")", false},
      {"%a", R"(invalid URL escape "%a")", false},
      {"%1", R"(invalid URL escape "%1")", false},
      {"123%45%6", R"(invalid URL escape "%6")", false},
      {"%zzzzz", R"(invalid URL escape "%zz")", false},
  };
  for (const Case& c : cases) {
    auto got = QueryUnescape(c.in);
    if (c.ok) {
      EXPECT_EQ(got.value(), c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // '+' is only a space in a query.
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
}

TEST(ValuesTest, GetSetAddDelHas) {
  Values v;
  EXPECT_EQ(v.Get("a"), "");
  EXPECT_FALSE(v.Has("a"));
  v.Add("a", "1");
  v.Add("a", "2");
  v.Add("b", "x");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_THAT(v.All("a"), ElementsAre("1", "2"));
  v.Set("a", "3");
  EXPECT_THAT(v.All("a"), ElementsAre("3"));
  EXPECT_TRUE(v.Has("b"));
  v.Del("b");
  EXPECT_FALSE(v.Has("b"));
  EXPECT_EQ(v.Get("b"), "");
  EXPECT_TRUE(v.All("b").empty());
}

TEST(ValuesTest, Encode) {
  Values empty;
  EXPECT_EQ(empty.Encode(), "");

  Values v;
  v.Add("q", "puppies");
  v.Add("oe", "utf8");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=puppies");

  Values multi;
  multi.Add("q", "dogs");
  multi.Add("q", "&");
  multi.Add("q", "7");
  EXPECT_EQ(multi.Encode(), "q=dogs&q=%26&q=7");

  Values keys;
  for (const char* k : {"c", "a", "b"}) {
    for (int i = 1; i <= 2; ++i) keys.Add(k, std::string(k) + std::to_string(i));
  }
  EXPECT_EQ(keys.Encode(), "a=a1&a=a2&b=b1&b=b2&c=c1&c=c2");

  Values escaped;
  escaped.Set("a b", "c d/e");
  escaped.Set("runner_id", "");
  EXPECT_EQ(escaped.Encode(), "a+b=c+d%2Fe&runner_id=");
}

TEST(ParseQueryTest, GoRules) {
  struct Case {
    std::string query;
    std::map<std::string, std::vector<std::string>> want;
    std::string error;  // empty when none
  };
  const std::string kSemicolon = "invalid semicolon separator in query";
  const std::vector<Case> cases = {
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"a%3Bb=1", {{"a;b", {"1"}}}, ""},
      {"a&b=&=c", {{"a", {""}}, {"b", {""}}, {"", {"c"}}}, ""},
      {"&&", {}, ""},
      {"a=1;b=2", {}, kSemicolon},
      {"a;b=1", {}, kSemicolon},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, kSemicolon},
      {"a;b&c=1", {{"c", {"1"}}}, kSemicolon},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, kSemicolon},
      {";", {}, kSemicolon},
      {"a=1&;", {{"a", {"1"}}}, kSemicolon},
      {";a=1&b=2", {{"b", {"2"}}}, kSemicolon},
      {"a=%zz&b=1", {{"b", {"1"}}}, R"(invalid URL escape "%zz")"},
      // The first escape error is kept, but a later semicolon replaces it.
      {"a=%zz&b=%x", {}, R"(invalid URL escape "%zz")"},
      {"a=%zz&b;c", {}, kSemicolon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParsedQuery got = ParseQueryAll(c.query);
    std::map<std::string, std::vector<std::string>> values(
        got.values.map().begin(), got.values.map().end());
    EXPECT_EQ(values, c.want);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error.has_value());
      EXPECT_TRUE(ParseQuery(c.query).has_value());
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(), c.error);
      EXPECT_EQ(ParseQuery(c.query).error().Text(), c.error);
    }
  }
}

TEST(URLTest, QueryOfEngineURL) {
  auto u = ParseURL(
      "wss://e.example/internal/runner/connect?runner_id=r%2B1&"
      "activation_generation=7&activation_generation=8&flag");
  ASSERT_TRUE(u.has_value());
  Values q = u->Query();
  EXPECT_EQ(q.Get("runner_id"), "r+1");
  EXPECT_EQ(q.Get("activation_generation"), "7");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("missing"), "");
  // A malformed pair is dropped; the rest stays readable.
  u->raw_query = "a=1;b=2&c=3";
  EXPECT_EQ(u->Query().Get("c"), "3");
  EXPECT_FALSE(u->Query().Has("a"));
}

TEST(URLTest, ResolveReference) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> rfc = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  auto base_url = ParseURL(base);
  ASSERT_TRUE(base_url.has_value());
  for (const auto& [ref, want] : rfc) {
    auto got = base_url->Parse(ref);
    ASSERT_TRUE(got.has_value()) << ref;
    EXPECT_EQ(got->String(), want) << ref;
  }

  const std::vector<std::tuple<std::string, std::string, std::string>> more = {
      {"http://foo.com?a=b", "https://bar.com/", "https://bar.com/"},
      {"http://foo.com/", "https://bar.com/?a=b", "https://bar.com/?a=b"},
      {"http://foo.com/", "https://bar.com/?", "https://bar.com/?"},
      {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
      {"http://foo.com/bar", "baz", "http://foo.com/baz"},
      {"http://foo.com/bar/", "baz", "http://foo.com/bar/baz"},
      {"http://foo.com/a%2fb/c", "d", "http://foo.com/a%2fb/d"},
      {"http://foo.com/bar?a=b#f", "", "http://foo.com/bar?a=b#f"},
      {"http://foo.com/bar?a=b#f", "#t", "http://foo.com/bar?a=b#t"},
      {"http://foo.com/bar?a=b", "?", "http://foo.com/bar?"},
      {"mailto:x@y", "#f", "mailto:x@y#f"},
  };
  for (const auto& [b, ref, want] : more) {
    auto got = ParseURL(b)->Parse(ref);
    ASSERT_TRUE(got.has_value()) << b << " + " << ref;
    EXPECT_EQ(got->String(), want) << b << " + " << ref;
  }
}

TEST(URLTest, JoinPath) {
  struct Case {
    std::string base;
    std::vector<std::string> elems;
    std::string want;  // empty: a parse error
  };
  const std::vector<Case> cases = {
      {"https://go.googlesource.com", {"go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/a/b/c", {"../../../go"},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"../go"},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com", {"../go", "../../go", "../../../go"},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/../go", {},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com//", {"/go", "a", "b", "c"},
       "https://go.googlesource.com/go/a/b/c"},
      {"https://go.googlesource.com", {"go/"},
       "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {"go//"},
       "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {}, "https://go.googlesource.com/"},
      {"https://go.googlesource.com/a%2fb", {"c"},
       "https://go.googlesource.com/a%2fb/c"},
      {"https://go.googlesource.com/a/b", {"/go"},
       "https://go.googlesource.com/a/b/go"},
      {"/", {}, "/"},
      {"a", {}, "a"},
      {"a", {"b"}, "a/b"},
      {"a", {"../b"}, "b"},
      {"a", {"..", "..", "b"}, "b"},
      {"", {"..", "b"}, "b"},
      {"/", {"..", "b"}, "/b"},
      {"http://[fe80::1%en0]:8080/", {"/go"}, ""},
  };
  for (const Case& c : cases) {
    auto got = JoinPath(c.base, c.elems);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.base;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.base;
    }
  }
}

}  // namespace
}  // namespace kelvara::base
