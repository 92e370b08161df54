/*
 * Decides who owns a runtime lifetime and whether an earlier one has ended, using small JSON
 * records in a folder named by the digest of a scope. Opening turns the engine URL and runner id
 * into a scope and paths, locks the owner folder, writes a binding for this launch and only then
 * opens the two turn journals, which call back into the owner before they write. Closing ends the
 * client, runs the hooks, shuts the write gate and stores a copy of the binding as a seal. A later
 * launch of the same scope reads an older binding, then its boot id or its seal, to answer whether
 * that launch is retired.
 */
#include "runner/runtime_owner.h"

#include <utility>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/unicode.h"
#include "base/url.h"
#include "platform/process.h"
#include "runnerproto/runner_process_identity.h"

namespace kelvara::runner {
namespace {

using runnerproto::RuntimeRetirementBasis;
using runnerproto::RuntimeRetirementEvidence;
using runnerproto::RuntimeRetirementState;

// Stored in each binding and compared on every read, so changing it makes ReadBinding refuse the
// records already on disk with ErrRuntimeOwnerInvalid.
constexpr std::int64_t kBindingVersion = 1;
constexpr std::string_view kOwnerLockName = "owner.lock";
constexpr std::string_view kLaunchesFolder = "launches";
// The leading dot keeps temporary seals apart from the real records in the same folder, whose
// names start with a hex digest.
constexpr std::string_view kSealTempPattern = ".retirement-*";

// The query keys that must agree between an owner's URL and a Client's.
constexpr std::string_view kLaunchKeys[] = {"sandbox_generation_id", "runner_admission_id",
                                            "sandbox_id",            "process_key",
                                            "activation_generation", "ephemeral"};

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// "<wrapped>: <step>: <cause text>" with only `wrapped` reachable.
base::Error InvalidBecause(std::string_view step, const base::Error& cause) {
  std::string text = ErrRuntimeOwnerInvalid().Text() + ": ";
  if (!step.empty()) text.append(step).append(": ");
  text.append(cause.Text());
  return base::Error::Wrapped(std::move(text), {ErrRuntimeOwnerInvalid()});
}

// A record is found by the digest in its file name, so its content must also repeat the scope and
// launch id in full. Of the executable hash only the length is checked: 64 characters, the hex
// form of 32 bytes.
bool ValidBinding(const RuntimeLaunchBinding& b, std::string_view scope,
                  std::string_view launch_id) {
  return b.version == kBindingVersion && b.scope == scope && b.launch_id == launch_id &&
         b.incarnation.pid >= 1 && !b.incarnation.boot_id.empty() &&
         !b.incarnation.started.empty() && b.incarnation.executable_sha256.size() == 64;
}

// The value logged as "reason" for a refused opening.
std::string_view RefusalReason(const base::Error& err) {
  if (base::Is(err, ErrRuntimeOwnerConflict())) return "owner_conflict";
  if (base::Is(err, ErrRuntimeLaunchReused())) return "launch_reused";
  if (base::Is(err, ErrRuntimeOwnerUnconfirmed())) return "owner_unconfirmed";
  return "state_invalid";
}

// Works on a copy, so the caller's parsed URL keeps its query. URLs that differ only in
// credentials, query or fragment give the same text and so share one scope.
std::string BareEndpoint(const base::URL& parsed) {
  base::URL bare = parsed;
  bare.user.reset();
  bare.raw_query.clear();
  bare.force_query = false;
  bare.fragment.clear();
  bare.raw_fragment.clear();
  return bare.String();
}

// With the default status this is a proper answer, "not known to be retired", and not a failure.
// With an error the state stays unconfirmed and no evidence is set.
RuntimeRetirementAnswer Unconfirmed(base::Status status = base::Ok()) {
  RuntimeRetirementAnswer answer;
  answer.status = std::move(status);
  return answer;
}

}  // namespace

const base::Error& ErrRuntimeRetirementIdentity() {
  // Allocated once and never deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static const base::Error* const kErr =
      new base::Error("runtime retirement requires a canonical runner process identity");
  return *kErr;
}

RuntimeOwnerBases DefaultRuntimeOwnerBases() {
  return RuntimeOwnerBases{"/home/kelvara-runtime/.local/state/kelvara/runtime",
                           "/home/kelvara-runtime/.cache/kelvara-runner/turn-dispatch",
                           DefaultTurnDispatchStateRoot()};
}

// Scopes and launch ids go into paths only through this digest, so a slash, a colon or the NUL
// inside a scope never reaches a file name.
std::string RuntimeIdentityDigest(std::string_view text) { return base::Sha256Hex(text); }

base::Result<RuntimeOwnerPaths> RuntimeOwnerPathsFor(std::string_view engine_url,
                                                     std::string_view runner_id,
                                                     const RuntimeOwnerBases& bases) {
  base::Result<base::URL> parsed = base::ParseURL(engine_url);
  if (!parsed) return base::Unexpected(ErrRuntimeOwnerInvalid());
  const base::Values query = parsed->Query();
  const std::string generation = query.Get("sandbox_generation_id");
  const std::string activation = query.Get("activation_generation");
  const std::string sandbox = query.Get("sandbox_id");

  RuntimeOwnerPaths paths;
  std::string receipt_base;
  // Both ids must be non-blank; a generation without an admission id falls through to the next
  // cases. The generation is trimmed, so " g1 " and "g1" both give "managed-sandbox:g1". With
  // ephemeral=1, sandbox s7 and activation 3 the scope is "activation-sandbox:s7:3".
  if (!Blank(generation) && !Blank(query.Get("runner_admission_id"))) {
    paths.scope = "managed-sandbox:" + std::string(base::TrimSpace(generation));
  } else if (query.Get("ephemeral") == "1" && !activation.empty() && !sandbox.empty()) {
    paths.scope = "activation-sandbox:" + sandbox + ":" + activation;
  }
  if (!paths.scope.empty()) {
    paths.owner_folder =
        base::filepath::Join({bases.sandbox_owner_base, RuntimeIdentityDigest(paths.scope)});
    receipt_base = bases.sandbox_receipt_base;
  } else {
    paths.scope = BareEndpoint(*parsed);
    // The NUL marks where the endpoint ends, so that endpoint "ab" with runner "c" and endpoint
    // "a" with runner "bc" do not give the same scope.
    paths.scope.push_back('\0');
    paths.scope.append(runner_id);
    paths.owner_folder = base::filepath::Join(
        {bases.default_state_root, "runtime-owners", RuntimeIdentityDigest(paths.scope)});
    receipt_base = bases.default_state_root;
  }
  // Takes the full engine URL and the runner id, not the scope, so the journals' folder is derived
  // separately from the owner folder.
  paths.state_root = TurnDispatchStateRootForRunner(receipt_base, engine_url, runner_id);
  return paths;
}

bool SameRuntimeLaunchURL(std::string_view client_url, std::string_view owner_url) {
  base::Result<base::URL> a = base::ParseURL(client_url);
  base::Result<base::URL> b = base::ParseURL(owner_url);
  // Two texts that do not parse never match, even when they are identical.
  if (!a || !b) return false;
  const base::Values qa = a->Query();
  const base::Values qb = b->Query();
  for (std::string_view key : kLaunchKeys) {
    if (qa.Get(key) != qb.Get(key)) return false;
  }
  // A managed sandbox generation names the launch by itself; any other
  // launch is named by the whole URL.
  if (!qb.Get("sandbox_generation_id").empty()) return true;
  // Reached only without a generation id in the owner's URL. The comparison is by exact text, so
  // even the same query keys in another order make a different launch.
  return client_url == owner_url;
}

// ---- RuntimeOwner ----

RuntimeOwner::RuntimeOwner(std::shared_ptr<RuntimeOwnerPlatform> platform,
                           platform::FileSystem& fs, RuntimeOwnerOptions options,
                           std::string root, std::string scope)
    : platform_(std::move(platform)),
      fs_(fs),
      options_(std::move(options)),
      root_(std::move(root)),
      scope_(std::move(scope)),
      admission_(std::make_shared<RuntimeWorkAdmission>()),
      retirement_sync_(platform_->RetirementSync()) {}

// The lock is held until here, also after a successful Close, so no other owner can take the scope
// while this object lives. A failure to release it has nowhere to be reported.
RuntimeOwner::~RuntimeOwner() {
  if (lock_) (void)lock_->Close();
}

std::string RuntimeOwner::BindingPath(std::string_view launch_id) const {
  return base::filepath::Join(
      {root_, std::string(kLaunchesFolder), RuntimeIdentityDigest(launch_id) + ".json"});
}

// Differs from the binding's path only in the suffix: for digest D the pair is D.json and
// D.drained.json, so a seal never overwrites the binding it must match.
std::string RuntimeOwner::SealPath(std::string_view launch_id) const {
  return base::filepath::Join(
      {root_, std::string(kLaunchesFolder), RuntimeIdentityDigest(launch_id) + ".drained.json"});
}

// A read error is passed on unchanged, because callers treat ErrNotExist as "no such launch". A
// file that exists but does not decode or fails ValidBinding gives ErrRuntimeOwnerInvalid instead,
// so damage is never taken for absence.
base::Result<RuntimeLaunchBinding> RuntimeOwner::ReadBinding(std::string_view launch_id) {
  KV_ASSIGN_OR_RETURN(std::string bytes, platform_->ReadEvidence(BindingPath(launch_id)));
  base::Result<RuntimeLaunchBinding> binding =
      base::Decode<RuntimeLaunchBinding>(bytes, base::DecodeMode::kLenient);
  if (!binding || !ValidBinding(*binding, scope_, launch_id)) {
    return base::Unexpected(ErrRuntimeOwnerInvalid());
  }
  return binding;
}

// A launch id can be bound once per scope. Only a missing file lets the write go ahead; an
// unreadable or mismatched record is refused and left as it is. The check and the write are two
// steps, so this must run under the ownership lock.
base::Status RuntimeOwner::BindLaunch() {
  base::Result<RuntimeLaunchBinding> existing = ReadBinding(binding_.launch_id);
  if (existing) return base::Unexpected(ErrRuntimeLaunchReused());
  if (!base::Is(existing.error(), base::ErrNotExist())) {
    return base::Unexpected(InvalidBecause("", existing.error()));
  }
  KV_ASSIGN_OR_RETURN(std::string bytes, base::Encode(binding_));
  return platform_->WriteBinding(BindingPath(binding_.launch_id), bytes);
}

base::Result<std::shared_ptr<RuntimeOwner>> RuntimeOwner::OpenAt(
    const RuntimeOwnerOptions& options, const RuntimeOwnerPaths& paths,
    std::shared_ptr<RuntimeOwnerPlatform> platform, platform::FileSystem& fs) {
  if (options.process_instance_id.empty() || paths.scope.empty()) {
    return base::Unexpected(ErrRuntimeOwnerInvalid());
  }
  KV_RETURN_IF_ERROR(platform->PrepareOwnerFolder(paths.owner_folder));
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<RuntimeOwnerLock> lock,
      platform->LockOwner(base::filepath::Join({paths.owner_folder, std::string(kOwnerLockName)})));

