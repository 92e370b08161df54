// The runner's temporary working folders of a chat's agent: asked for by a
// connect, they live as long as the agent process that runs in them.
#include <utility>

#include "base/error.h"
#include "platform/file_system.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

base::Result<std::string> Runner::RunnerTemporaryWorkdir(std::string_view chat_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) return it->second.path;
  auto made = platform::DefaultFileSystem().MkdirTemp(platform::TempDir(), "kelvara-acp-*");
  if (!made) return base::Unexpected(base::Wrap(made.error(), "acpexec: create runner temporary workdir"));
  temporary_workdirs_[std::string(chat_id)] = {*made, "", false};
  return *made;
}

void Runner::MarkTemporaryWorkdirStart(std::string_view chat_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) it->second.start_in_flight = true;
}

void Runner::BindTemporaryWorkdir(std::string_view chat_id, std::string_view process_id) {
  base::MutexLock lock(temporary_workdir_mu_);
  if (auto it = temporary_workdirs_.find(chat_id); it != temporary_workdirs_.end()) {
    it->second.process_id = std::string(process_id);
    it->second.start_in_flight = false;
  }
}

base::Status Runner::SettleTemporaryWorkdirStartFailure(std::string_view chat_id) {
  if (manager_ == nullptr) return base::Unexpected("acpexec: ACP manager is not configured");
  std::string unused;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end()) return base::Ok();
    if (!it->second.start_in_flight) {
      if (!it->second.process_id.empty()) return base::Ok();
      unused = std::move(it->second.path);
      temporary_workdirs_.erase(it);
    }
  }
  if (!unused.empty()) {
    if (auto removed = platform::DefaultFileSystem().RemoveAll(unused); !removed) {
      return base::Unexpected(base::Wrap(removed.error(), "acpexec: remove unused temporary workdir"));
    }
    return base::Ok();
  }
  return manager_->WithChatProcessLifecycle(chat_id, [this, chat_id](acp::ChatProcessLifecycle&) {
    if (auto current = manager_->GetRegistry().Get(chat_id); current != nullptr) {
      BindTemporaryWorkdir(chat_id, current->ID());
    } else {
      CleanupTemporaryWorkdir(chat_id);
    }
    return base::Ok();
  });
}

void Runner::CleanupTemporaryWorkdir(std::string_view chat_id) {
  std::string path;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end()) return;
    path = std::move(it->second.path);
    temporary_workdirs_.erase(it);
  }
  (void)platform::DefaultFileSystem().RemoveAll(path);
}

void Runner::CleanupTemporaryWorkdirForProcess(std::string_view chat_id, std::string_view process_id) {
  std::string path;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    auto it = temporary_workdirs_.find(chat_id);
    if (it == temporary_workdirs_.end() || it->second.process_id.empty() || it->second.process_id != process_id) return;
    if (it->second.start_in_flight) {
      // The start under way keeps the folder.
      it->second.process_id.clear();
      return;
    }
    path = std::move(it->second.path);
    temporary_workdirs_.erase(it);
  }
  (void)platform::DefaultFileSystem().RemoveAll(path);
}

void Runner::CleanupAllTemporaryWorkdirs() {
  std::map<std::string, TemporaryWorkdir, std::less<>> old;
  {
    base::MutexLock lock(temporary_workdir_mu_);
    old.swap(temporary_workdirs_);
  }
  for (const auto& [chat, dir] : old) (void)platform::DefaultFileSystem().RemoveAll(dir.path);
}

}  // namespace kelvara::acpexec
