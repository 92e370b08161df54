/*
 * Exercises the registry, the root preparation, the folder naming and the error normalisation
 * against real temporary folders. The registry tests look at both the error and the held count,
 * since a refused Hold must also leave its key free. The error tests compare reasons through
 * Reason and then look into the cause chain, so that both the label and the original failure are
 * covered.
 */
#include "providers/credentialprojection/agent_homes.h"

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "platform/test_util.h"
#include "platform/working_dir.h"

namespace kelvara::credentialprojection {
namespace {

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

// An empty result means that no NativeStateError is in the chain, which the normalisation table
// uses for errors that must pass unchanged.
std::string Reason(const base::Error& err) {
  const NativeStateError* native = FindNativeStateError(err);
  return native == nullptr ? "" : native->NativeStateUnavailableReason();
}

// Key validation runs before a key is reserved, so these refusals carry the bare scope error with
// no NativeStateError around it, and the count stays at zero without any call to Forget.
TEST(AgentHomesTest, InvalidKeysAreRefusedPlainAndLeaveNothingHeld) {
  platform::TempFolder dir;
  auto homes = NewAgentHomes(dir.path());
  ASSERT_TRUE(homes) << homes.error().Text();
  const struct {
    std::string chat, provider;
  } cases[] = {
      {"", "codex-acp"},          {"c1", ""},
      {" c1", "codex-acp"},       {"c1\n", "codex-acp"},
      {"c1", "codex-acp\xc2\xa0"},  // trailing no-break space
      {"c\xff", "codex-acp"},     {"c\t1", "codex-acp"},
      {"c1", "codex\x7f"},        {"c1", "codex\xc2\x85x"},  // U+0085 inside
  };
  for (const auto& c : cases) {
    auto held = (*homes)->Hold(c.chat, c.provider);
    ASSERT_FALSE(held) << c.chat << "/" << c.provider;
    EXPECT_TRUE(held.error().SameAs(ErrNativeStateScopeMismatch())) << held.error().Text();
    EXPECT_EQ(FindNativeStateError(held.error()), nullptr);
  }
  EXPECT_EQ((*homes)->HeldCountForTesting(), 0u);
}

TEST(AgentHomesTest, HoldingAValidKeyIsRefusedAsInvalidStateEveryTime) {
  platform::TempFolder dir;
  auto homes = NewAgentHomes(dir.path());
  ASSERT_TRUE(homes) << homes.error().Text();
  // The second round shows that the first refusal gave the key back. Were it still held, Hold
  // would answer "owner_unconfirmed" instead of "state_invalid".
  for (int i = 0; i < 2; ++i) {
    auto held = (*homes)->Hold("c1", "codex-acp");
    ASSERT_FALSE(held);
    EXPECT_EQ(Reason(held.error()), "state_invalid");
    EXPECT_EQ(held.error().Text(),
              "Retained native agent state could not be validated; saved state was preserved.");
    EXPECT_TRUE(base::Is(held.error(), ErrNativeStateUnavailable()));
    // The same failure must also be reachable through the runner's interface, without knowledge of
    // the concrete NativeStateError type.
    const auto* failure =
        runnerservices::FindCapability<runnerservices::NativeStateFailure>(held.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->NativeStateReason(), "state_invalid");
    EXPECT_EQ((*homes)->HeldCountForTesting(), 0u);
  }
}

TEST(AgentHomesTest, RootIsMadeAbsoluteAndPrivate) {
  platform::TempFolder dir;
  const std::string root = dir / "a/b";
  // The folder exists with a wider mode beforehand, so the 0700 seen below can only come from the
  // explicit mode change, not from its creation.
  ASSERT_TRUE(Fs().MkdirAll(root, 0755));
  auto wd = platform::Getwd();
  ASSERT_TRUE(wd);
  // A relative path sends NewAgentHomes through its working directory branch; the root must still
  // come out equal to the absolute path.
  auto rel = base::filepath::Rel(*wd, root);
  ASSERT_TRUE(rel);
  ASSERT_FALSE(base::filepath::IsAbs(*rel));
  auto homes = NewAgentHomes(*rel);
  ASSERT_TRUE(homes) << homes.error().Text();
  EXPECT_EQ((*homes)->Root(), root);
  auto info = Fs().Stat(root);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0700u);

  // Here neither "new" nor "deeper" exists yet, which covers creation of the missing parents as
  // well.
  auto fresh = NewAgentHomes(dir / "new/deeper");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  info = Fs().Stat(dir / "new/deeper");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0700u);
}