  // The constructor is private, hence new instead of make_shared. The platform pointer is moved
  // away here, so later steps must go through owner->platform_.
  std::shared_ptr<RuntimeOwner> owner(
      new RuntimeOwner(std::move(platform), fs, options, paths.owner_folder, paths.scope));
  owner->lock_ = std::move(lock);
  // From here on a failure gives up the lock it took.
  auto fail = [&owner](base::Error err) -> base::Result<std::shared_ptr<RuntimeOwner>> {
    // Closed by hand so that its error can be joined to the one that stopped the opening. The
    // reset then keeps the destructor from closing the lock a second time.
    base::Status closed = owner->lock_->Close();
    owner->lock_.reset();
    if (!closed) err = base::Join({std::move(err), closed.error()});
    return base::Unexpected(std::move(err));
  };

  base::Result<RuntimeIncarnation> incarnation = owner->platform_->MeasureIncarnation();
  if (!incarnation) return fail(InvalidBecause("measure process", incarnation.error()));
  // Must be filled in before BindLaunch, which writes this record, and before the journals are
  // bound, since they can ask for LaunchID().
  owner->binding_ =
      RuntimeLaunchBinding{kBindingVersion, paths.scope, options.process_instance_id, *incarnation};

  if (base::Status st = owner->platform_->PrepareLaunchesFolder(
          base::filepath::Join({paths.owner_folder, std::string(kLaunchesFolder)}));
      !st) {
    return fail(st.error());
  }
  if (base::Status st = owner->BindLaunch(); !st) return fail(st.error());

