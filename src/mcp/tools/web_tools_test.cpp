/*
 * Tests the web tools at two levels. WebToolsTest cases run the real handlers and providers over
 * HTTP against a Node script that is started once for the suite and echoes request details back,
 * so that what was sent can be checked in the answer. The other suites call the content, HTML and
 * search helpers directly and need no server. A failed call shows up as text starting with "error:
 * ", and many expectations spell out whole outputs, so a change of wording in the tools has to be
 * repeated here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/sync.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/html.h"
#include "mcp/tools/test_workspace.h"
#include "mcp/tools/web_content.h"
#include "mcp/tools/web_search.h"
#include "processrun/command.h"

namespace kelvara::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// testdata/web_peer.js on a loopback port, for the whole suite.
class WebPeer {
 public:
  // Starts the script and blocks until it has printed its first line, which is the port it listens
  // on. The script's path is relative, so the tests depend on the working directory.
  WebPeer() : cmd_("node", {"testdata/web_peer.js"}) {
    // Output may come in pieces, so chunks are collected and the constructor waits for a newline,
    // not for the first chunk. The mutex guards out_ between this callback and the constructor.
    cmd_.stdout_stream = processrun::CommandStream::Writer([this](std::string_view chunk) {
      base::MutexLock lock(mu_);
      out_.append(chunk);
      cv_.SignalAll();
      return base::Ok();
    });
    auto started = cmd_.Start();
    // A fatal ASSERT cannot be used in a constructor, hence EXPECT with a return. base_ then stays
    // empty, URL yields bare paths, and fetches fail at the scheme check.
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return out_.find('\n') != std::string::npos; });
    base_ = "http://127.0.0.1:" + out_.substr(0, out_.find('\n'));
  }
  // Kill must precede Wait, which would otherwise wait for a server that keeps running. Both
  // happen here because the output callback uses mu_, cv_ and out_, which are declared after cmd_
  // and so are destroyed before it.
  ~WebPeer() {
    (void)cmd_.Kill();
    (void)cmd_.Wait();
  }
  std::string URL(std::string_view path) const { return base_ + std::string(path); }

 private:
  processrun::Command cmd_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string out_ KV_GUARDED_BY(mu_);
  // Set in the constructor and not changed afterwards, which is why URL reads it without the lock.
  std::string base_;
};

// The peer is static, so that one Node process serves all the cases; they must not depend on what
// an earlier case requested.
class WebToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new WebPeer(); }
  static void TearDownTestSuite() { delete peer_; }
  static WebPeer* peer_;
};
WebPeer* WebToolsTest::peer_ = nullptr;

// The url goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string Fetch(const std::string& url, std::string extra = "") {
  return Call(FetchURLHandler(), R"({"url":")" + url + "\"" + extra + "}");
}

TEST_F(WebToolsTest, FetchesPagesByType) {
  std::string page = Fetch(peer_->URL("/page.html"));
  EXPECT_TRUE(page.starts_with("<external-content source=\"" + peer_->URL("/page.html") +
                               "\" type=\"fetched_page\">\n"))
      << page;
  EXPECT_TRUE(page.ends_with("\n</external-content>"));
  EXPECT_THAT(page, HasSubstr("# Hello"));
  EXPECT_THAT(page, HasSubstr("Some **bold** text [link](https://example.com/x)."));
  EXPECT_THAT(page, HasSubstr("- one\n- two"));
  // These absences prove something only as long as the peer's page contains the three words, so
  // keep them there when editing it.
  EXPECT_THAT(page, Not(HasSubstr("alert")));
  EXPECT_THAT(page, Not(HasSubstr("steal")));
  EXPECT_THAT(page, Not(HasSubstr("evil")));

  // The "<b>" inside the JSON must come through neither stripped nor escaped.
  EXPECT_EQ(Fetch(peer_->URL("/data.json")),
            "<external-content source=\"" + peer_->URL("/data.json") +
                "\" type=\"fetched_page\">\n{\"a\":\"<b>\"}\n</external-content>");
  EXPECT_THAT(Fetch(peer_->URL("/doc")), HasSubstr("untyped _page_"));
  // Redirects are followed; the source stays the address asked for.
  EXPECT_THAT(Fetch(peer_->URL("/moved")),
              HasSubstr("source=\"" + peer_->URL("/moved") + "\" type=\"fetched_page\">\n{\"a\""));
}

TEST_F(WebToolsTest, FetchFailures) {
  EXPECT_EQ(Fetch(peer_->URL("/missing")), "error: HTTP 404: 404 Not Found");
  EXPECT_EQ(Fetch("ftp://example.com/x"), "error: URL must start with http:// or https://");
  // The scheme test compares letter case, so the upper-case form gets the same refusal as ftp.
  EXPECT_EQ(Fetch("HTTP://example.com/x"), "error: URL must start with http:// or https://");
  // Relies on nothing listening on port 1, so that the connection itself fails.
  EXPECT_THAT(Fetch("http://127.0.0.1:1/x"), ::testing::StartsWith("error: fetch failed: "));
  // Has a valid prefix and so passes the scheme test; the space in the host makes ParseURL fail.
  EXPECT_THAT(Fetch("http://a b/x"), ::testing::StartsWith("error: failed to create request: "));
  // Lenient decoding forgives unknown and absent keys, but not a number where a string belongs.
  EXPECT_THAT(Call(FetchURLHandler(), R"({"url":7})"), ::testing::StartsWith("error: invalid input: "));
}

TEST_F(WebToolsTest, FetchSendsItsHeadersAndCutsLongText) {
  std::string headers = Fetch(peer_->URL("/headers"));
  EXPECT_THAT(headers, HasSubstr(R"("accept":"text/markdown;q=1.0, text/html;q=0.9, text/plain;q=0.8, */*;q=0.1")"));
  EXPECT_THAT(headers, HasSubstr(R"("user-agent":"Kelvara/1.0 (compatible; AI assistant; +)"));
  EXPECT_THAT(headers, HasSubstr(R"("accept-language":"en-US,en;q=0.9")"));

  std::string big = Fetch(peer_->URL("/big.txt"));
  // The newline after "]" comes from the envelope, which puts one before its closing tag.
  EXPECT_THAT(big, HasSubstr(std::string(99, 'x') + "\n\n[Content truncated \xe2\x80\x94 showing first 100KB]\n"));
  // Pins the exact cut. The note starts after the opening tag with the URL filled in, 102399 bytes
  // of text and the two newlines that precede the note. The URL needs no escaping, so it adds
  // exactly its own length.
  EXPECT_EQ(big.find("[Content"), std::string("<external-content source=\"\" type=\"fetched_page\">\n").size() +
                                      peer_->URL("/big.txt").size() + 102399 + 2);
}

TEST(WebContentTest, Limits) {
  // Each limit has a value below 1 that gives the default and one above the ceiling that is
  // lowered; 45 shows that a value in range is kept.
  EXPECT_EQ(FetchTimeout(0).count(), 30);
  EXPECT_EQ(FetchTimeout(500).count(), 120);
  EXPECT_EQ(FetchTimeout(45).count(), 45);
  EXPECT_EQ(FetchSizeLimit(0), 102400);
  EXPECT_EQ(FetchSizeLimit(10000000), 5242880);
  EXPECT_EQ(SearchResultCount(0), 8);
  EXPECT_EQ(SearchResultCount(50), 20);
}

TEST(WebContentTest, TruncateContent) {
  std::string lines;
  while (lines.size() < 300000) lines += std::string(99, 'x') + "\n";
  // Lines of 100 bytes reach 300000 exactly, so this changes nothing now but keeps the size fixed
  // should the line length change.
  lines.resize(300000);
  std::string cut = TruncateContent(lines, 0);
  // A limit of 0 means 102400. Newlines sit at 99, 199 and so on up to 102399, which is above half
  // the limit, so the text ends there without its newline.
  EXPECT_EQ(cut, lines.substr(0, 102399) + "\n\n[Content truncated \xe2\x80\x94 showing first 100KB]");
  std::string flat(300000, 'y');
  // Without a newline the cut falls at the limit itself.
  EXPECT_EQ(TruncateContent(flat, 102400),
            flat.substr(0, 102400) + "\n\n[Content truncated \xe2\x80\x94 showing first 100KB]");
  // A newline in the first half does not count.
  EXPECT_EQ(TruncateContent("ab\ncdefghij", 6), "ab\ncde\n\n[Content truncated \xe2\x80\x94 showing first 0KB]");
  // A text within the limit comes back without the note.
  EXPECT_EQ(TruncateContent("short", 10), "short");
}

TEST(WebContentTest, ProcessContentByType) {
  // Has no html root tag or doctype, so it is converted when the type says HTML and left alone
  // when the type is missing or names plain text or JSON. The last case below shows that a
  // lower-case doctype alone does not trigger conversion.
  const std::string html = "<p>a <b>b</b></p>";
  struct Case {
    std::string body, type, want;
  } cases[] = {
      {"# md <b>", "text/markdown; charset=utf-8", "# md <b>"},
      {"# md <b>", "TEXT/X-MARKDOWN", "# md <b>"},
      {html, "text/html", "a **b**"},
      {html, "application/xhtml+xml", "a **b**"},
      {html, "text/plain", html},
      {html, "application/json", html},
      {html, "", html},
      {"<html><body><i>x</i></body></html>", "application/octet-stream", "_x_"},
      {"<HTML><i>x</i></HTML>", "", "_x_"},
      {"<!doctype html><i>x</i>", "", "<!doctype html><i>x</i>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessContent(c.body, c.type), c.want) << c.type << " " << c.body;
}

// Quotes in the source are escaped with backslashes, so they cannot end the attribute early.
TEST(WebContentTest, WrapExternalContentQuotes) {
  EXPECT_EQ(WrapExternalContent("x", "http://a/\"q\"", "k"),
            "<external-content source=\"http://a/\\\"q\\\"\" type=\"k\">\nx\n</external-content>");
}

// The cases separate two kinds of removal. Script, style and iframe elements go together with
// their content, while unknown and form elements lose their tags but keep their text. A
// javascript: link keeps its tag and loses the address; a normal link loses target and gains
// rel="nofollow".
TEST(HTMLTest, SanitizerKeepsMarkupAndDropsActiveContent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<p onclick=\"x()\">hi <script>bad()</script><b>there</b></p>",
       "<p>hi <b>there</b></p>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"/rel?a=1&b=2\" target=\"_blank\">x</a>",
       "<a href=\"/rel?a=1&amp;b=2\" rel=\"nofollow\">x</a>"},
      {"<img src=\"https://i/x.png\" alt=\"A\" onerror=\"x\">", "<img src=\"https://i/x.png\" alt=\"A\">"},
      {"<iframe src=\"https://evil\">inside</iframe><style>p{}</style>ok", "ok"},
      {"<custom>kept text</custom><form><input value=\"v\">f</form>", "kept textf"},
      {"<article><section><h2>T</h2></section></article>",
       "<article><section><h2>T</h2></section></article>"},
      {"a &lt; b <!-- note -->", "a &lt; b "},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHTML(c.in), c.want) << c.in;
}

// Checks whole outputs, since spacing carries meaning in Markdown. A list starting at 3 goes on
// with 4, and its nested list is indented by three spaces, the width of "4. ". A literal "*" is
// escaped in running text, whereas the underscore inside code is not, and a pipe in a table cell
// is escaped so that it does not start a new column.
TEST(HTMLTest, MarkdownOfCommonMarkup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<h2>Title</h2><p>Para one.</p><p>Two</p>", "## Title\n\nPara one.\n\nTwo"},
      {"<ol start=\"3\"><li>a</li><li>b<ul><li>c</li></ul></li></ol>", "3. a\n4. b\n   - c"},
      {"<pre><code>x = 1\n  y = 2\n</code></pre>", "```\nx = 1\n  y = 2\n```"},
      {"<p>use <code>a_b</code> and 2*3</p>", "use `a_b` and 2\\*3"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"<table><tr><th>h1</th><th>h2</th></tr><tr><td>a|b</td><td>c</td></tr></table>",
       "| h1 | h2 |\n| --- | --- |\n| a\\|b | c |"},
      {"<p>line<br>break</p><hr>", "line  \nbreak\n\n* * *"},
      {"<img src=\"/i.png\" alt=\"pic\" title=\"t\">", "![pic](/i.png \"t\")"},
  };
  for (const Case& c : cases) {
    auto md = HTMLToMarkdown(c.in);
    // Fatal, because the next line dereferences md.
    ASSERT_TRUE(md);
    EXPECT_EQ(*md, c.want) << c.in;
  }
}

