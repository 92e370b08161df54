// The runtime owner: proves that one runner process alone owns its runtime
// lifetime in its scope, gates the durable turn journals of that lifetime,
// runs the runner's shutdown hooks and leaves a retirement seal after a
// clean shutdown, which later launches of the scope read back as evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "platform/file_system.h"
#include "runner/runtime_owner_platform.h"
#include "runner/runtime_work_admission.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_journal_owner.h"
#include "runner/turn_selection_journal.h"
#include "runnerproto/runtime_retirement.h"

namespace kelvara::runner {

// "runtime retirement requires a canonical runner process identity"
const base::Error& ErrRuntimeRetirementIdentity();

// The three strings an owner was opened with, as given.
struct RuntimeOwnerOptions {
  std::string engine_url;
  std::string runner_id;
  std::string process_instance_id;
};

// The binding of one launch id to a scope; compact JSON with every key
// written, in this order. A retirement seal is the same record.
struct RuntimeLaunchBinding {
  std::int64_t version = 0;  // always 1
  std::string scope;
  std::string launch_id;  // the runner process instance id of the owning process
  RuntimeIncarnation incarnation;

  bool operator==(const RuntimeLaunchBinding&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeLaunchBinding;
    return base::JsonRecord("runner.runtimeLaunchBinding", base::JsonField("version", &T::version),
                            base::JsonField("scope", &T::scope),
                            base::JsonField("launch_id", &T::launch_id),
                            base::JsonField("incarnation", &T::incarnation));
  }
};
KV_JSON_DECLARE(RuntimeLaunchBinding);

// The folders below which owner folders and receipt roots are derived.
struct RuntimeOwnerBases {
  std::string sandbox_owner_base;    // owner folders of sandbox scopes
  std::string sandbox_receipt_base;  // receipt base of sandbox scopes
  std::string default_state_root;    // DefaultTurnDispatchStateRoot() in production
};

// The production bases: "/home/kelvara-runtime/.local/state/kelvara/runtime",
// "/home/kelvara-runtime/.cache/kelvara-runner/turn-dispatch" and
// DefaultTurnDispatchStateRoot().
RuntimeOwnerBases DefaultRuntimeOwnerBases();

// A scope, its owner folder and the receipt state root of its journals.
struct RuntimeOwnerPaths {
  std::string scope;
  std::string owner_folder;
  std::string state_root;

  bool operator==(const RuntimeOwnerPaths&) const = default;
};

// The lowercase hex SHA-256 of `text`.
std::string RuntimeIdentityDigest(std::string_view text);

// The scope of a runtime lifetime (a managed sandbox generation, an
// activation of a sandbox, else the engine endpoint without user
// information, query and fragment plus the runner id) and the folders that
// follow from it. Fails with ErrRuntimeOwnerInvalid() when the URL does not
// parse.
base::Result<RuntimeOwnerPaths> RuntimeOwnerPathsFor(std::string_view engine_url,
                                                     std::string_view runner_id,
                                                     const RuntimeOwnerBases& bases);

// Whether a Client's engine URL `client_url` names the same launch as the
// owner's `owner_url`: both parse, their first values of the sandbox,
// admission, process-key, activation and ephemeral query keys agree, and
// either the owner's URL has a "sandbox_generation_id" or the two texts are
// equal.
bool SameRuntimeLaunchURL(std::string_view client_url, std::string_view owner_url);

// What the owner hands to the Client it attaches: the owner's journals, the
// receipt journal's folder as the Client's state root, and the owner's work
// admission.
struct RuntimeOwnerState {
  std::shared_ptr<TurnDispatchReceiptJournal> turn_dispatch_journal;
  std::shared_ptr<TurnSelectionApplyJournal> turn_selection_journal;
  std::string turn_dispatch_state_root;
  std::shared_ptr<RuntimeWorkAdmission> work_admission;
};

// What the owner needs of the Client attached to it. Abstract so that the
// owner does not depend on the engine link and tests can stand in for it.
class RuntimeOwnerClient {
 public:
  virtual ~RuntimeOwnerClient() = default;