  auto dispatch = NewFileTurnDispatchReceiptJournal(paths.state_root, fs);
  if (!dispatch) return fail(dispatch.error());
  // The journal gets a plain pointer, as a shared_ptr would form a cycle with dispatch_. Binding
  // can fail, and the journal is stored in the owner only once it has succeeded.
  if (base::Status st = (*dispatch)->BindOwner(owner.get()); !st) return fail(st.error());
  owner->dispatch_ = *std::move(dispatch);

  auto selection = NewFileTurnSelectionApplyJournal(paths.state_root, fs);
  if (!selection) return fail(selection.error());
  (*selection)->SetOwner(owner.get());
  owner->selection_ = *std::move(selection);
  return owner;
}

base::Status RuntimeOwner::AddShutdown(RuntimeShutdownFunc hook) {
  base::MutexLock lock(mu_);
  // Refusing hooks from the moment closing starts means the list that Close copies is complete.
  if (closing_ || closed_ || !hook) return base::Unexpected(ErrRuntimeOwnerClosed());
  shutdown_.push_back(std::move(hook));
  return base::Ok();
}

base::Result<std::shared_ptr<RuntimeOwnerClient>> RuntimeOwner::Attach(
    const std::shared_ptr<RuntimeOwnerClient>& client) {
  if (!client) return base::Unexpected(ErrRuntimeOwnerInvalid());
  // Compared before mu_ is taken, since these are virtual calls into the client and mu_ must stay
  // a leaf lock. The result is used only after the closing check, so a closing owner answers
  // "closed" even to a client that does not match.
  const bool matches = client->runner_id() == options_.runner_id &&
                       client->runner_process_instance_id() == options_.process_instance_id &&
                       SameRuntimeLaunchURL(client->engine_ws_url(), options_.engine_url);
  {
    base::MutexLock lock(mu_);
    if (closing_ || closed_) return base::Unexpected(ErrRuntimeOwnerClosed());
    if (!matches) return base::Unexpected(ErrRuntimeOwnerInvalid());
    // The weak pointer yields a client only while someone else keeps it alive. Once the first
    // client is destroyed, the next matching one takes its place.
    if (std::shared_ptr<RuntimeOwnerClient> attached = client_.lock()) return attached;
    client_ = client;
  }
  // The Client takes its own turn lock here, which comes before mu_ in the
  // lock order; dials are serialised by DialMu().
  client->AdoptRuntimeOwnerState(
      RuntimeOwnerState{dispatch_, selection_, dispatch_->Root(), admission_});
  return client;
}

