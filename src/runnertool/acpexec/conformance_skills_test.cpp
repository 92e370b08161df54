/*
 * Tests the skill listing check from its pure parts up to the listers. The folder walk, the
 * comparison and the parsers run on temporary folders and literal text, and ConformanceReadUntil
 * runs on small system commands. The ListerTest fixture puts scripts in place of the agent
 * programs and calls the real listers on them, so arguments, requests and error texts are checked
 * without the agents themselves. ConformanceRunner's own methods are not exercised here.
 */
#include "runnertool/acpexec/conformance_skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "agentprograms/program_catalog.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"
#include "platform/test_util.h"
#include "runnertool/acpexec/conformance.h"

namespace kelvara::acpexec {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// Creates the parent folders as needed. A failed ASSERT returns from this helper only, so the
// calling test is marked failed but goes on.
void Write(const std::string& path, std::string_view data = "x") {
  ASSERT_TRUE(FS().MkdirAll(base::filepath::Dir(path), 0755));
  ASSERT_TRUE(FS().WriteFile(path, data, 0644));
}

// Of folder `a`, "templates" and "inner" count: the depth does not matter, only the base name is
// kept, and any ending after "SKILL." will do. The top SKILL.md, the lower-case skill.md and the
// README do not count.
TEST(NestedSkillNamesTest, FoldersBelowASkillThatHoldASkillFile) {
  platform::TempFolder dir;
  const std::string a = dir.path() + "/kelvara";
  const std::string b = dir.path() + "/kelvara-sandbox";
  Write(a + "/SKILL.md");
  Write(a + "/templates/SKILL.md");
  Write(a + "/deep/er/inner/SKILL.txt");
  Write(a + "/lower/skill.md");
  Write(a + "/notes/README.md");
  Write(b + "/SKILL.md");
  Write(b + "/templates/SKILL.md");
  // The name has the right prefix but belongs to a folder, so it must be walked and not counted.
  ASSERT_TRUE(FS().Mkdir(b + "/SKILL.folder", 0755));
  // The trailing slash checks that the top folder is still recognised after cleaning; otherwise
  // "kelvara" would appear among the names.
  auto names = NestedSkillNames({a + "/", b});
  ASSERT_TRUE(names) << names.error().Text();
  std::vector<std::string> sorted = *names;
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre("inner", "templates", "templates")) << "duplicates kept, folders skipped";

  auto missing = NestedSkillNames({dir.path() + "/absent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read the sandbox skill " + dir.path() + "/absent: "))
      << missing.error().Text();
}

// The first listing passes although it holds "own", since skills beyond the sandbox's are
// accepted.
TEST(CheckSkillListingTest, EverySandboxSkillAndNoNestedOne) {
  const std::vector<std::string> all = {"own", "kelvara", "kelvara-automation", "kelvara-factory", "kelvara-sandbox"};
  EXPECT_TRUE(CheckSkillListing("codex-cli", all, {"templates"}));
  struct Case {
    std::vector<std::string> listed;
    std::string want;
  };
  // The first two cases stop at a missing skill, and the empty listing shows that "kelvara" is
  // looked for first. The third holds all sandbox skills, so it gets as far as the check for
  // nested names.
  const Case cases[] = {
      {{"kelvara", "kelvara-factory", "kelvara-sandbox"},
       R"(codex-cli does not read the sandbox's kelvara-automation skill; it lists ["kelvara" "kelvara-factory" "kelvara-sandbox"])"},
      {{},
       R"(codex-cli does not read the sandbox's kelvara skill; it lists [])"},
      {{"kelvara", "kelvara-automation", "templates", "kelvara-factory", "kelvara-sandbox"},
       "codex-cli lists templates, a skill kept inside a sandbox skill's folder, as a skill of its own; it lists "
       R"(["kelvara" "kelvara-automation" "templates" "kelvara-factory" "kelvara-sandbox"])"},
  };
  for (const Case& c : cases) {
    auto st = CheckSkillListing("codex-cli", c.listed, {"templates"});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(SkillParsersTest, ReadTheAgentsListings) {
  EXPECT_FALSE(ClaudeCodeInitSkills("not json"));
  EXPECT_FALSE(ClaudeCodeInitSkills(R"({"type":"system","subtype":"hook"})"));
  // Both fields must match: this line has the right subtype and a skill list, but the wrong type.
  EXPECT_FALSE(ClaudeCodeInitSkills(R"({"type":"assistant","subtype":"init","skills":["a"]})"));
  auto claude = ClaudeCodeInitSkills(R"({"type":"system","subtype":"init","session_id":"s","skills":["a","kelvara"]})");
  ASSERT_TRUE(claude);
  EXPECT_THAT(*claude, ElementsAre("a", "kelvara"));

  // Id 0 answers initialize and a notification has no id, so both must leave the reader waiting.
  EXPECT_FALSE(CodexSkillsListNames(R"({"id":0,"result":{}})"));
  EXPECT_FALSE(CodexSkillsListNames(R"({"method":"note"})"));
  EXPECT_FALSE(CodexSkillsListNames("{"));
  // Two entries are joined into one list, the skill that is not enabled is left out, and the
  // undeclared key `cwd` does no harm.
  auto codex = CodexSkillsListNames(
      R"({"id":1,"result":{"data":[{"cwd":"/w","skills":[{"name":"a"},{"name":"off","enabled":false}]},)"
      R"({"skills":[{"name":"kelvara","enabled":true}]}]}})");
  ASSERT_TRUE(codex && *codex);
  EXPECT_THAT(**codex, ElementsAre("a", "kelvara"));
  auto refused = CodexSkillsListNames(R"({"id":1,"error":{"code":-32601,"message":"no such method"}})");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().Text(), "skills/list: no such method");
  // The right id with a malformed body is a failure and not none, so the reader does not wait on
  // for another answer.
  auto bad = CodexSkillsListNames(R"({"id":1,"result":{"data":"x"}})");
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().Text().starts_with("read skills/list: ")) << bad->error().Text();

  auto copilot = CopilotSkillListNames(R"([{"name":"kelvara"},{"name":"disabled","enabled":false},{"name":"x"}])");
  ASSERT_TRUE(copilot);
  EXPECT_THAT(*copilot, ElementsAre("kelvara", "x"));
  // An object is refused here, because the Copilot listing is a bare array.
  EXPECT_FALSE(CopilotSkillListNames(R"({"skills":[]})"));
  // A sandbox skill that is listed but not enabled is dropped, so CheckSkillListing would report
  // it as missing.
  auto grok = GrokInspectSkillNames(R"({"version":"1","skills":[{"name":"kelvara","enabled":false},{"name":"y"}]})");
  ASSERT_TRUE(grok);
  EXPECT_THAT(*grok, ElementsAre("y"));
}