  virtual const std::string& runner_id() const = 0;
  virtual const std::string& runner_process_instance_id() const = 0;
  // The engine URL as dialled.
  virtual std::string engine_ws_url() const = 0;
  // Replaces the Client's journals, state root and work admission with the
  // owner's. Called once, by Attach, before the Client's first connection;
  // only the owner's DialMu() is held then.
  virtual void AdoptRuntimeOwnerState(RuntimeOwnerState state) = 0;
  // Ends the Client; its failures joined.
  virtual base::Status Close() = 0;
};

struct RuntimeOwnerEnvironment;

// A shutdown hook; its error is joined into Close's.
using RuntimeShutdownFunc = std::function<base::Status()>;

// An answer to a retirement question: the state, the evidence (only with
// "retired") and the error, which when set is the whole answer.
struct RuntimeRetirementAnswer {
  runnerproto::RuntimeRetirementState state = runnerproto::RuntimeRetirementState::kUnconfirmed;
  std::optional<runnerproto::RuntimeRetirementEvidence> evidence;
  base::Status status;
};

// The owner of one runtime lifetime. Made by OpenRuntimeOwner and kept in a
// shared_ptr by whoever holds its journals (the Client keeps it alive while
// it uses them); the journals hold a plain pointer to it. Destroying it
// releases the ownership lock. Thread-safe.
//
// Lock order: close_mu_, then writes_, then mu_; dial_mu_ before mu_. The
// turn journals take writes_ shared under their own lock; mu_ is a leaf
// held only for short reads and updates, never across a hook, a Client
// close or file work.
class RuntimeOwner final : public TurnJournalOwner {
 public:
  ~RuntimeOwner() override;
  RuntimeOwner(const RuntimeOwner&) = delete;
  RuntimeOwner& operator=(const RuntimeOwner&) = delete;

  const RuntimeOwnerOptions& Options() const { return options_; }
  // The owner folder.
  const std::string& Root() const { return root_; }
  // This launch's binding.
  const RuntimeLaunchBinding& Binding() const { return binding_; }
  std::shared_ptr<FileTurnDispatchReceiptJournal> DispatchJournal() const { return dispatch_; }
  std::shared_ptr<FileTurnSelectionApplyJournal> SelectionJournal() const { return selection_; }
  std::shared_ptr<RuntimeWorkAdmission> WorkAdmission() const { return admission_; }

  // Registers a hook that Close runs (the last registered first). Fails
  // with ErrRuntimeOwnerClosed(), registering nothing, once the owner is
  // closing or closed, or when `hook` is empty.
  base::Status AddShutdown(RuntimeShutdownFunc hook);

  // Held by Dial from Attach to the end of its first connection attempt,
  // so that two dials against one owner never interleave.
  base::Mutex& DialMu() KV_THREAD_ANNOTATION_(lock_returned(dial_mu_)) { return dial_mu_; }

  // attach: binds `client` to this owner, hands it the owner's state and
  // returns it; while an earlier Client is attached and alive, returns that
  // one instead and gives `client` nothing. Fails with ErrRuntimeOwnerClosed()
  // once closing, or ErrRuntimeOwnerInvalid() when the Client's runner id,
  // process instance id or launch URL differs from the owner's. The owner
  // holds the attached Client weakly. The caller holds DialMu().
  base::Result<std::shared_ptr<RuntimeOwnerClient>> Attach(
      const std::shared_ptr<RuntimeOwnerClient>& client);

  // Closes the attached Client, runs the hooks in reverse order of
  // registration (every one, whatever the others return), then fences the
  // journal writes and seals the retirement. When the Client or a hook
  // failed their errors are returned joined in the order they ran and the
  // owner stays closing, unsealed, its gate open; a later Close does all of
  // it again. Succeeds at once once closed. Closes run one at a time; may
  // block on journal writes in progress. Does not release the ownership
  // lock.
  base::Status Close();

  // The retirement of the launch `runner_process_instance_id` of this
  // owner's scope, from its binding and seal.
  RuntimeRetirementAnswer RetirementStatus(std::string_view runner_process_instance_id);

  // beginJournalWrite: a shared hold of the write gate; fails with
  // ErrRuntimeOwnerClosed() once closed. Blocks while Close seals.
  base::Result<ReleaseFunc> BeginJournalWrite() override;
  // The launch id (the process instance id) of this lifetime.
  std::string LaunchID() const override { return binding_.launch_id; }
  // Succeeds when `lifetime_id` is another launch with a valid binding in
  // this scope; else ErrRuntimeOwnerUnconfirmed() (joined with the read
  // error).
  base::Status ValidatePredecessor(std::string_view lifetime_id) override;
  // False without an id and for this launch; else whether RetirementStatus
  // says "retired" (its error returned).
  base::Result<bool> LifetimeRetired(std::string_view lifetime_id) override;