base::Status RuntimeOwner::Close() {
  // Held for the whole shutdown, so a second caller waits and then sees closed_, or repeats the
  // work if the first attempt failed.
  base::MutexLock close_lock(close_mu_);
  std::vector<RuntimeShutdownFunc> hooks;
  std::shared_ptr<RuntimeOwnerClient> client;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Ok();
    closing_ = true;
    // Copied, not moved, so that a Close after a failed one runs every hook again. The hooks run
    // outside mu_, which lets them call methods that take it.
    hooks = shutdown_;
    client = client_.lock();
  }
  std::vector<base::Error> failures;
  if (client) {
    if (base::Status st = client->Close(); !st) failures.push_back(st.error());
  }
  // With hooks A, B and C registered in that order, C runs first and A last, so a hook may rely on
  // what was registered before it.
  for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) {
    if (base::Status st = (*hook)(); !st) failures.push_back(st.error());
  }
  // An unclean shutdown leaves no seal: only a cold boot can prove this
  // lifetime retired then.
  if (!failures.empty()) return base::Unexpected(base::Join(std::move(failures)));

  // Waits for journal writes in progress and blocks new ones. It must be held until closed_ is
  // set: writers that waited then find the owner closed, and nothing is written after the seal. If
  // sealing fails, closed_ stays false and the gate opens again.
  base::WriterLock fence(writes_);
  KV_RETURN_IF_ERROR(SealRetirement());
  base::MutexLock lock(mu_);
  closed_ = true;
  return base::Ok();
}