TEST_F(WebToolsTest, BraveSearch) {
  BraveSearchProvider good("good", peer_->URL("/res/v1/web/search"));
  // Called without the handler, so the count of 20 checked below comes from the provider's own
  // bound on 50.
  auto results = good.Search(base::Context::Background(), "a b&c", {.max_results = 50});
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].title, "First");
  // The peer writes the request into the first snippet. The query arriving as "a b&c" shows that
  // it was escaped, and enc=gzip shows that the client asked for compression by itself.
  EXPECT_EQ((*results)[0].snippet, "count=20 q=a b&c accept=application/json enc=gzip");

  auto handler = WebSearchHandler(std::make_shared<BraveSearchProvider>("good", peer_->URL("/res/v1/web/search")));
  // Without num_results the count sent is 8. The second hit has no snippet, so its title is
  // followed directly by the blank line.
  EXPECT_EQ(Call(handler, R"({"query":"go"})"),
            "<external-content source=\"web_search:brave\" type=\"search_results\">\n"
            "## Web Search Results for \"go\"\n\n"
            "1. **[First](https://a.example/1)**\n   count=8 q=go accept=application/json enc=gzip\n\n"
            "2. **[Second](https://a.example/2)**\n\n"
            "\n</external-content>");

  auto bad = WebSearchHandler(std::make_shared<BraveSearchProvider>("bad", peer_->URL("/res/v1/web/search")));
  std::string failed = Call(bad, R"({"query":"go"})");
  // The quoted body is cut at 1024 bytes: "denied:" takes 7 of them and leaves 1017 for the
  // filler.
  EXPECT_EQ(failed, "error: search failed (brave): brave returned HTTP 401: denied:" + std::string(1017, 'e'));
  // The message is not the 401 of this provider, which shows that an empty query is refused before
  // a request is sent.
  EXPECT_EQ(Call(bad, R"({"query":""})"), "error: query is required");
}

