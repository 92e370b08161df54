/*
 * Pins down the exact output of the text and JSON handlers: quoting, number and time forms, group
 * nesting and what is left out. The helpers build a record with a fixed time, pass it through a
 * new handler and return the single line written. Tables of cases then compare whole lines, so a
 * stray space or comma fails them. The remaining tests cover thresholds, derived handlers and a
 * writer that fails.
 */
#include "logging/format_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "logging/json_format.h"
#include "logging/logger.h"
#include "logging/test_writers.h"

namespace kelvara::logging {
namespace {

using logtest::RecordingWriter;

// Takes only text that parses, as the result is unwrapped without handling an error.
base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// The time has nine decimals, so the expected lines show text cutting it to .123 while JSON keeps
// them all.
Record MakeRecord(std::vector<Attr> attrs, std::string msg = "hello") {
  return Record{At("2024-05-01T10:00:00.123456789Z"), Level::kInfo, std::move(msg),
                std::move(attrs)};
}

// Needs a writer nothing has been written to: it expects one write in total, which also shows that
// a line is not split over several calls.
std::string HandleOne(const HandlerPtr& h, const Record& r,
                      const std::shared_ptr<RecordingWriter>& out) {
  auto st = h->Handle(r);
  EXPECT_TRUE(st.has_value());
  auto writes = out->Writes();
  EXPECT_EQ(writes.size(), 1u);
  // A failed EXPECT does not stop the function, so the empty case is guarded before back() is
  // called.
  return writes.empty() ? "" : writes.back();
}

std::string Text(std::vector<Attr> attrs, std::string msg = "hello") {
  auto out = std::make_shared<RecordingWriter>();
  return HandleOne(NewTextHandler(out), MakeRecord(std::move(attrs), std::move(msg)), out);
}

std::string JSON(std::vector<Attr> attrs, std::string msg = "hello") {
  auto out = std::make_shared<RecordingWriter>();
  return HandleOne(NewJSONHandler(out), MakeRecord(std::move(attrs), std::move(msg)), out);
}

// A space forces quotes, but the colon and backslashes of the path do not, so it is written bare
// and unescaped.
TEST(TextHandlerTest, ExactLineWithQuotedAndBareValues) {
  EXPECT_EQ(Text({String("event", "runner_started"), Int64("pid", 42),
                  String("path", "C:\\runner\\x.log"), String("reason", "disk full"),
                  ErrorAttr("error", base::Error("open x: permission denied"))},
                 "runner started"),
            "time=2024-05-01T10:00:00.123Z level=INFO msg=\"runner started\" "
            "event=runner_started pid=42 path=C:\\runner\\x.log reason=\"disk full\" "
            "error=\"open x: permission denied\"\n");
}

// Quotes come with an empty value, a space, `=`, a double quote, a control character such as a
// newline, an unprintable code point or invalid UTF-8. A lone backslash stays bare, and so do é
// and the DEL byte. Once quoted, the value is escaped: `a"b` becomes `"a\"b"`.
TEST(TextHandlerTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},                // é is printable
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},            // U+00A0 is a space
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},        // U+200B is not printable
      {"bad\xff", "\"bad\\xff\""},                    // invalid UTF-8
      {"<nil>", "<nil>"},
      {"del\x7f", "del\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text({String("k", c.value)}),
              "time=2024-05-01T10:00:00.123Z level=INFO msg=hello k=" + c.want + "\n")
        << c.value;
  }
}

// The unsigned case is the largest 64-bit value, which a signed conversion would turn into -1.
// Times keep their own offset and are padded to three decimals, so .5 becomes .500. A nil under a
// key is written as `<nil>`, and a group becomes one dotted pair for each member.
TEST(TextHandlerTest, ValueKinds) {
  const std::string head = "time=2024-05-01T10:00:00.123Z level=INFO msg=hello ";
  struct Case {
    Attr attr;
    std::string want;
  } cases[] = {
      {Int64("n", -5), "n=-5"},
      {Uint64("u", 18446744073709551615ull), "u=18446744073709551615"},
      {Bool("b", true), "b=true"},
      {Float64("f", 1.5), "f=1.5"},
      {Float64("f", 1e21), "f=1e+21"},
      {Float64("f", std::nan("")), "f=NaN"},
      {DurationAttr("d", base::kMillisecond * 1500), "d=1.5s"},
      {TimeAttr("t", At("2024-05-01T12:00:00+02:00")), "t=2024-05-01T12:00:00.000+02:00"},
      {TimeAttr("t", At("2024-05-01T12:00:00.5Z")), "t=2024-05-01T12:00:00.500Z"},
      {ErrorAttr("error", base::Error("a\nb")), "error=\"a\\nb\""},
      {Attr{"error", Value()}, "error=<nil>"},
      {String("a key", "v"), "\"a key\"=v"},
      {Group("req", {Int64("id", 7), String("m", "GET")}), "req.id=7 req.m=GET"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text({c.attr}), head + c.want + "\n") << c.want;
  }
}

TEST(TextHandlerTest, LeavesOutTheZeroTimeAndEmptyAttributes) {
  auto out = std::make_shared<RecordingWriter>();
  // Only the last attribute leaves a trace: the first has neither key nor value, the second is a
  // group without members, and the third has no key, so its member appears without a prefix.
  Record r{base::Time(), Level::kWarn, "m",
           {Attr{"", Value()}, Group("g", {}), Group("", {Int64("inl", 1)})}};
  EXPECT_EQ(HandleOne(NewTextHandler(out), r, out), "level=WARN msg=m inl=1\n");
}