// Can be repeated safely: a seal left by an earlier attempt is accepted if it equals this binding,
// and then only the sync is done again. A seal with other content is an error and is not replaced.
base::Status RuntimeOwner::SealRetirement() {
  const std::string seal_path = SealPath(binding_.launch_id);
  auto sync = [this](const std::string& path) -> base::Status {
    // Without a sync function the seal cannot be confirmed, so Close fails even though the file
    // may already be in place.
    if (!retirement_sync_) return base::Unexpected(ErrRuntimeOwnerUnconfirmed());
    return retirement_sync_(path);
  };

  base::Result<std::string> existing = platform_->ReadEvidence(seal_path);
  if (existing) {
    base::Result<RuntimeLaunchBinding> seal =
        base::Decode<RuntimeLaunchBinding>(*existing, base::DecodeMode::kLenient);
    if (!seal || *seal != binding_) return base::Unexpected(ErrRuntimeOwnerInvalid());
    return sync(seal_path);
  }
  if (!base::Is(existing.error(), base::ErrNotExist())) return base::Unexpected(existing.error());

  KV_ASSIGN_OR_RETURN(std::string bytes, base::Encode(binding_));
  const std::string launches = base::filepath::Join({root_, std::string(kLaunchesFolder)});
  // Created in the launches folder itself so that the rename stays within one directory. The
  // seal's real name thus appears only after the full content has been written, synced and closed.
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> temp,
                      fs_.CreateTemp(launches, kSealTempPattern, 0600));
  const std::string temp_path = temp->Name();
  // Errors are collected instead of returned at once, so the file is closed whatever the write or
  // sync did, and removed only after that.
  std::vector<base::Error> failures;
  if (base::Status st = temp->Write(bytes); !st) failures.push_back(st.error());
  if (base::Status st = temp->Sync(); !st) failures.push_back(st.error());
  if (base::Status st = temp->Close(); !st) failures.push_back(st.error());
  if (!failures.empty()) {
    (void)fs_.Remove(temp_path);
    return base::Unexpected(base::Join(std::move(failures)));
  }
  if (base::Status st = fs_.Rename(temp_path, seal_path); !st) {
    (void)fs_.Remove(temp_path);
    return st;
  }
  return sync(seal_path);
}