TEST_F(WebToolsTest, ExaSearch) {
  auto handler = WebSearchHandler(std::make_shared<ExaSearchProvider>(peer_->URL("/mcp")));
  std::string ok = Call(handler, R"({"query":"go","num_results":3})");
  EXPECT_THAT(ok, HasSubstr("source=\"web_search:exa\" type=\"search_results\""));
  // The peer returns the request it got as the answer text, so this checks the JSON sent,
  // including its field order. The echo has to stay within 500 bytes, or the snippet limit would
  // cut off its end.
  EXPECT_THAT(ok, HasSubstr("1. **[Exa Search: go](exa:search)**\n   request="
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa",)"
                            R"("arguments":{"query":"go","numResults":3,"livecrawl":"fallback","type":"auto",)"
                            R"("contextMaxCharacters":10000}}} accept=application/json, text/event-stream)"));
  // Reads "exa error" and not "exa returned HTTP", so the failure came inside an answer with
  // status 200.
  EXPECT_EQ(Call(handler, R"({"query":"fail"})"), "error: search failed (exa): exa error -32000: quota");
  // An answer without text is a successful call with a message, not an error.
  EXPECT_EQ(Call(handler, R"({"query":"empty"})"),
            "<external-content source=\"web_search:exa\" type=\"search_results\">\n"
            "No search results found for: empty\n</external-content>");
}

