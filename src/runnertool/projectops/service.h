// The project service: what this runner offers, what a project folder is,
// and making a project folder exist here (an existing folder, a new empty
// one or a fresh clone). A materialisation that carries an operation id and
// a request digest runs at most once; its outcome is kept in a journal file
// so that a repeat, also after a restart, gets the recorded answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "runnertool/capabilityguard/guard.h"
#include "runnerservices/services.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::projectops {

// The two clone operations a materialisation needs of the network layer.
class Cloner {
 public:
  virtual ~Cloner() = default;
  virtual std::pair<gitnetwork::CloneStats, base::Status> Clone(const base::Context& ctx, std::string_view url,
                                                                std::string_view ref,
                                                                const std::string& target) const = 0;
  virtual base::Status CloneEmpty(const base::Context& ctx, std::string_view url, std::string_view branch,
                                  const std::string& target) const = 0;
};

// Clones through `network`.
std::shared_ptr<const Cloner> NetworkCloner(gitnetwork::Network network);

// Where the journal files lie. `shared_base` is set when the folder lies in
// shared temporary space: the folders below it must then be private to
// this user before a file there is trusted or written.
struct JournalPlace {
  std::string root;
  std::string shared_base;
};

// The user's cache folder joined with "kelvara-runner/materializations",
// else the temporary folder joined with the same.
JournalPlace DefaultJournalPlace(const platform::Environment& env = platform::ProcessEnvironment());

class Service;
// Applied to a new service by New, in order.
using Option = std::function<void(Service&)>;

// The folder below which clones without a target folder go; trimmed.
Option WithManagedCloneRoot(std::string_view root);
// Replaces the network layer's clones (tests).
Option WithCloner(std::shared_ptr<const Cloner> cloner);
// Replaces the journal's place and file system (tests).
Option WithJournal(JournalPlace place, platform::FileSystem* fs);

// Every failure is answered in the response. Probes and untracked
// materialisations run in parallel without a lock; tracked ones and status
// reads are serialised by one lock, held from the journal read to the last
// journal write.
class Service final : public runnerservices::ProjectService,
                      public runnerservices::ProjectMaterializationRecoveryService {
 public:
  base::Result<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context&, const runnerproto::EnvironmentCapabilitiesRequest&) override;
  base::Result<runnerproto::ProjectMaterializeResponse> Materialize(
      const base::Context&, const runnerproto::ProjectMaterializeRequest&) override;
  base::Result<runnerproto::ProjectProbeResponse> Probe(const base::Context&,
                                                        const runnerproto::ProjectProbeRequest&) override;
  base::Result<runnerproto::ProjectMaterializationStatusResponse> MaterializationStatus(
      const base::Context&, const runnerproto::ProjectMaterializationStatusRequest&) override;

  const std::string& managed_clone_root() const { return managed_clone_root_; }
  const JournalPlace& journal_place() const { return journal_place_; }

 private:
  friend std::shared_ptr<Service> New(std::vector<Option> options);
  friend Option WithManagedCloneRoot(std::string_view root);
  friend Option WithCloner(std::shared_ptr<const Cloner> cloner);
  friend Option WithJournal(JournalPlace place, platform::FileSystem* fs);
  Service() = default;

  runnerproto::ProjectMaterializeResponse Tracked(const base::Context& ctx,
                                                  const runnerproto::ProjectMaterializeRequest& req,
                                                  base::Time start) KV_REQUIRES(materialization_mu_);

  std::optional<capabilityguard::Guard> guard_;
  std::string managed_clone_root_;
  JournalPlace journal_place_;
  platform::FileSystem* fs_ = &platform::DefaultFileSystem();
  std::shared_ptr<const Cloner> cloner_;
  // Guards the journal files: a tracked materialisation holds it from its
  // journal read to its last journal write.
  base::Mutex materialization_mu_;
};

// The service with the default journal place, the network layer's default
// limits and a guard over "project.materialize", then the options.
std::shared_ptr<Service> New(std::vector<Option> options = {});

}  // namespace kelvara::projectops
