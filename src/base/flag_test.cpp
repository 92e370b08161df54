/*
 * Checks flag parsing, definitions and usage printing by comparing stored variables, leftover
 * words, error texts and captured output. Fixture bundles a set holding five built-in kinds with
 * pointers to their variables, and ListValue stands for a kind written by a caller. The table
 * tests build a new set for each row, because values survive from one parse to the next. The death
 * tests at the end cover the paths that terminate the process.
 */
#include "base/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kelvara::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A set with one flag of each kind, writing into `out`.
struct Fixture {
  // The set keeps the stream's address, so out must outlive the fixture. The pointers refer to
  // variables owned by fs and are valid as long as it is.
  explicit Fixture(std::ostringstream& out) : fs("test") {
    fs.SetOutput(&out);
    b = fs.Bool("b", false, "a bool");
    s = fs.String("s", "", "a string");
    n = fs.Int("n", 0, "an int");
    u = fs.Uint("u", 0, "a uint");
    d = fs.Duration("d", Duration(), "a duration");
  }
  FlagSet fs;
  bool* b;
  std::string* s;
  int64_t* n;
  uint64_t* u;
  Duration* d;
};

TEST(FlagSetTest, ParsesGoForms) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    std::string s;
    int64_t n;
    // What Args() must return once parsing stops. "--" is consumed and so missing from it, while a
    // lone "-" is kept.
    std::vector<std::string> rest;
  };
  // Flags after the first plain word are not read: in the row with "rest", the trailing "-b" stays
  // a word and b remains false. A repeated flag keeps its last value, so "-n=1 -n=2" gives 2.
  const std::vector<Case> cases = {
      {{}, false, "", 0, {}},
      {{"-b"}, true, "", 0, {}},
      {{"--b"}, true, "", 0, {}},
      {{"-b=false"}, false, "", 0, {}},
      {{"-b=T"}, true, "", 0, {}},
      {{"-b=0"}, false, "", 0, {}},
      // A boolean never takes the next word.
      {{"-b", "false"}, true, "", 0, {"false"}},
      {{"-s", "x"}, false, "x", 0, {}},
      {{"-s=x=y"}, false, "x=y", 0, {}},
      {{"--s", "-b"}, false, "-b", 0, {}},
      {{"-s="}, false, "", 0, {}},
      {{"-n", "7", "-s", "a", "rest", "-b"}, false, "a", 7, {"rest", "-b"}},
      {{"-b", "--", "-n", "5"}, true, "", 0, {"-n", "5"}},
      {{"--", "--"}, false, "", 0, {"--"}},
      {{"-b", "-", "-n", "5"}, true, "", 0, {"-", "-n", "5"}},
      {{"word", "-b"}, false, "", 0, {"word", "-b"}},
      {{"-n=1", "-n=2"}, false, "", 2, {}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Fixture f(out);
    // Names the failing row, since the assertions below are shared by all of them.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(f.fs.Parse(c.args).has_value());
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(*f.b, c.b);
    EXPECT_EQ(*f.s, c.s);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_THAT(f.fs.Args(), ElementsAreArray(c.rest));
    // A successful parse must print nothing.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSetTest, NumbersAndDurations) {
  struct Case {
    std::string arg;
    int64_t n;
  };
  // A leading 0 alone means octal, so "017" is 1*8+7 = 15. "-0x10" also shows that a value
  // starting with a dash is accepted as the next word. The last entry is the smallest int64_t,
  // which must parse without counting as overflow.
  const std::vector<Case> ints = {
      {"0x10", 16},  {"0X1f", 31}, {"0o17", 15},      {"017", 15},
      {"0b101", 5},  {"1_000", 1000}, {"-0x10", -16}, {"+7", 7},
      {"007", 7},    {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : ints) {
    std::ostringstream out;
    Fixture f(out);
    ASSERT_TRUE(f.fs.Parse({"-n", c.arg}).has_value()) << c.arg;
    EXPECT_EQ(*f.n, c.n) << c.arg;
  }

  std::ostringstream out;
  Fixture f(out);
  // Mixes both ways of giving a value, "=" and the following word, in one argument list.
  ASSERT_TRUE(f.fs.Parse({"-u=0x10", "-d", "1m30s"}).has_value());
  EXPECT_EQ(*f.u, 16u);
  EXPECT_EQ(*f.d, kMinute + 30 * kSecond);
  // The value prints back in the form it was given, here 90 seconds as "1m30s".
  EXPECT_EQ(f.fs.Lookup("d")->value->String(), "1m30s");
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> rest;  // Args() after the failure
  };
  // The rows for malformed names keep the bad word in rest, while the others have consumed it.
  // 9223372036854775808 is one above the int64_t maximum and 18446744073709551616 one above the
  // uint64_t maximum, so both are range errors. "-1" for the unsigned flag is a parse error
  // instead, and spaces around a number are not skipped.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--x=1", "a"}, "flag provided but not defined: -x", {"a"}},
      {{"---x"}, "bad flag syntax: ---x", {"---x"}},
      {{"-=x"}, "bad flag syntax: -=x", {"-=x"}},
      {{"--=x"}, "bad flag syntax: --=x", {"--=x"}},
      {{"-s"}, "flag needs an argument: -s", {}},
      {{"-b", "-n"}, "flag needs an argument: -n", {}},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)", {}},
      {{"-n", "1e3"}, R"(invalid value "1e3" for flag -n: parse error)", {}},
      {{"-n", " 7"}, R"(invalid value " 7" for flag -n: parse error)", {}},
      {{"-n", ""}, R"(invalid value "" for flag -n: parse error)", {}},
      {{"-n=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)",
       {}},
      {{"-u", "-1"}, R"(invalid value "-1" for flag -u: parse error)", {}},
      {{"-u", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -u: value out of range)",
       {}},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)", {}},
      {{"-b=x"}, R"(invalid boolean value "x" for -b: parse error)", {}},
      {{"-b=", "z"}, R"(invalid boolean value "" for -b: parse error)", {"z"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Fixture f(out);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
    // Ordinary failures must stay distinguishable from a help request, which exits with another
    // status.
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
    EXPECT_THAT(f.fs.Args(), ElementsAreArray(c.rest));
    // The message, then the usage.
    EXPECT_TRUE(out.str().starts_with(c.error + "\nUsage of test:\n  -b\ta bool\n"))
        << out.str();
  }
}

TEST(FlagSetTest, FailedValueKeepsGoResult) {
  std::ostringstream out;
  Fixture f(out);
  // Starts from true and 5, so the checks below prove that a failed parse overwrote the variables
  // and did not just leave the initial values.
  ASSERT_TRUE(f.fs.Parse({"-b", "-n", "5"}).has_value());
  // Go stores the parser's result even on failure: 0, the bound, false.
  EXPECT_FALSE(f.fs.Parse({"-n", "x"}).has_value());
  EXPECT_EQ(*f.n, 0);
  // Lies below the int64_t minimum, so the leading dash must select the lower bound.
  EXPECT_FALSE(f.fs.Parse({"-n", "-99999999999999999999"}).has_value());
  EXPECT_EQ(*f.n, INT64_MIN);
  EXPECT_FALSE(f.fs.Parse({"-b=maybe"}).has_value());
  // b has been true since the first parse, so false can only come from the failed "maybe".
  EXPECT_FALSE(*f.b);
}

TEST(FlagSetTest, Help) {
  // "-h=1" is included because the value is split off before the name is compared.
  for (const std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    std::ostringstream out;
    FlagSet fs("prog");
    fs.SetOutput(&out);
    fs.Bool("v", false, "verbose");
    Status st = fs.Parse({arg, "rest"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().SameAs(ErrHelp()));
    EXPECT_EQ(st.error().Text(), "flag: help requested");
    // Help prints the usage alone, with no error line in front of it.
    EXPECT_EQ(out.str(), "Usage of prog:\n  -v\tverbose\n");
    EXPECT_THAT(fs.Args(), ElementsAre("rest"));
  }

  // A defined -help is an ordinary flag.
  std::ostringstream out;
  // An empty set name selects the plain "Usage:" heading checked at the end.
  FlagSet fs("");
  fs.SetOutput(&out);
  bool* help = fs.Bool("help", false, "show help");
  ASSERT_TRUE(fs.Parse({"-help"}).has_value());
  EXPECT_TRUE(*help);
  // Defining "help" does not define "h", so the short form still asks for usage. This second parse
  // is also the sole source of the output compared next.
  EXPECT_EQ(fs.Parse({"-h"}).error().Text(), "flag: help requested");
  EXPECT_EQ(out.str(), "Usage:\n  -help\n    \tshow help\n");
}

TEST(FlagSetTest, OutputAndUsage) {
  // Silenced: nothing is written anywhere.
  FlagSet quiet("q");
  quiet.SetOutput(nullptr);
  // Silencing affects the stream alone; the error is still returned with its full text.
  EXPECT_EQ(quiet.Parse({"-x"}).error().Text(),
            "flag provided but not defined: -x");

  std::ostringstream out;
  FlagSet fs("prog");
  fs.SetOutput(&out);
  int calls = 0;
  fs.SetUsage([&] {
    ++calls;
    fs.Output() << "custom usage\n";
  });
  EXPECT_FALSE(fs.Parse({"-x"}).has_value());
  EXPECT_FALSE(fs.Parse({"-h"}).has_value());
  // Both an unknown flag and a help request call the printer once. The expected output has one
  // message line, because help adds none.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\ncustom usage\ncustom usage\n");
  // A null function leaves usage_ empty, which brings back the default printer. With no flags
  // defined, that prints just the heading.
  fs.SetUsage(nullptr);
  out.str("");
  fs.Usage();
  EXPECT_EQ(out.str(), "Usage of prog:\n");
}

// A list flag (Go's common custom Value), shown as [a b].
class ListValue : public FlagValue {
 public:
  // Public so that a test can fill in a default before defining the flag.
  std::vector<std::string> items;
  std::string String() const override {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) s += ' ';
      s += items[i];
    }
    return s + "]";
  }
  Status Set(std::string_view text) override {
    // Rejects the text before touching the list, so a failed Set leaves the items as they were.
    // Accepted text is appended, so repeating the flag collects values.
    if (text.empty()) return Unexpected("empty item");
    items.emplace_back(text);
    return Ok();
  }
  // Has to equal String() of an empty list, or usage would print a pointless "[]" default.
  std::string ZeroString() const override { return "[]"; }
};