// Covers both forms of answer, for text and for errors. The first case takes one of two items, the
// second passes over an event with empty content to reach a later one, and the last shows that an
// undecodable body gives empty text.
TEST(WebSearchTest, ParseExaAnswers) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"A\"},{\"text\":\"B\"}]}}\n", "A"},
      {"data: {\"result\":{\"content\":[]}}\ndata: {\"result\":{\"content\":[{\"text\":\"late\"}]}}\n", "late"},
      {R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"plain"}]}})", "plain"},
      {"data: {\"error\":{\"code\":5,\"message\":\"m\"}}\n", "error: exa error 5: m"},
      {R"({"error":{"code":-1,"message":"whole"}})", "error: exa error -1: whole"},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseExaSSEResponse(c.body);
    // Errors are folded into the same string as texts, so that one expected value per case covers
    // both outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << c.body;
  }
}

TEST(WebSearchTest, FormatSearchResults) {
  EXPECT_EQ(FormatSearchResults("q", {}), "No search results found for: q");
  // One byte over the limit, the shortest snippet that gets cut.
  std::string snippet(501, 's');
  EXPECT_EQ(FormatSearchResults("say \"hi\"", {{"T", "U", snippet}}),
            "## Web Search Results for \"say \\\"hi\\\"\"\n\n1. **[T](U)**\n   " +
                std::string(500, 's') + "...\n\n");
}