TEST(TextHandlerTest, AttributesAndGroupsAddedToTheHandler) {
  auto out = std::make_shared<RecordingWriter>();
  // Each group qualifies only what is added after it: service gets no prefix, a gets `g.`, and the
  // record's own b gets `g.h.`.
  HandlerPtr h = NewTextHandler(out)
                     ->WithAttrs({String("service", "kelvara-runner")})
                     ->WithGroup("g")
                     ->WithAttrs({Int64("a", 1)})
                     ->WithGroup("h");
  EXPECT_EQ(HandleOne(h, MakeRecord({Int64("b", 2)}), out),
            "time=2024-05-01T10:00:00.123Z level=INFO msg=hello service=kelvara-runner "
            "g.a=1 g.h.b=2\n");
}

TEST(TextHandlerTest, LevelsAndTheirThreshold) {
  auto out = std::make_shared<RecordingWriter>();
  // The threshold is kWarn (4), so debug (-4) and info (0) are dropped while warn and error pass.
  Logger logger(NewTextHandler(out, {Level::kWarn}));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  auto writes = out->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // The logger stamps the current time, so only the end of the line can be compared.
  EXPECT_NE(writes[0].find(" level=WARN msg=w\n"), std::string::npos);
  EXPECT_NE(writes[1].find(" level=ERROR msg=e\n"), std::string::npos);
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
}

TEST(JSONHandlerTest, ExactLine) {
  // Here the duration is a bare count of nanoseconds, and the time keeps .5 without padding,
  // unlike in text. The nil attribute has a key, so it is written as null rather than left out.
  EXPECT_EQ(JSON({String("event", "runner_started"), Int64("pid", 42), Bool("ok", false),
                  Float64("ratio", 0.25), DurationAttr("d", base::Duration(1500)),
                  TimeAttr("t", At("2024-05-01T12:00:00.5+02:00")),
                  ErrorAttr("error", base::Error("boom")), Attr{"nil", Value()}},
                 "runner started"),
            R"({"time":"2024-05-01T10:00:00.123456789Z","level":"INFO","msg":"runner started",)"
            R"("event":"runner_started","pid":42,"ok":false,"ratio":0.25,"d":1500,)"
            R"("t":"2024-05-01T12:00:00.5+02:00","error":"boom","nil":null})"
            "\n");
}

TEST(JSONHandlerTest, EscapesKeysAndValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    // The same string is key and value, so both ways through the escaping are checked at once.
    EXPECT_EQ(JSON({String(c.in, c.in)}),
              R"({"time":"2024-05-01T10:00:00.123456789Z","level":"INFO","msg":"hello",)" +
                  c.want + ":" + c.want + "}\n")
        << c.in;
  }
}

TEST(JSONHandlerTest, NumbersJSONCannotHold) {
  // Infinity has no JSON number, so it becomes a string with the reason; 1e21 and 1e-7 stay bare
  // numbers in exponent form.
  EXPECT_EQ(JSON({Float64("f", std::numeric_limits<double>::infinity()),
                  Float64("g", 1e21), Float64("h", 1e-7)}),
            R"({"time":"2024-05-01T10:00:00.123456789Z","level":"INFO","msg":"hello",)"
            R"("f":"!ERROR:json: unsupported value: +Inf","g":1e+21,"h":1e-7})"
            "\n");
}

TEST(JSONHandlerTest, GroupsNestAndEmptyOnesAreLeftOut) {
  const std::string head =
      R"({"time":"2024-05-01T10:00:00.123456789Z","level":"INFO","msg":"hello")";
  auto out = std::make_shared<RecordingWriter>();
  HandlerPtr root = NewJSONHandler(out);
  // Each handler is derived from the one before, and the earlier ones are used again in the table,
  // so a derivation that changed its source would show up here.
  HandlerPtr g = root->WithGroup("g");
  HandlerPtr ga = g->WithAttrs({Int64("a", 1)});
  HandlerPtr gah = ga->WithGroup("h");
  // A group appears only once something is written in it: `gah` without attributes shows `g` but
  // no `h`, and `g` given only an empty group shows nothing. The unnamed group inside `req` puts
  // its member straight into `req`.
  struct Case {
    HandlerPtr h;
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {g, {}, head + "}\n"},
      {g, {Int64("b", 2)}, head + R"(,"g":{"b":2}})" "\n"},
      {ga, {}, head + R"(,"g":{"a":1}})" "\n"},
      {ga, {Int64("b", 2)}, head + R"(,"g":{"a":1,"b":2}})" "\n"},
      {gah, {}, head + R"(,"g":{"a":1}})" "\n"},
      {gah, {Int64("b", 2)}, head + R"(,"g":{"a":1,"h":{"b":2}}})" "\n"},
      {root,
       {Group("req", {Int64("id", 7), Group("", {String("m", "GET")}), Group("e", {})})},
       head + R"(,"req":{"id":7,"m":"GET"}})" "\n"},
      {g, {Group("e", {})}, head + "}\n"},
  };
  for (const Case& c : cases) {
    // All cases write to the same writer, so each is checked against the count before it: one more
    // write, and that one is the last.
    auto before = out->Writes().size();
    ASSERT_TRUE(c.h->Handle(MakeRecord(c.attrs)).has_value());
    auto writes = out->Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back(), c.want);
  }
}

// Fails outright, so the error seen is the writer's own and not the one for a short write.
class FailingWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view) override {
    return base::Unexpected("disk gone");
  }
};

TEST(FormatHandlerTest, ReturnsTheWritersError) {
  auto h = NewJSONHandler(std::make_shared<FailingWriter>());
  auto st = h->Handle(MakeRecord({}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "disk gone");
}

}  // namespace
}  // namespace kelvara::logging