TEST(FlagSetTest, PrintDefaultsLayout) {
  std::ostringstream out;
  FlagSet fs("test");
  fs.SetOutput(&out);
  fs.Bool("A", false, "for bootstrapping, allow 'any' type");
  fs.Bool("Alongflagname", false, "disable bounds checking");
  fs.Bool("C", true, "a boolean defaulting to true");
  // The back-quoted word replaces "string" after the flag, and the empty default is not shown.
  fs.String("D", "", "set relative `path` for local imports");
  // A string default of "0" is shown, and in quotes, because the zero value it is compared with is
  // the empty string.
  fs.String("E", "0", "issue 23543");
  fs.String("M", "", "a multiline\nhelp\nstring");
  fs.Int("N", 27, "a non-zero int");
  fs.Bool("O", true, "a flag\nmultiline help string");
  fs.Uint("U", 7, "a uint");
  ListValue list;
  // Filled before Var, since the default text "[a b]" is captured when the flag is defined.
  list.items = {"a", "b"};
  fs.Var(&list, "V", "a `list` of strings");
  fs.Int("Z", 0, "an int that defaults to zero");
  fs.Duration("d", 90 * kSecond, "delay");
  // A callback flag shows the generic word "value", while the boolean form below shows none and so
  // keeps its usage on the same line. Neither prints a default.
  fs.Func("f", "call", [](std::string_view) { return Ok(); });
  fs.BoolFunc("g", "bool func", [](std::string_view) { return Ok(); });
  fs.Duration("maxT", Duration(), "set `timeout` for dial");
  // A single back quote names nothing, so it stays in the text and the type name is used. The
  // quotes inside the default come out escaped.
  fs.String("q", "a \"b\"", "only one ` quote");
  // One letter but two bytes in UTF-8, which makes "  -é" five bytes long and moves its usage to
  // the next line.
  fs.Bool("\u00e9", false, "accented");
  fs.PrintDefaults();
  // Entries follow the byte order of the names: capitals, then small letters, then the accented
  // one. Continuation lines of a multi-line usage are indented like the first.
  EXPECT_EQ(out.str(),
            "  -A\tfor bootstrapping, allow 'any' type\n"
            "  -Alongflagname\n"
            "    \tdisable bounds checking\n"
            "  -C\ta boolean defaulting to true (default true)\n"
            "  -D path\n"
            "    \tset relative path for local imports\n"
            "  -E string\n"
            "    \tissue 23543 (default \"0\")\n"
            "  -M string\n"
            "    \ta multiline\n"
            "    \thelp\n"
            "    \tstring\n"
            "  -N int\n"
            "    \ta non-zero int (default 27)\n"
            "  -O\ta flag\n"
            "    \tmultiline help string (default true)\n"
            "  -U uint\n"
            "    \ta uint (default 7)\n"
            "  -V list\n"
            "    \ta list of strings (default [a b])\n"
            "  -Z int\n"
            "    \tan int that defaults to zero\n"
            "  -d duration\n"
            "    \tdelay (default 1m30s)\n"
            "  -f value\n"
            "    \tcall\n"
            "  -g\tbool func\n"
            "  -maxT timeout\n"
            "    \tset timeout for dial\n"
            "  -q string\n"
            "    \tonly one ` quote (default \"a \\\"b\\\"\")\n"
            "  -\u00e9\n"
            "    \taccented\n");
}