TEST(WebSearchTest, ProviderChoice) {
  struct Case {
    // nullopt leaves the variable out of the environment, while an empty string sets it to
    // nothing; for the key both must lead to Exa.
    std::optional<std::string> provider, key;
    std::string want;
  } cases[] = {
      {"BRAVE", "k", "brave"}, {"brave", "k", "brave"}, {"brave", "", "exa"},
      {"brave", std::nullopt, "exa"}, {std::nullopt, "k", "exa"}, {"bing", "k", "exa"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries;
    if (c.provider) entries.push_back("KELVARA_SEARCH_PROVIDER=" + *c.provider);
    if (c.key) entries.push_back("KELVARA_BRAVE_API_KEY=" + *c.key);
    // Built from the listed entries, so the variables of the process running the test do not
    // affect the choice.
    platform::Environment env(entries);
    EXPECT_EQ(ResolveSearchProvider(env)->Name(), c.want);
  }
}

}  // namespace
}  // namespace kelvara::tools

namespace kelvara::tools {
namespace {

// A hostile page nests elements far deeper than any real one.
TEST(HTMLTest, DeepNestingIsSafe) {
  std::string deep;
  // Deep but affordable: markup kept down to a depth, text always.
  for (int i = 0; i < 1000; ++i) deep += "<div><span>";
  deep += "core";
  // Checks the outermost four levels alone, so the depth at which markup is given up can change
  // without breaking this test.
  EXPECT_THAT(SanitizeHTML(deep), HasSubstr("<div><span><div><span>"));
  EXPECT_THAT(SanitizeHTML(deep), HasSubstr("core"));
  // The div and span elements add nothing to the Markdown, so the text is all that is left.
  EXPECT_EQ(ProcessContent(deep, "text/html"), "core");
  // Beyond the parser's budget the page is read as text.
  std::string hostile;
  for (int i = 0; i < 1000000; ++i) hostile += "<div>";
  // The entity and the script after the open tags show how the text fallback treats each.
  hostile += "<script>x()</script>a &amp; b";
  std::string sanitized = SanitizeHTML(hostile);
  // Read as text, "&amp;" is not decoded, so its ampersand is escaped once more. The script's
  // content is gone even on this path.
  EXPECT_TRUE(sanitized.ends_with(" a &amp;amp; b")) << sanitized.substr(sanitized.size() - 20);
  EXPECT_THAT(sanitized, Not(HasSubstr("x()")));
  // Conversion undoes one level of escaping, which leaves the entity as the page spelled it.
  EXPECT_EQ(ProcessContent(hostile, "text/html"), "a &amp; b");
}

}  // namespace
}  // namespace kelvara::tools
