/*
 * Feeds short YAML texts to DecodeLayer and compares the resulting fields or the complete error
 * text. Most tests go through the helper Decode, which starts from a default SystemConfig and
 * turns a failed Status into an error Result. Where earlier values must survive, the test fills a
 * SystemConfig itself and calls DecodeLayer directly. The cases run from accepted spellings of
 * numbers and booleans, through refusals, to nulls, recorded explicit values and merge keys.
 */
#include "config/yaml_layer.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::config {
namespace {

base::Result<SystemConfig> Decode(std::string_view text, ExplicitValues* out = nullptr) {
  SystemConfig config;
  ExplicitValues written;
  base::Status status = DecodeLayer(text, config, written);
  // Copied out before the status is checked, so a caller sees what was recorded even when decoding
  // fails. `written` starts empty on each call, so nothing carries over from an earlier text.
  if (out != nullptr) *out = written;
  if (!status) return base::Unexpected(status.error());
  return config;
}

TEST(DecodeLayerTest, ReadsEveryKind) {
  base::Result<SystemConfig> got = Decode(R"(
version: 1
http: {read_timeout: 5, idle_timeout: 0x10}
acp:
  idle_timeout: 1_000
  jsonrpc:
    error_buffer: 0o17
  unknown_key: [1, 2]
auth_session:
  browser_cookie_name: 12
latency_diagnostics:
  enabled: FALSE
  sentry_sample_rate: .5
source_control:
  github:
    client_secret: "s3cret"
  state_secret: |
    block
)");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->http.read_timeout, 5);
  // The text wrote 0x10, which is 1 * 16 + 0.
  EXPECT_EQ(got->http.idle_timeout, 16);
  EXPECT_EQ(got->acp.idle_timeout, 1000);
  // 0o17 is octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(got->acp.jsonrpc.error_buffer, 15);
  // An unquoted 12 is a number by itself, but a string field takes it as its text instead of
  // refusing it.
  EXPECT_EQ(got->auth_session.browser_cookie_name, "12");
  EXPECT_FALSE(got->latency_diagnostics.enabled);
  EXPECT_EQ(got->latency_diagnostics.sentry_sample_rate, 0.5);
  EXPECT_EQ(got->source_control.github.client_secret, "s3cret");
  // The `|` block style drops the indentation and keeps the final line break.
  EXPECT_EQ(got->source_control.state_secret, "block\n");
}

TEST(DecodeLayerTest, NumbersAsTheDocumentedReaderTakesThem) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"+7", 7},       {"-3", -3},   {"0777", 511},    {"0b101", 5},
      {"1e3", 1000},   {"1.9", 1},   {"-1.9", -1},     {"08", 8},
      {"9223372036854775807", INT64_MAX},
  };
  // A leading zero means octal where the digits allow it: 0777 is 7 * 64 + 7 * 8 + 7 = 511, while
  // 08 has no octal reading and gives 8. Fractions are cut toward zero, so -1.9 becomes -1 and not
  // -2. INT64_MAX is the last value that fits; one more is refused in RefusesValuesOfTheWrongKind.
  for (const Case& c : cases) {
    base::Result<SystemConfig> got = Decode(std::string("version: ") + c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->version, c.want) << c.text;
  }
}

TEST(DecodeLayerTest, TypedBooleansTakeTheOldWords) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"yes", true}, {"On", true}, {"Y", true}, {"\"yes\"", true},
               {"no", false}, {"OFF", false}, {"n", false}};
  // Quoting makes no difference for these words: "yes" in quotes is expected to give true like the
  // plain one. A word outside the set, such as `yep`, is an error in the next test.
  for (const Case& c : cases) {
    base::Result<SystemConfig> got =
        Decode(std::string("latency_diagnostics:\n  enabled: ") + c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->latency_diagnostics.enabled, c.want) << c.text;
  }
}