// The quotes in the folder name show that the path is escaped, and the expected text pins the
// newline after the third request.
TEST(SkillParsersTest, CodexRequestLines) {
  EXPECT_EQ(CodexSkillsRequests("/w \"q\"", "abc"),
            R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"kelvara-runtime-conformance",)"
            R"("title":"kelvara Runtime Conformance","version":"abc"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":1,"method":"skills/list","params":{"cwds":["/w \"q\""]}})"
            "\n");
}

TEST(ConformanceReadUntilTest, StopsAtTheAwaitedLine) {
  platform::TempFolder dir;
  const base::Context bg = base::Context::Background();
  std::vector<std::string> seen;
  // Builds a matcher that copies each line, since the view is valid only during the call, and
  // accepts `want`. `want` is captured by value because the matcher outlives this call.
  auto record = [&seen](std::string want) {
    return [&seen, want](std::string_view line) {
      seen.emplace_back(line);
      return line == want;
    };
  };
  // The child would run for a minute: the match ends its tree.
  auto matched = ConformanceReadUntil(bg, "/bin/sh", {"-c", "printf 'a\\r\\nb\\n'; exec sleep 60"}, dir.path(),
                                      {"PATH=/usr/bin:/bin"}, std::nullopt, record("b"));
  ASSERT_TRUE(matched) << matched.error().Text();
  EXPECT_TRUE(*matched);
  // The carriage return is gone from "a", and both lines arrived in order.
  EXPECT_THAT(seen, ElementsAre("a", "b"));

  seen.clear();
  // The program ends by itself without the awaited line, which gives false and not an error. "two"
  // goes to the error output and must not be seen.
  auto none = ConformanceReadUntil(bg, "/bin/sh", {"-c", "echo one; echo two >&2"}, dir.path(), {}, std::nullopt,
                                   record("b"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_THAT(seen, ElementsAre("one"));

  seen.clear();
  // cat repeats its input, so seeing "y" proves that the input was written. It would go on waiting
  // for more, as its input stays open, until the match ends it.
  auto echoed = ConformanceReadUntil(bg, "/bin/cat", {}, dir.path(), {}, std::string("x\ny\n"), record("y"));
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_TRUE(*echoed);

  // The caller's 200 ms run out long before the reader's own 45 s. The message names only the base
  // name of the program.
  auto [short_ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(200));
  auto silent = ConformanceReadUntil(short_ctx, "/bin/sleep", {"30"}, dir.path(), {}, std::nullopt, record("b"));
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "no answer from sleep: context deadline exceeded");
}


// Listers over fake installations of the pinned programs: each entry point
// is replaced by a small script.
class ListerTest : public ::testing::Test {
 protected:
  // Some of the fakes are node scripts, so the whole fixture is skipped without node. The
  // installer's search path holds just node's folder. After a skip `installer_` stays null, but
  // the test bodies do not run.
  void SetUp() override {
    auto node = platform::LookPath("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    installer_ = agentprograms::NewInstaller(dir_.path() + "/programs", {"PATH=" + base::filepath::Dir(*node)},
                                             logging::Logger());
  }
  // Writes `body` at the path where the installation expects its entry point. A second fake of the
  // same program replaces the first. The default mode is not executable, which is enough for
  // codex-cli, whose plain JavaScript body is started through node; bodies with a "#!" line need
  // 0755. `program` must be in the catalog, since the lookup is dereferenced.
  agentprograms::Installation Fake(std::string_view program, const std::string& body, uint32_t mode = 0644) {
    agentprograms::Installation in;
    in.program = *agentprograms::Find(program);
    in.dir = dir_.path() + "/" + std::string(program);
    Write(in.Entrypoint(), body);
    EXPECT_TRUE(FS().Chmod(in.Entrypoint(), mode));
    return in;
  }
  // The work folder is the fixture's own folder, which CodexAppServerAnswer expects to get back.
  base::Result<std::vector<std::string>> List(const SkillLister& lister, const agentprograms::Installation& in) {
    return lister(base::Context::Background(), *installer_, {"PATH=/usr/bin:/bin"}, dir_.path(), in, "sha1");
  }

  // Declared before the installer, so the folder is removed only after the installer is destroyed.
  platform::TempFolder dir_;
  std::unique_ptr<agentprograms::Installer> installer_;
};

TEST_F(ListerTest, ClaudeInitLine) {
  // The pinned Claude Code is a native binary: the fake is a script.
  const std::string shebang = "#!" + *platform::LookPath("node") + "\n";
  // The first two lines must be passed over, one for not being JSON and one for its subtype. The
  // timer keeps the script alive for a minute, so the test ends soon only if the match stops it.
  auto in = Fake("claude-code-cli",
                 shebang + "console.log('not json');console.log(JSON.stringify({type:'system',subtype:'hook'}));"
                 "console.log(JSON.stringify({type:'system',subtype:'init',skills:['kelvara','own'],argv:process.argv}));"
                 "setTimeout(()=>{},60000);",
                 0755);
  auto names = List(ClaudeCodeSkills, in);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, ElementsAre("kelvara", "own"));
  // Prints a JSON object without a type and exits, so the output ends without a match.
  auto quiet = Fake("claude-code-cli", shebang + "console.log('{}');", 0755);
  auto none = List(ClaudeCodeSkills, quiet);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "claude-code-cli printed no init message");
}

