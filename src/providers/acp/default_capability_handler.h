// The stock answers to an agent's file, terminal and permission requests:
// files resolved against the turn's work folder (and confined to it unless
// all paths are trusted), terminals through a TerminalRegistry, permission
// through the owner's callback, each step told to an optional audit sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "logging/logger.h"
#include "providers/acp/capability_handler.h"
#include "providers/acp/command_environment.h"
#include "providers/acp/terminal_registry.h"

namespace kelvara::acp {

// Texts of AuditOperation and AuditStatus.
inline constexpr std::string_view kAuditFileRead = "file_read";
inline constexpr std::string_view kAuditFileWrite = "file_write";
inline constexpr std::string_view kAuditSuccess = "success";
inline constexpr std::string_view kAuditError = "error";
inline constexpr std::string_view kAuditDenied = "denied";
inline constexpr std::string_view kAuditCancelled = "cancelled";

// The largest whole-file read answered: a bigger file would make one JSON
// line that agents refuse, after loading it all into memory.
inline constexpr int64_t kMaxWholeFileReadBytes = 16 << 20;

// Receives one record per file operation, terminal wait or kill, failed
// terminal start and permission decision. Durations are whole milliseconds.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void LogCommandExec(const base::Context& ctx, std::string_view command,
                              std::string_view status, int64_t duration_ms,
                              std::optional<std::string_view> error) = 0;
  virtual void LogFileOperation(const base::Context& ctx, std::string_view operation,
                                std::string_view path, std::string_view status,
                                int64_t duration_ms, std::optional<std::string_view> error) = 0;
  virtual void LogPermission(const base::Context& ctx, bool granted, std::string_view tool_kind,
                             std::string_view scope_type, std::string_view scope_value) = 0;
};

using PermissionCallback = std::function<base::Result<PermissionOutcome>(
    const base::Context& ctx, const RequestPermissionParams& params)>;

class DefaultCapabilityHandler final : public CapabilityHandler {
 public:
  // `output_max_bytes` > 0 replaces the terminals' 1 MiB output cap.
  DefaultCapabilityHandler(std::string work_dir, bool trust_all_paths, logging::Logger logger,
                           WorkChangeFunc work_change, int64_t output_max_bytes,
                           std::shared_ptr<AuditSink> audit_sink);

  void SetPermissionCallback(PermissionCallback callback);
  void SetCommandEnvironment(CommandEnvironment environment);
  std::vector<int> TerminalPIDs() const { return terminals_->RunningPIDs(); }
  TerminalRegistry& Terminals() { return *terminals_; }

  void Cleanup() override;
  base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                 const CreateTerminalParams& params) override;
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override;
  base::Result<std::string> HandleReadFile(const base::Context& ctx, std::string_view session_id,
                                           std::string_view path, std::optional<int64_t> line,
                                           std::optional<int64_t> limit) override;
  base::Status HandleTerminalKill(const base::Context& ctx, std::string_view session_id,
                                  std::string_view terminal_id) override;
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view terminal_id) override;
  base::Status HandleTerminalRelease(const base::Context& ctx, std::string_view session_id,
                                     std::string_view terminal_id) override;
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view terminal_id) override;
  base::Status HandleWriteFile(const base::Context& ctx, std::string_view session_id,
                               std::string_view path, std::string_view content) override;

 private:
  std::string AbsolutePath(std::string_view path) const;
  base::Error FileFailure(const base::Context& ctx, std::string_view operation,
                          std::string_view path, std::string_view step, base::Time start,
                          const base::Error& err);
  void AuditFile(const base::Context& ctx, std::string_view operation, std::string_view path,
                 std::string_view status, base::Time start, std::optional<std::string_view> error);

  const std::string work_dir_;
  const bool trust_all_paths_;
  const logging::Logger logger_;
  const std::unique_ptr<TerminalRegistry> terminals_;
  const std::shared_ptr<AuditSink> audit_sink_;
  mutable base::Mutex mu_;
  PermissionCallback permission_callback_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::acp