// Answers in steps from cheap to costly: the id's form, this launch itself, the binding, the boot
// ids, then the seal. A missing binding or seal gives plain "unconfirmed", while an unreadable or
// mismatched one gives an error.
RuntimeRetirementAnswer RuntimeOwner::RetirementStatus(std::string_view id) {
  if (!runnerproto::IsRunnerProcessInstanceID(id)) {
    return Unconfirmed(base::Unexpected(ErrRuntimeRetirementIdentity()));
  }
  {
    base::MutexLock lock(mu_);
    if (closed_) return Unconfirmed(base::Unexpected(ErrRuntimeOwnerClosed()));
  }
  // The running launch cannot be retired, so it is answered without reading any file.
  if (id == binding_.launch_id) return Unconfirmed();

  base::Result<RuntimeLaunchBinding> predecessor = ReadBinding(id);
  if (!predecessor) {
    if (base::Is(predecessor.error(), base::ErrNotExist())) return Unconfirmed();
    return Unconfirmed(base::Unexpected(predecessor.error()));
  }
  auto retired = [&](RuntimeRetirementBasis basis) {
    RuntimeRetirementAnswer answer;
    answer.state = RuntimeRetirementState::kRetired;
    answer.evidence = RuntimeRetirementEvidence{basis, predecessor->incarnation.boot_id,
                                                binding_.incarnation.boot_id};
    // The answer is run through the protocol's own validation, so a binding whose values do not
    // fit there yields an error in status. Callers must look at status before state.
    answer.status = runnerproto::RuntimeRetirementStatusResponse{std::string(id), answer.state,
                                                                 answer.evidence}
                        .Validate();
    return answer;
  };
  // No process survives a reboot, so a predecessor bound under boot A is retired once this launch
  // measures boot B, with or without a seal. Under the same boot id only a seal will do.
  if (predecessor->incarnation.boot_id != binding_.incarnation.boot_id) {
    return retired(RuntimeRetirementBasis::kColdBoot);
  }

  const std::string seal_path = SealPath(id);
  base::Result<std::string> bytes = platform_->ReadEvidence(seal_path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return Unconfirmed();
    return Unconfirmed(base::Unexpected(bytes.error()));
  }
  base::Result<RuntimeLaunchBinding> seal =
      base::Decode<RuntimeLaunchBinding>(*bytes, base::DecodeMode::kLenient);
  // The seal must equal the whole binding, process details included; a matching launch id alone is
  // not enough.
  if (!seal || *seal != *predecessor) {
    return Unconfirmed(base::Unexpected(ErrRuntimeOwnerInvalid()));
  }
  if (!retirement_sync_) return Unconfirmed(base::Unexpected(ErrRuntimeOwnerUnconfirmed()));
  // The launch that wrote the seal may have ended between its rename and its sync, so the sync is
  // repeated here before the seal counts as evidence.
  if (base::Status st = retirement_sync_(seal_path); !st) return Unconfirmed(std::move(st));
  return retired(RuntimeRetirementBasis::kGracefulShutdown);
}

// Returns holding writes_ shared, which the release function lets go: a
// hand-off the analysis cannot follow.
base::Result<TurnJournalOwner::ReleaseFunc> RuntimeOwner::BeginJournalWrite() KV_NO_THREAD_SAFETY_ANALYSIS {
  // Taken before closed_ is read. In the opposite order Close could seal between the check and the
  // lock, and a write would follow the seal.
  writes_.LockShared();
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      writes_.UnlockShared();
      return base::Unexpected(ErrRuntimeOwnerClosed());
    }
  }
  // Each call gives back one shared hold, so it must run exactly once and while the owner is still
  // alive. Until it does, Close waits at the gate.
  return ReleaseFunc([this]() KV_NO_THREAD_SAFETY_ANALYSIS { writes_.UnlockShared(); });
}

// Asks only whether the id was ever bound in this scope, not whether that launch has ended;
// LifetimeRetired answers that. The read error is joined in, so ErrNotExist can still be told from
// a damaged record.
base::Status RuntimeOwner::ValidatePredecessor(std::string_view lifetime_id) {
  if (lifetime_id.empty() || lifetime_id == binding_.launch_id) {
    return base::Unexpected(ErrRuntimeOwnerUnconfirmed());
  }
  base::Result<RuntimeLaunchBinding> predecessor = ReadBinding(lifetime_id);
  if (predecessor) return base::Ok();
  return base::Unexpected(base::Join({ErrRuntimeOwnerUnconfirmed(), predecessor.error()}));
}