TEST(FlagSetTest, FuncAndCustomValues) {
  std::ostringstream out;
  FlagSet fs("test");
  fs.SetOutput(&out);
  std::vector<std::string> seen;
  fs.Func("f", "collect", [&](std::string_view v) -> Status {
    if (v == "bad") return Unexpected("not allowed");
    seen.emplace_back(v);
    return Ok();
  });
  fs.BoolFunc("g", "toggle", [&](std::string_view v) {
    seen.push_back("g=" + std::string(v));
    return Ok();
  });
  ListValue list;
  fs.Var(&list, "l", "items");
  // The bare "-g" must yield "true" without swallowing "-f=two". The callbacks run in command-line
  // order, which the contents of seen confirm.
  ASSERT_TRUE(
      fs.Parse({"-f", "one", "-g", "-f=two", "-g=false", "-l", "x", "-l=y"})
          .has_value());
  EXPECT_THAT(seen, ElementsAre("one", "g=true", "two", "g=false"));
  EXPECT_THAT(list.items, ElementsAre("x", "y"));

  // The callback's own text follows the prefix that the parser adds.
  EXPECT_EQ(fs.Parse({"-f", "bad"}).error().Text(),
            R"(invalid value "bad" for flag -f: not allowed)");
  // "-l=" carries an explicit empty value, so it reaches the list's Set and is not reported as a
  // missing argument.
  EXPECT_EQ(fs.Parse({"-l="}).error().Text(),
            R"(invalid value "" for flag -l: empty item)");
}