TEST_F(ListerTest, CodexAppServerAnswer) {
  // A small app server that answers by method name. The reply put in for %s is a JavaScript
  // expression evaluated inside the handler, so it can use the request `m`.
  const std::string server =
      "require('readline').createInterface({input:process.stdin}).on('line',(l)=>{const m=JSON.parse(l);"
      "if(m.method==='initialize')console.log(JSON.stringify({id:0,result:{}}));"
      "if(m.method==='skills/list')console.log(JSON.stringify(%s));});";
  auto answer = [&](const std::string& reply) {
    std::string body = server;
    body.replace(body.find("%s"), 2, reply);
    return List(CodexSkills, Fake("codex-cli", body));
  };
  // The fake returns the requested folder as a skill name, which proves that the work folder
  // travels through the request and back.
  auto names = answer("{id:1,result:{data:[{skills:[{name:m.params.cwds[0]},{name:'off',enabled:false}]}]}}");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, ElementsAre(dir_.path()));
  auto refused = answer("{id:1,error:{code:-1,message:'unknown method'}}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "skills/list: unknown method");
  // Reads its input without answering and exits after 100 ms, so the lister meets the end of the
  // output and not its time limit.
  auto silent = List(CodexSkills, Fake("codex-cli", "process.stdin.on('end',()=>{});process.stdin.resume();"
                                                    "setTimeout(()=>process.exit(0),100);"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "codex app-server answered no skills/list");
}

TEST_F(ListerTest, CopilotAndGrokOutputs) {
  // The fakes exit with 9 unless they get exactly the expected arguments, so a changed command
  // line shows up as a failed run.
  auto copilot = List(CopilotCLISkills, Fake("github-copilot-cli",
                                             "#!/bin/sh\n[ \"$*\" = 'skill list --json' ] || exit 9\n"
                                             "echo '[{\"name\":\"kelvara\"},{\"name\":\"x\",\"enabled\":false}]'\n",
                                             0755));
  ASSERT_TRUE(copilot) << copilot.error().Text();
  EXPECT_THAT(*copilot, ElementsAre("kelvara"));
  auto grok = List(GrokBuildSkills, Fake("grok-build",
                                         "#!/bin/sh\n[ \"$*\" = 'inspect --json' ] || exit 9\n"
                                         "echo '{\"skills\":[{\"name\":\"kelvara\",\"enabled\":true}]}'\n",
                                         0755));
  ASSERT_TRUE(grok) << grok.error().Text();
  EXPECT_THAT(*grok, ElementsAre("kelvara"));
  // A failing command gives the "run" error with its exit status; the next fake exits normally but
  // prints no JSON, which gives the "read" error.
  auto failed = List(GrokBuildSkills, Fake("grok-build", "#!/bin/sh\nexit 3\n", 0755));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "run grok-build inspect: exit status 3");
  auto garbled = List(CopilotCLISkills, Fake("github-copilot-cli", "#!/bin/sh\necho nope\n", 0755));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Text().starts_with("read github-copilot-cli skill list: ")) << garbled.error().Text();
}

}  // namespace
}  // namespace kelvara::acpexec