TEST(AgentHomesTest, RootThatIsALinkOrAFileIsRefused) {
  platform::TempFolder dir;
  // The link's target is a real folder with mode 0700, so being a link is the only ground for
  // refusal.
  ASSERT_TRUE(Fs().Mkdir(dir / "real", 0700));
  ASSERT_TRUE(Fs().Symlink(dir / "real", dir / "link"));
  auto linked = NewAgentHomes(dir / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "managed provider auth home root is not a private directory");

  ASSERT_TRUE(Fs().WriteFile(dir / "file", "x", 0600));
  auto file = NewAgentHomes(dir / "file");
  ASSERT_FALSE(file);
  // A plain file already fails in the create step, before the type check, so the text starts with
  // that step's prefix. rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(file.error().Text().rfind("create managed provider auth home root: ", 0), 0u)
      << file.error().Text();
}

TEST(AgentHomesTest, HomeFolderIsKeyedByTheDigestOfTheKeyPair) {
  const std::string root = "/state";
  // The digest input is written out by hand, with no blank after the comma, to pin the exact
  // format that HomeFolder hashes.
  const std::string digest = base::Sha256Hex(R"(["c1","codex-acp"])");
  EXPECT_EQ(HomeFolder(root, {"c1", "codex-acp"}), "/state/agent-homes/v1/" + digest + "/home");
  EXPECT_EQ(HomeFolder(root, {"c1", "codex-acp"}), HomeFolder(root, {"c1", "codex-acp"}));
  // Swapping the two ids must give another folder, as the order within the pair is part of the
  // key.
  EXPECT_NE(HomeFolder(root, {"c1", "codex-acp"}), HomeFolder(root, {"codex-acp", "c1"}));
  // Go's writer escapes <, > and & in the digest input.
  EXPECT_EQ(HomeFolder(root, {"a<b", "p&q"}),
            "/state/agent-homes/v1/" + base::Sha256Hex(R"(["a\u003cb","p\u0026q"])") + "/home");
}

TEST(NativeStateErrorTest, NormalisationByCause) {
  const base::Error other("disk on fire");
  const struct {
    base::Error in;
    std::string reason;  // empty: passes unchanged
  } cases[] = {
      {base::Wrap(ErrNativeStateBusy(), "open"), "owner_unconfirmed"},
      {base::Wrap(ErrNativeStateUnavailable(), "open"), "state_invalid"},
      {ErrNativeStateScopeMismatch(), "state_invalid"},
      {other, ""},
  };
  for (const auto& c : cases) {
    base::Error out = NativeStateFailure(c.in);
    EXPECT_EQ(Reason(out), c.reason) << c.in.Text();
    // The bare errors have no causes and are looked up themselves; for the wrapped ones the first
    // cause is the error that must still be found in the result.
    if (c.reason.empty()) EXPECT_TRUE(out.SameAs(c.in));
    else EXPECT_TRUE(base::Is(out, c.in.Causes().empty() ? c.in : c.in.Causes()[0]));
  }
  // The reason and the cause disagree here on purpose: normalising by cause would turn
  // "owner_unconfirmed" into "state_invalid", so this shows that an existing NativeStateError
  // wins.
  const base::Error native = MakeNativeStateError(kReasonOwnerUnconfirmed, ErrNativeStateUnavailable());
  EXPECT_TRUE(NativeStateFailure(base::Wrap(native, "start")).Causes()[0].SameAs(native));
  EXPECT_EQ(native.Text(), "Native agent ownership could not be confirmed; saved state was preserved.");
  EXPECT_TRUE(NativeStateFailure(base::Status{}));
}

TEST(NativeStateErrorTest, DescendantWriterRunsOnlyWithoutFolderAndToken) {
  const base::Error ran("run failed");
  int runs = 0;
  auto run = [&](const ProcessRecorder* record) -> base::Status {
    ++runs;
    EXPECT_EQ(record, nullptr);
    return base::Unexpected(ran);
  };
  auto st = WithNativeDescendantWriter("", "", run);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ran));
  EXPECT_EQ(runs, 1);

  const struct {
    std::string dir, token;
  } refused[] = {{"", "tok"}, {"/run/w", ""}, {"/run/w", "  "}, {"/run/w", "tok"}};
  // Each pair has at least one value set, but `run` must not be reached even when both are; the
  // count below stays at 1 from the first call.
  for (const auto& c : refused) {
    auto r = WithNativeDescendantWriter(c.dir, c.token, run);
    ASSERT_FALSE(r);
    EXPECT_EQ(Reason(r.error()), "state_invalid") << c.dir << "/" << c.token;
    EXPECT_TRUE(base::Is(r.error(), ErrNativeStateUnavailable()));
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelvara::credentialprojection
