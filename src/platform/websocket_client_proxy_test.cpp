#include "platform/websocket_client_proxy.h"

#include <map>

#include "gtest/gtest.h"

namespace kelvara::platform {
namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  const char* port;
  const char* want;  // "host:port" of the proxy, "" for direct
};

TEST(ProxyFromEnvironmentTest, ChoosesLikeGo) {
  const Case cases[] = {
      {"none set", {}, "http", "example.com", "80", ""},
      {"http proxy", {{"HTTP_PROXY", "http://p:3128"}}, "http", "example.com", "80", "p:3128"},
      {"lower case", {{"http_proxy", "p:3128"}}, "http", "example.com", "80", "p:3128"},
      {"upper wins", {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, "http", "a.com", "80", "up:1"},
      {"empty upper falls to lower", {{"HTTP_PROXY", ""}, {"http_proxy", "low:2"}}, "http", "a.com", "80", "low:2"},
      {"https uses HTTPS_PROXY", {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}}, "https", "a.com", "443", "s:2"},
      {"https without HTTPS_PROXY", {{"HTTP_PROXY", "h:1"}}, "https", "a.com", "443", ""},
      {"default port", {{"HTTP_PROXY", "http://p"}}, "http", "a.com", "80", "p:80"},
      {"loopback ip", {{"HTTP_PROXY", "p:1"}}, "http", "127.0.0.1", "80", ""},
      {"loopback range", {{"HTTP_PROXY", "p:1"}}, "http", "127.9.9.9", "80", ""},
      {"loopback v6", {{"HTTP_PROXY", "p:1"}}, "http", "::1", "80", ""},
      {"localhost", {{"HTTP_PROXY", "p:1"}}, "http", "localhost", "80", ""},
      {"no_proxy star", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http", "a.com", "80", ""},
      {"no_proxy domain", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com"}}, "http", "a.com", "80", ""},
      {"no_proxy subdomain", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "a.com"}}, "http", "x.a.com", "80", ""},
      {"no_proxy suffix only", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com"}}, "http", "xa.com", "80", "p:1"},
      {"no_proxy dot", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".a.com"}}, "http", "a.com", "80", "p:1"},
      {"no_proxy dot sub", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".a.com"}}, "http", "b.a.com", "80", ""},
      {"no_proxy star dot", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.a.com"}}, "http", "b.a.com", "80", ""},
      {"no_proxy port match", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com:8080"}}, "http", "a.com", "8080", ""},
      {"no_proxy port other", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com:8080"}}, "http", "a.com", "80", "p:1"},
      {"no_proxy case", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", " A.COM , b.com"}}, "http", "a.com", "80", ""},
      {"no_proxy ip", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.5"}}, "http", "10.0.0.5", "80", ""},
      {"no_proxy cidr", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.1.2.3", "80", ""},
      {"no_proxy cidr miss", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.1.2.3", "80", "p:1"},
      {"no_proxy v6 port", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::1]:80"}}, "http", "2001:db8::1", "80", ""},
      {"no_proxy domain not ip", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com"}}, "http", "10.0.0.1", "80", "p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = ProxyFromEnvironment(c.scheme, c.host, c.port, env);
    ASSERT_TRUE(got) << got.error().Text();
    std::string addr = *got ? (*got)->host + ":" + (*got)->port : "";
    EXPECT_EQ(addr, c.want);
  }
}

TEST(ProxyFromEnvironmentTest, ReadsCredentialsAndRefusesCGI) {
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://us%20er:pa%3Ass@proxy:8080";
    if (name == "REQUEST_METHOD") return "GET";
    return std::nullopt;
  };
  auto cgi = ProxyFromEnvironment("http", "a.com", "80", env);
  ASSERT_FALSE(cgi);
  EXPECT_EQ(cgi.error().Text(),
            "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");

  EnvLookup plain = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://us%20er:pa%3Ass@proxy:8080";
    return std::nullopt;
  };
  auto got = ProxyFromEnvironment("http", "a.com", "80", plain);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->has_user);
  EXPECT_EQ((*got)->username, "us er");
  EXPECT_EQ((*got)->password, "pa:ss");
  EXPECT_EQ((*got)->scheme, "http");
}

}  // namespace
}  // namespace kelvara::platform