TEST(DecodeLayerTest, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"other words are not booleans", "latency_diagnostics:\n  enabled: yep",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `yep` into bool"},
      {"a number is not a boolean", "latency_diagnostics: {enabled: 1}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"quoted number", "acp:\n  idle_timeout: \"60\"",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `60` into int64"},
      {"long text is shortened", "version: sixty-seconds",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sixty-s...` into int64"},
      {"boolean into an integer", "version: true",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
      {"date into an integer", "version: 2024-01-02",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2024-01-02` into int64"},
      {"too large", "version: 9223372036854775808",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"text into a real", "latency_diagnostics: {sentry_sample_rate: half}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `half` into float64"},
      {"list into a section", "http: [1]",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.HTTPConfig"},
      {"text into a section", "acp: fast",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `fast` into config.ACPConfig"},
      {"map into a string", "auth_session:\n  browser_cookie_name: {a: 1}",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"text document", "hello",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into config.SystemConfig"},
      {"every error is listed", "version: x\nhttp:\n  read_timeout: y",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64\n"
       "  line 3: cannot unmarshal !!str `y` into int64"},
      {"repeated key", "http:\n  read_timeout: 1\n  read_timeout: 2",
       "yaml: unmarshal errors:\n  line 3: field read_timeout already set in type "
       "config.HTTPConfig"},
      {"explicit tag that does not fit", "version: !!int abc",
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"syntax error", "http: [1, 2\n", "yaml: line 2: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    base::Result<SystemConfig> got = Decode(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(DecodeLayerTest, DeepNestingIsRefusedNotFollowed) {
  base::Result<SystemConfig> got = Decode("http: " + std::string(100000, '['));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("yaml: line 1: ")) << got.error().Text();
}

TEST(DecodeLayerTest, NullAndUnknownKeysLeaveValuesAlone) {
  SystemConfig config;
  // Values other than zero and empty, so that a null which overwrote them would show.
  config.version = 4;
  config.http.read_timeout = 9;
  config.auth_session.browser_cookie_name = "kept";
  ExplicitValues written;
  // Null is spelled three ways here: `~`, nothing at all, and `null`. The unknown key `repeated`
  // may appear twice without an error, unlike a known key such as read_timeout.
  ASSERT_TRUE(DecodeLayer(
      "version: ~\nhttp:\n  read_timeout:\nauth_session: {browser_cookie_name: null}\n"
      "repeated: 1\nrepeated: 2\nmcp: ~\n",
      config, written));
  EXPECT_EQ(config.version, 4);
  EXPECT_EQ(config.http.read_timeout, 9);
  EXPECT_EQ(config.auth_session.browser_cookie_name, "kept");
  // A layer with no content succeeds, whether it is empty, holds only a comment or has bare
  // document markers.
  for (std::string_view empty : {"", "# only a comment\n", "---\n...\n"}) {
    EXPECT_TRUE(DecodeLayer(empty, config, written)) << empty;
  }
}

TEST(DecodeLayerTest, NotesExplicitValues) {
  ExplicitValues written;
  ASSERT_TRUE(Decode(
      "acp: {idle_timeout: 0}\nlatency_diagnostics: {enabled: false, sentry_sample_rate: 0}",
      &written));
  // An empty optional never equals 0, so this proves that the key was recorded and not merely that
  // the value is zero.
  EXPECT_EQ(written.acp_idle_timeout, 0);
  EXPECT_EQ(written.latency_enabled, false);
  EXPECT_EQ(written.latency_sentry_sample_rate, 0.0);

  // Decode replaces the whole of `written`, so the zeros recorded above cannot linger. A null key
  // and a key left out must both come back absent.
  ASSERT_TRUE(Decode("acp: {idle_timeout: ~}\nlatency_diagnostics: {}", &written));
  EXPECT_FALSE(written.acp_idle_timeout);
  // Tests presence, not the boolean inside: an optional holding false would fail here.
  EXPECT_FALSE(written.latency_enabled);
  EXPECT_FALSE(written.latency_sentry_sample_rate);
}

TEST(DecodeLayerTest, MergeKeys) {
  base::Result<SystemConfig> got = Decode(R"(
base: &base {read_timeout: 1, idle_timeout: 2}
other: &other {idle_timeout: 3}
http:
  <<: [*other, *base]
  read_timeout: 10
)");
  ASSERT_TRUE(got) << got.error().Text();
  // The section's own key beats a merged one, so 10 wins over the 1 in `base`.
  EXPECT_EQ(got->http.read_timeout, 10);
  // Both merged maps set idle_timeout; the earlier one in the list wins, giving 3 from `other`
  // instead of 2.
  EXPECT_EQ(got->http.idle_timeout, 3);

  EXPECT_FALSE(Decode("http: {<<: 5}"));
  // The anchor `h` is merged into the very map it names, which must end in an error and not in
  // endless expansion.
  base::Result<SystemConfig> self = Decode("http: &h\n  <<: *h\n");
  EXPECT_FALSE(self);
}

}  // namespace
}  // namespace kelvara::config