TEST(FlagSetTest, SetLookupVisit) {
  std::ostringstream out;
  Fixture f(out);
  EXPECT_EQ(f.fs.Lookup("missing"), nullptr);
  // Kept across the Set call below to show that the same Flag reflects the new value while
  // def_value stays "0".
  const Flag* n = f.fs.Lookup("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->name, "n");
  EXPECT_EQ(n->usage, "an int");
  EXPECT_EQ(n->def_value, "0");

  // 0x20 is 2*16 = 32, and String() prints it back in decimal.
  ASSERT_TRUE(f.fs.Set("n", "0x20").has_value());
  EXPECT_EQ(*f.n, 32);
  EXPECT_EQ(n->value->String(), "32");
  EXPECT_EQ(n->def_value, "0");
  EXPECT_EQ(f.fs.Set("zz", "1").error().Text(), "no such flag -zz");
  // Set returns the bare error, without the "invalid boolean value" prefix that Parse adds.
  EXPECT_EQ(f.fs.Set("b", "x").error().Text(), "parse error");

  // b is boolean, so "a" is not its value but the first plain word, where parsing stops.
  ASSERT_TRUE(f.fs.Parse({"-s", "v", "-b", "a", "b"}).has_value());
  std::vector<std::string> visited;
  f.fs.Visit([&](const Flag& fl) { visited.push_back(fl.name); });
  // n is there through the earlier Set call and the other two through Parse. The order is by name,
  // not the order in which they were set.
  EXPECT_THAT(visited, ElementsAre("b", "n", "s"));
  EXPECT_EQ(f.fs.NFlag(), 3u);
  std::vector<std::string> all;
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_THAT(all, ElementsAre("b", "d", "n", "s", "u"));
  EXPECT_EQ(f.fs.NArg(), 2u);
  EXPECT_EQ(f.fs.Arg(1), "b");
  // An index past the end gives an empty string and not an error.
  EXPECT_EQ(f.fs.Arg(2), "");
}

TEST(FlagSetTest, VarStoresIntoCallerVariables) {
  std::ostringstream out;
  FlagSet fs("test");
  fs.SetOutput(&out);
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  Duration d;
  // The defaults differ from the initial values of the variables, so the first checks can pass
  // only if defining a flag writes its default.
  fs.BoolVar(&b, "b", true, "");
  fs.StringVar(&s, "s", "def", "");
  fs.IntVar(&n, "n", -3, "");
  fs.UintVar(&u, "u", 3, "");
  fs.DurationVar(&d, "d", kSecond, "");
  // Defining stores the default.
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "def");
  EXPECT_EQ(n, -3);
  EXPECT_EQ(u, 3u);
  EXPECT_EQ(d, kSecond);
  // Underscores may separate digits, so "1_0" is 10, and "0o10" is octal for 8.
  ASSERT_TRUE(
      fs.Parse({"-b=false", "-s", "x", "-n", "1_0", "-u", "0o10", "-d", "2h"})
          .has_value());
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 10);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(d, 2 * kHour);
}