// False means "not proven retired" and does not show that the launch is still running. An error
// means the question could not be answered.
base::Result<bool> RuntimeOwner::LifetimeRetired(std::string_view lifetime_id) {
  if (lifetime_id.empty() || lifetime_id == binding_.launch_id) return false;
  RuntimeRetirementAnswer answer = RetirementStatus(lifetime_id);
  if (!answer.status) return base::Unexpected(answer.status.error());
  return answer.state == RuntimeRetirementState::kRetired;
}

// ---- opening and the owner-less answers ----

base::Result<std::shared_ptr<RuntimeOwner>> OpenRuntimeOwner(
    std::string_view engine_url, std::string_view runner_id,
    std::string_view runner_process_instance_id, const RuntimeOwnerEnvironment& env) {
  if (!base::ParseURL(engine_url) || Blank(runner_id) || Blank(runner_process_instance_id)) {
    return base::Unexpected(ErrRuntimeOwnerInvalid());
  }
  const RuntimeOwnerBases bases = env.bases.value_or(DefaultRuntimeOwnerBases());
  KV_ASSIGN_OR_RETURN(RuntimeOwnerPaths paths, RuntimeOwnerPathsFor(engine_url, runner_id, bases));
  const RuntimeOwnerOptions options{std::string(engine_url), std::string(runner_id),
                                    std::string(runner_process_instance_id)};
  const logging::Logger logger = env.logger.value_or(logging::Default());
  const std::string scope_digest = RuntimeIdentityDigest(paths.scope);

  base::Result<std::shared_ptr<RuntimeOwner>> owner = RuntimeOwner::OpenAt(
      options, paths, env.platform ? env.platform : DefaultRuntimeOwnerPlatform(),
      env.fs != nullptr ? *env.fs : platform::DefaultFileSystem());
  if (!owner) {
    logger.Warn("runtime ownership refused",
                {{"event", "runtime_owner_refused"},
                 {"reason", RefusalReason(owner.error())},
                 {"scope_digest", scope_digest},
                 {"runner_process_instance_id", options.process_instance_id},
                 {"host_pid", static_cast<std::int64_t>(platform::ProcessID())}});
    return owner;
  }
  const RuntimeLaunchBinding& binding = (*owner)->Binding();
  logger.Info("runtime ownership acquired",
              {{"event", "runtime_owner_acquired"},
               {"scope_digest", scope_digest},
               {"runner_process_instance_id", options.process_instance_id},
               {"host_pid", binding.incarnation.pid},
               {"boot_id", binding.incarnation.boot_id},
               {"process_start", binding.incarnation.started},
               {"executable_sha256", binding.incarnation.executable_sha256}});
  return owner;
}

RuntimeRetirementAnswer RetirementStatus(RuntimeOwner* owner,
                                         std::string_view runner_process_instance_id) {
  // Checked before the null test, so a malformed id gets the same error whether or not the runner
  // has an owner.
  if (!runnerproto::IsRunnerProcessInstanceID(runner_process_instance_id)) {
    return Unconfirmed(base::Unexpected(ErrRuntimeRetirementIdentity()));
  }
  if (owner == nullptr) return Unconfirmed(base::Unexpected(ErrRuntimeOwnerUnconfirmed()));
  return owner->RetirementStatus(runner_process_instance_id);
}

// Folds the answer into a Result: an error in status replaces the whole response, while
// "unconfirmed" without an error is still a normal response with no evidence.
base::Result<runnerproto::RuntimeRetirementStatusResponse> RetirementStatusResponse(
    RuntimeOwner* owner, std::string_view runner_process_instance_id) {
  RuntimeRetirementAnswer answer = RetirementStatus(owner, runner_process_instance_id);
  if (!answer.status) return base::Unexpected(answer.status.error());
  return runnerproto::RuntimeRetirementStatusResponse{std::string(runner_process_instance_id),
                                                      answer.state, std::move(answer.evidence)};
}

KV_JSON_DEFINE(RuntimeLaunchBinding);

}  // namespace kelvara::runner
