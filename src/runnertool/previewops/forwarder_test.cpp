/*
 * Checks the forwarder's rules without any network: header parsing, host validation, gateway
 * header names, redirect rewriting, the failure page and the cache of the runner's ports. Most
 * tests run a table of inputs through one pure function and print the input when a case fails. The
 * cache tests instead inject a fake socket source and a clock they move by hand, so the ageing of
 * a reading is tested without sleeping.
 */
#include "runnertool/previewops/forwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::previewops {
namespace {

TEST(PortHeader, NamesExactlyOnePort) {
  struct Case {
    std::vector<std::string_view> values;
    std::optional<int> want;
  };
  // The limits are tried from both sides: 1 and 65535 pass, 0 and 65536 do not. Signs and blanks
  // are refused, as are two values even when equal, and twenty nines, too large for 64 bits, must
  // be rejected rather than wrap round to some port.
  const Case cases[] = {
      {{"3000"}, 3000}, {{"0080"}, 80},       {{"1"}, 1},          {{"65535"}, 65535},
      {{}, std::nullopt}, {{"0"}, std::nullopt}, {{"65536"}, std::nullopt}, {{"+80"}, std::nullopt},
      {{"-1"}, std::nullopt}, {{""}, std::nullopt}, {{" 80"}, std::nullopt}, {{"80", "80"}, std::nullopt},
      {{"99999999999999999999"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The "(none)" branch is needed because front() on an empty vector is undefined.
    EXPECT_EQ(ParsePortHeader(c.values), c.want) << (c.values.empty() ? "(none)" : c.values.front());
  }
}

TEST(PreviewHost, HostNameWithOptionalPort) {
  struct Case {
    std::string host;
    bool valid;
  };
  // Labels may begin or end with '-', and an IPv4 address passes as four labels of digits. A
  // trailing dot fails since it leaves an empty last label, and a bracketed IPv6 address fails on
  // its characters.
  const Case cases[] = {
      {"my-app.preview-host.dev:443", true},
      {"example.com", true},
      {"-odd-.example", true},
      {"10.0.0.1", true},
      {std::string(63, 'a') + ".dev", true},
      {std::string(64, 'a') + ".dev", false},
      {"a..b", false},
      {"example.com.", false},
      {".example.com", false},
      {"example.com:0", false},
      {"example.com:", false},
      {"example.com:65536", false},
      {"example.com:44a", false},
      {"[::1]:443", false},
      {"exa_mple.com", false},
      {"", false},
      {":443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPreviewHost(c.host), c.valid) << c.host;
  // 253 characters pass, 254 do not.
  std::string long_name;
  while (long_name.size() < 253) long_name += (long_name.empty() ? "" : ".") + std::string(9, 'b');
  // The loop adds 9 characters, then 10 at a time, and stops at 259. Cut to 253, the name ends in
  // "bbb", so adding "c" makes a valid label of 4 and only the total length can be the reason for
  // refusal.
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'c';
  EXPECT_TRUE(ValidPreviewHost(long_name));
  EXPECT_FALSE(ValidPreviewHost(long_name + "c"));
}

TEST(GatewayHeaders, PrefixesInAnyCase) {
  for (auto name : {"X-Kelvara-Preview-Port", "x-kelvara-preview-anything", "X-KELVARA-PREVIEW-HOST", "E2B-Sandbox",
                    "e2b-x"}) {
    EXPECT_TRUE(IsGatewayHeader(name)) << name;
  }
  // The prefixes include their final hyphen: "X-Kelvara-Preview" and "e2bx" come close but lack
  // it.
  for (auto name : {"X-Kelvara-Preview", "X-Forwarded-Host", "e2bx", "Host"}) EXPECT_FALSE(IsGatewayHeader(name)) << name;
}

TEST(Location, RewritesLocalRedirectsOfTheTargetPort) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::string host = "my-app.preview.dev";
  const Case cases[] = {
      {"http://localhost:3000/login?next=%2Fa#top", "https://my-app.preview.dev/login?next=%2Fa#top"},
      {"HTTP://LocalHost:3000/x", "https://my-app.preview.dev/x"},
      {"http://127.0.0.1:3000/", "https://my-app.preview.dev/"},
      {"http://0.0.0.0:3000/", "https://my-app.preview.dev/"},
      {"http://[::1]:3000/", "https://my-app.preview.dev/"},
      {"http://[::ffff:127.0.0.1]:3000/", "https://my-app.preview.dev/"},
      {"http://[::ffff:0.0.0.0]:3000/", "https://my-app.preview.dev/"},
      {"//localhost:3000/a", "https://my-app.preview.dev/a"},
      {"http://user:pw@localhost:3000/a", "https://my-app.preview.dev/a"},
      // Not the app's: left alone.
      {"http://localhost:3001/login", "http://localhost:3001/login"},
      {"http://localhost/login", "http://localhost/login"},
      {"http://example.com:3000/login", "http://example.com:3000/login"},
      {"http://127.0.0.2:3000/login", "http://127.0.0.2:3000/login"},
      {"/login", "/login"},
      {"login?x=1", "login?x=1"},
      {"ftp://localhost:3000/f", "ftp://localhost:3000/f"},
      {"http://local host:3000/", "http://local host:3000/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLocation(c.value, 3000, host), c.want) << c.value;
  // Default ports, and the preview host exactly as the header gave it.
  EXPECT_EQ(RewriteLocation("http://localhost/x", 80, "p.dev:8443"), "https://p.dev:8443/x");
  EXPECT_EQ(RewriteLocation("https://localhost/x", 443, "p.dev"), "https://p.dev/x");
  // The scheme decides the implied port: https means 443, so this value does not point at an app
  // on 80.
  EXPECT_EQ(RewriteLocation("https://localhost/x", 80, "p.dev"), "https://localhost/x");
}

TEST(Page, EscapesTitleAndMessage) {
  // The single '&' becomes "&amp;" once, and the ampersands of the other escapes stay as they are;
  // an implementation that replaced '&' last would escape them twice.
  EXPECT_EQ(HTMLEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  auto page = PageHTML("Port <1>", "say \"hi\" & 'bye'");
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>Port &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Port &lt;1&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>say &#34;hi&#34; &amp; &#39;bye&#39;</p>"), std::string::npos);
  EXPECT_NE(page.find("width=device-width, initial-scale=1"), std::string::npos);
}

// The test keeps its own pointer to the source it gives the cache, so it can change `table` and
// `fail` between calls. `reads` counts failed readings too, which shows whether an answer came
// from the cache.
class FakeSource final : public SocketSource {
 public:
  base::Result<SocketTable> Read() override {
    ++reads;
    if (fail) return std::unexpected(base::Error("open /proc/net/tcp: permission denied"));
    return table;
  }
  std::map<std::uint64_t, PortProcess> Processes(const base::Context&, const std::set<std::uint64_t>&) override {
    return {};
  }
  SocketTable table;
  bool fail = false;
  int reads = 0;
};

TEST(RunnerPortCache, NothingHeldWithoutASource) {
  RunnerPortCache cache(nullptr);
  auto held = cache.Held(3000);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held);
}

TEST(RunnerPortCache, ReadsAgainAfterTwoSecondsAndKeepsFailures) {
  auto source = std::make_shared<FakeSource>();
  // Only port 4000 meets both conditions, listening and owned through inode 7; 4001 fails the
  // first and 4002 the second.
  source->table.sockets = {{"127.0.0.1", 4000, kListenState, 7}, {"0.0.0.0", 4001, 1, 7}, {"::", 4002, kListenState, 8}};
  source->table.runner_inodes = {7};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RunnerPortCache cache(source, [&] { return now; });

  EXPECT_EQ(cache.Held(4000), true);
  EXPECT_EQ(cache.Held(4001), false);  // not listening
  EXPECT_EQ(cache.Held(4002), false);  // another process's
  EXPECT_EQ(source->reads, 1);

  source->fail = true;
  // At an age of 1999 ms the old reading still answers, hiding the failure; one more millisecond
  // makes it 2000 and forces a new one, so the limit itself counts as expired.
  now += std::chrono::milliseconds(1999);
  EXPECT_EQ(cache.Held(4000), true);
  EXPECT_EQ(source->reads, 1);
  now += std::chrono::milliseconds(1);
  auto failed = cache.Held(4000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "open /proc/net/tcp: permission denied");
  EXPECT_FALSE(cache.Held(4000).has_value());  // kept, not read again
  EXPECT_EQ(source->reads, 2);

  source->fail = false;
  // A kept failure ages like a success: two seconds after it the source is read again and the
  // error is gone.
  now += std::chrono::seconds(2);
  EXPECT_EQ(cache.Held(4000), true);
  EXPECT_EQ(source->reads, 3);
}

}  // namespace
}  // namespace kelvara::previewops