TEST(FlagSetDeathTest, BadDefinitionsAbort) {
  // In this style the child process re-runs the test binary from the start and does not continue
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The output is silenced, yet the pattern is matched against stderr, so this also proves that
  // the message is repeated there. The set's name leads the text because it is not empty.
  EXPECT_DEATH(
      {
        FlagSet fs("prog");
        fs.SetOutput(nullptr);
        fs.Bool("v", false, "");
        fs.Int("v", 0, "");
      },
      "prog flag redefined: v");
  // The name is given with its dash, which the definition must refuse rather than strip.
  EXPECT_DEATH(
      {
        FlagSet fs("");
        fs.SetOutput(nullptr);
        fs.Bool("-v", false, "");
      },
      "flag \"-v\" begins with -");
  EXPECT_DEATH(
      {
        FlagSet fs("");
        fs.SetOutput(nullptr);
        fs.Bool("a=b", false, "");
      },
      "flag \"a=b\" contains =");
}

TEST(FlagSetDeathTest, ExitOnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr content, so the exit status alone is tested. Parse does
  // not return here, hence the discarded result.
  EXPECT_EXIT(
      {
        FlagSet fs("prog", ErrorHandling::kExitOnError);
        fs.SetOutput(nullptr);
        (void)fs.Parse({"-x"});
      },
      ::testing::ExitedWithCode(2), "");
  // The same policy with a help request must end with status 0, as asking for help is not a
  // failure.
  EXPECT_EXIT(
      {
        FlagSet fs("prog", ErrorHandling::kExitOnError);
        fs.SetOutput(nullptr);
        (void)fs.Parse({"-help"});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvara::base