 private:
  friend base::Result<std::shared_ptr<RuntimeOwner>> OpenRuntimeOwner(
      std::string_view engine_url, std::string_view runner_id,
      std::string_view runner_process_instance_id, const RuntimeOwnerEnvironment& env);

  // openRuntimeOwner: every step after the inputs were checked.
  static base::Result<std::shared_ptr<RuntimeOwner>> OpenAt(
      const RuntimeOwnerOptions& options, const RuntimeOwnerPaths& paths,
      std::shared_ptr<RuntimeOwnerPlatform> platform, platform::FileSystem& fs);

  RuntimeOwner(std::shared_ptr<RuntimeOwnerPlatform> platform, platform::FileSystem& fs,
               RuntimeOwnerOptions options, std::string root, std::string scope);

  std::string BindingPath(std::string_view launch_id) const;
  std::string SealPath(std::string_view launch_id) const;
  base::Result<RuntimeLaunchBinding> ReadBinding(std::string_view launch_id);
  base::Status BindLaunch();
  base::Status SealRetirement();

  const std::shared_ptr<RuntimeOwnerPlatform> platform_;
  platform::FileSystem& fs_;
  const RuntimeOwnerOptions options_;
  const std::string root_;
  const std::string scope_;
  // Set while opening, fixed afterwards.
  std::unique_ptr<RuntimeOwnerLock> lock_;
  RuntimeLaunchBinding binding_;
  std::shared_ptr<FileTurnDispatchReceiptJournal> dispatch_;
  std::shared_ptr<FileTurnSelectionApplyJournal> selection_;
  const std::shared_ptr<RuntimeWorkAdmission> admission_;
  RetirementSyncFunc retirement_sync_;

  base::Mutex close_mu_;
  base::Mutex dial_mu_;
  base::SharedMutex writes_;  // the journal write gate
  base::Mutex mu_;
  std::weak_ptr<RuntimeOwnerClient> client_ KV_GUARDED_BY(mu_);
  std::vector<RuntimeShutdownFunc> shutdown_ KV_GUARDED_BY(mu_);
  bool closing_ KV_GUARDED_BY(mu_) = false;
  bool closed_ KV_GUARDED_BY(mu_) = false;
};

// The seams of OpenRuntimeOwner; an unset one takes the production value
// at the time of the call.
struct RuntimeOwnerEnvironment {
  std::shared_ptr<RuntimeOwnerPlatform> platform;  // DefaultRuntimeOwnerPlatform()
  platform::FileSystem* fs = nullptr;  // platform::DefaultFileSystem(); must outlive the owner
  std::optional<logging::Logger> logger;  // logging::Default()
  std::optional<RuntimeOwnerBases> bases;  // DefaultRuntimeOwnerBases()
};

// Opens the owner of the runtime lifetime of `engine_url` and `runner_id`
// for the launch `runner_process_instance_id`: takes the scope's ownership
// lock, binds the launch, and opens both file journals bound to the owner
// (fencing turns left by earlier launches). A URL that does not parse or a
// blank id fails with ErrRuntimeOwnerInvalid() and logs nothing; any later
// failure is logged as "runtime ownership refused" (warning) and returned:
// ErrRuntimeOwnerConflict(), ErrRuntimeLaunchReused(),
// ErrRuntimeOwnerUnconfirmed() or ErrRuntimeOwnerInvalid() (the latter two
// possibly wrapped or joined), or a journal's opening error. On this
// build's platform it always fails with ErrRuntimeOwnerUnconfirmed().
base::Result<std::shared_ptr<RuntimeOwner>> OpenRuntimeOwner(
    std::string_view engine_url, std::string_view runner_id,
    std::string_view runner_process_instance_id, const RuntimeOwnerEnvironment& env = {});

// RetirementStatus of `owner`, which may be null: a runner without an
// owner answers "unconfirmed" with ErrRuntimeOwnerUnconfirmed() for every
// canonical id. A non-canonical id fails with
// ErrRuntimeRetirementIdentity() first.
RuntimeRetirementAnswer RetirementStatus(RuntimeOwner* owner,
                                         std::string_view runner_process_instance_id);

// The answer of "runtime/retirement/status": the response for the id asked
// for with the state and evidence of RetirementStatus, or its error.
base::Result<runnerproto::RuntimeRetirementStatusResponse> RetirementStatusResponse(
    RuntimeOwner* owner, std::string_view runner_process_instance_id);

}  // namespace kelvara::runner
