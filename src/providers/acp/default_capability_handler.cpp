/*
 * Answers an agent's file, terminal and permission requests and reports the results to an optional
 * audit sink. File requests turn the path into an absolute one, open it directly or through a view
 * scoped to the work folder, and end in one audit record, with open and write failures going
 * through FileFailure. Terminal requests are passed to the registry, which also keeps the command
 * and start time that the later wait and kill records are built from. Permission requests go to a
 * callback that can be replaced at any time under mu_.
 */
#include "providers/acp/default_capability_handler.h"

#include <array>
#include <span>
#include <utility>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::acp {

namespace {

// A line (without its line feed) must fit a 64 KiB line buffer together
// with one more byte.
constexpr std::size_t kMaxLineBytes = 65535;
// The chunk size does not limit lines: ReadLines joins the pieces of a line that spans two chunks.
constexpr std::size_t kReadChunk = 64 * 1024;

int64_t MillisSince(base::Time start) { return base::Time::Now().Sub(start).Milliseconds(); }

// The fallback gives callers an error to return even when the context has none to offer.
base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrContextCanceled());
}

// Reads the file in chunks, stopping at the next chunk once ctx ends.
// `line` is called with each complete line (its final carriage return
// dropped) and answers whether to read on.
class ChunkReader {
 public:
  // Keeps references only, so the context and the file must outlive the reader. The chunk buffer
  // is part of the object and takes 64 KiB of stack in the functions that use it.
  ChunkReader(const base::Context& ctx, platform::File& file) : ctx_(ctx), file_(file) {}

  // The next chunk, empty at the end of the file.
  base::Result<std::string_view> Next() {
    // Checked on both sides of the read, so that a chunk which arrives while the context ends is
    // discarded and not handed on as good data.
    if (ctx_.Done()) return std::unexpected(ContextError(ctx_));
    KV_ASSIGN_OR_RETURN(std::size_t n, file_.Read(std::span<char>(buf_)));
    if (ctx_.Done()) return std::unexpected(ContextError(ctx_));
    // The view points into buf_ and is overwritten by the next call, so callers must copy what
    // they want to keep.
    return std::string_view(buf_.data(), n);
  }

 private:
  const base::Context& ctx_;
  platform::File& file_;
  std::array<char, kReadChunk> buf_{};
};

base::Result<std::string> ReadWhole(const base::Context& ctx, platform::File& file) {
  ChunkReader reader(ctx, file);
  std::string data;
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::string_view chunk, reader.Next());
    if (chunk.empty()) return data;
    // Tested before appending, so data never grows past the limit. A file of exactly 16 MiB
    // (16777216 bytes) passes; one byte more fails. Counting while reading also covers a file that
    // grows meanwhile.
    if (data.size() + chunk.size() > static_cast<std::size_t>(kMaxWholeFileReadBytes)) {
      return base::Unexpected("file is larger than the " + std::to_string(kMaxWholeFileReadBytes) +
                              "-byte limit of a whole-file read; read it by lines");
    }
    data.append(chunk);
  }
}

// Lines numbered from 1: those from `first` on, at most `count` of them
// (count <= 0: all). With a count, the line after the last one taken is
// still read, and may still fail, but not returned.
base::Result<std::string> ReadLines(const base::Context& ctx, platform::File& file, int64_t first,
                                    int64_t count) {
  ChunkReader reader(ctx, file);
  std::string out;
  // Holds the line read so far, across chunk borders. Skipped lines pass through it too, so an
  // overlong line before `first` also fails the read.
  std::string line;
  int64_t number = 0;
  int64_t taken = 0;
  // Answers whether to go on.
  auto finish_line = [&]() {
    ++number;
    // One carriage return is dropped, after the length check below has already counted it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool past = count > 0 && taken >= count;
    if (!past && number >= first) {
      // Asks taken and not whether out is empty, so that leading empty lines survive: an empty
      // line followed by "a" gives "\na".
      if (taken > 0) out += '\n';
      out += line;
      ++taken;
    }
    line.clear();
    return !past;
  };
  auto too_long = [] { return base::Unexpected("line longer than the 64 KiB line buffer"); };
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::string_view chunk, reader.Next());
    if (chunk.empty()) break;
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      // Without a line feed lf is npos, and substr then yields the whole rest of the chunk.
      std::string_view piece = chunk.substr(0, lf);
      // Checked before appending, which keeps the memory for one line bounded even when the file
      // has no line feeds at all.
      if (line.size() + piece.size() > kMaxLineBytes) return too_long();
      line.append(piece);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (!finish_line()) return out;
    }
  }
  // Takes a last line that has no line feed. A file ending in a line feed leaves line empty here,
  // so "a\n" counts as one line and not two.
  if (!line.empty()) finish_line();
  return out;
}

}  // namespace

DefaultCapabilityHandler::DefaultCapabilityHandler(std::string work_dir, bool trust_all_paths,
                                                   logging::Logger logger,
                                                   WorkChangeFunc work_change,
                                                   int64_t output_max_bytes,
                                                   std::shared_ptr<AuditSink> audit_sink)
    : work_dir_(std::move(work_dir)),
      trust_all_paths_(trust_all_paths),
      logger_(logger.With({{"component", "capability_handler"}})),
      terminals_(std::make_unique<TerminalRegistry>(std::move(work_change))),
      audit_sink_(std::move(audit_sink)) {
  // Zero or a negative value leaves the registry's own cap in place.
  if (output_max_bytes > 0) terminals_->SetOutputMaxBytes(output_max_bytes);
}

void DefaultCapabilityHandler::SetPermissionCallback(PermissionCallback callback) {
  base::MutexLock lock(mu_);
  permission_callback_ = std::move(callback);
}

void DefaultCapabilityHandler::SetCommandEnvironment(CommandEnvironment environment) {
  terminals_->SetEnvironment(std::move(environment));
}

void DefaultCapabilityHandler::Cleanup() { terminals_->KillAll(); }

// Only builds the path; it does not confine it. "../x" comes out as a path outside the work
// folder, and refusing that is left to the scoped view.
std::string DefaultCapabilityHandler::AbsolutePath(std::string_view path) const {
  return base::filepath::IsAbs(path) ? base::filepath::Clean(path) : base::filepath::Join({work_dir_, path});
}

void DefaultCapabilityHandler::AuditFile(const base::Context& ctx, std::string_view operation,
                                         std::string_view path, std::string_view status,
                                         base::Time start,
                                         std::optional<std::string_view> error) {
  if (audit_sink_) {
    audit_sink_->LogFileOperation(ctx, operation, path, status, MillisSince(start), error);
  }
}

// Writes the audit record and returns the error for the caller to pass on, so callers must not
// audit the same failure again. The two path errors of the scoped view become "denied"; all others
// are "error" and get the name of the failed step in front. Wrapping keeps the cause, so base::Is
// still finds it.
base::Error DefaultCapabilityHandler::FileFailure(const base::Context& ctx,
                                                  std::string_view operation,
                                                  std::string_view path, std::string_view step,
                                                  base::Time start, const base::Error& err) {
  if (base::Is(err, workspacefs::ErrPathOutsideRoot()) ||
      base::Is(err, workspacefs::ErrPathNotRelative())) {
    base::Error denied = base::Wrap(err, "path escapes work directory");
    AuditFile(ctx, operation, path, kAuditDenied, start, denied.Text());
    return denied;
  }
  AuditFile(ctx, operation, path, kAuditError, start, err.Text());
  return base::Wrap(err, step);
}

// With neither line nor limit the file comes back byte for byte, up to the whole-file limit. With
// either one it is read by lines, which turns CRLF into LF and drops the final line feed.
base::Result<std::string> DefaultCapabilityHandler::HandleReadFile(
    const base::Context& ctx, std::string_view /*session_id*/, std::string_view path,
    std::optional<int64_t> line, std::optional<int64_t> limit) {
  base::Time start = base::Time::Now();
  std::string abs = AbsolutePath(path);
  // Fails before the file system is touched, and returns the context's error without a step name.
  if (ctx.Done()) {
    base::Error err = ContextError(ctx);
    AuditFile(ctx, kAuditFileRead, abs, kAuditError, start, err.Text());
    return std::unexpected(err);
  }
  logger_.Debug("reading file", {{"path", abs},
                                 {"line", line ? std::to_string(*line) : ""},
                                 {"limit", limit ? std::to_string(*limit) : ""}});

  base::Result<std::unique_ptr<platform::File>> opened = [&]() {
    if (trust_all_paths_) return workspacefs::OpenRegularFile(abs, platform::kReadOnly, 0);
    // The view is needed only to open the file. It is closed before the read starts, and the
    // opened file is used on its own from then on.
    auto view = workspacefs::NewScopedFS(work_dir_);
    if (!view) return base::Result<std::unique_ptr<platform::File>>(std::unexpected(view.error()));
    auto file = (*view)->Open(abs);
    (void)(*view)->Close();
    return file;
  }();
  if (!opened) return std::unexpected(FileFailure(ctx, kAuditFileRead, abs, "open file", start,
                                                  opened.error()));
  std::unique_ptr<platform::File> file = std::move(*opened);

  bool whole = !line && !limit;
  base::Result<std::string> content =
      whole ? ReadWhole(ctx, *file) : ReadLines(ctx, *file, line.value_or(1), limit.value_or(0));
  (void)file->Close();
  if (!content) {
    // When the context ended during the read, its error is reported in place of whatever the read
    // returned. The audit record gets the bare text, the caller the one with the step name.
    base::Error err = ctx.Done() ? ContextError(ctx) : content.error();
    AuditFile(ctx, kAuditFileRead, abs, kAuditError, start, err.Text());
    return std::unexpected(base::Wrap(err, whole ? "read file" : "scan file"));
  }
  AuditFile(ctx, kAuditFileRead, abs, kAuditSuccess, start, std::nullopt);
  return content;
}

base::Status DefaultCapabilityHandler::HandleWriteFile(const base::Context& ctx,
                                                       std::string_view /*session_id*/,
                                                       std::string_view path,
                                                       std::string_view content) {
  base::Time start = base::Time::Now();
  std::string abs = AbsolutePath(path);
  logger_.Debug("writing file", {{"path", abs}, {"size", static_cast<int64_t>(content.size())}});
  std::string parent = base::filepath::Dir(abs);

  // The lambda gathers each way of failing into one status, so that a single place below audits
  // the outcome.
  base::Status written = [&]() -> base::Status {
    if (trust_all_paths_) {
      KV_RETURN_IF_ERROR(platform::DefaultFileSystem().MkdirAll(parent, 0755));
      KV_ASSIGN_OR_RETURN(
          std::unique_ptr<platform::File> file,
          workspacefs::OpenRegularFile(
              abs, platform::kWriteOnly | platform::kCreate | platform::kTruncate, 0644));
      // Close runs even after a failed write, and its own error counts too, because a file system
      // may report a write failure only then.
      std::vector<base::Error> errs;
      if (auto w = file->Write(content); !w) errs.push_back(w.error());
      if (auto c = file->Close(); !c) errs.push_back(c.error());
      return base::JoinStatus(errs);
    }
    KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view,
                        workspacefs::NewScopedFS(work_dir_));
    // The status is held in a variable and not returned at once, so that the view is closed on
    // failure as well. The file is written only if its parent folders could be made.
    base::Status done = view->MkdirAll(parent, 0755);
    if (done) done = view->WriteFile(abs, content, 0644);
    (void)view->Close();
    return done;
  }();
  if (!written) {
    return std::unexpected(
        FileFailure(ctx, kAuditFileWrite, abs, "write file", start, written.error()));
  }
  AuditFile(ctx, kAuditFileWrite, abs, kAuditSuccess, start, std::nullopt);
  return base::Ok();
}

base::Result<std::string> DefaultCapabilityHandler::HandleCreateTerminal(
    const base::Context& ctx, const CreateTerminalParams& params) {
  base::Time start = base::Time::Now();
  std::string args;
  // The joined text serves the debug log alone; the audit record builds its command line with
  // TerminalCommandLine.
  if (params.args) {
    for (const std::string& a : *params.args) args += (args.empty() ? "" : " ") + a;
  }
  logger_.Debug("creating terminal",
                {{"command", params.command}, {"args", args}, {"cwd", params.cwd}});
  base::Result<std::string> id = terminals_->Create(params, work_dir_);
  // Only a failed start is audited here. A started command gets its record from a later wait or
  // kill.
  if (!id) {
    if (audit_sink_) {
      audit_sink_->LogCommandExec(ctx, TerminalCommandLine(params.command, params.args),
                                  kAuditError, MillisSince(start), id.error().Text());
    }
    return id;
  }
  // Uses the time taken before Create, so the durations reported later include the start itself.
  terminals_->SetStartTime(*id, start);
  return id;
}

base::Result<TerminalOutputResult> DefaultCapabilityHandler::HandleTerminalOutput(
    const base::Context& /*ctx*/, std::string_view /*session_id*/, std::string_view terminal_id) {
  return terminals_->GetOutput(terminal_id);
}

base::Result<TerminalWaitResult> DefaultCapabilityHandler::HandleTerminalWait(
    const base::Context& ctx, std::string_view /*session_id*/, std::string_view terminal_id) {
  // The record can only be written after the wait, since its status depends on the exit code. Each
  // wait on a terminal writes its own record.
  base::Result<TerminalWaitResult> result = terminals_->WaitForExit(ctx, terminal_id);
  if (audit_sink_) {
    auto [command, start] = terminals_->GetCommandInfo(terminal_id);
    // Without a command there is nothing to name in a record, so none is written; the caller still
    // gets the wait's result.
    if (!command.empty()) {
      int64_t ms = MillisSince(start);
      // A non-zero exit is an error for the audit only, for example "exit code 2"; the caller
      // receives it as a normal result.
      if (!result) {
        audit_sink_->LogCommandExec(ctx, command, kAuditError, ms, result.error().Text());
      } else if (result->exit_code != 0) {
        audit_sink_->LogCommandExec(ctx, command, kAuditError, ms,
                                    "exit code " + std::to_string(result->exit_code));
      } else {
        audit_sink_->LogCommandExec(ctx, command, kAuditSuccess, ms, std::nullopt);
      }
    }
  }
  return result;
}

base::Status DefaultCapabilityHandler::HandleTerminalKill(const base::Context& ctx,
                                                          std::string_view /*session_id*/,
                                                          std::string_view terminal_id) {
  // The record is written before Kill runs, so it tells of the request and not of its outcome.
  if (audit_sink_) {
    auto [command, start] = terminals_->GetCommandInfo(terminal_id);
    if (!command.empty()) {
      audit_sink_->LogCommandExec(ctx, command, kAuditCancelled, MillisSince(start),
                                  std::nullopt);
    }
  }
  return terminals_->Kill(terminal_id);
}

base::Status DefaultCapabilityHandler::HandleTerminalRelease(const base::Context& /*ctx*/,
                                                             std::string_view /*session_id*/,
                                                             std::string_view terminal_id) {
  return terminals_->Release(terminal_id);
}

base::Result<PermissionOutcome> DefaultCapabilityHandler::HandlePermissionRequest(
    const base::Context& ctx, const RequestPermissionParams& params) {
  // The callback is copied under the lock and called after its release. Calling it with mu_ held
  // would block SetPermissionCallback for as long as the decision takes, and deadlock if the
  // callback itself replaced the callback.
  PermissionCallback callback;
  {
    base::MutexLock lock(mu_);
    callback = permission_callback_;
  }
  // With no callback the request counts as cancelled, and no decision is audited. The same holds
  // for a callback that fails: its error goes straight to the caller.
  if (!callback) return PermissionOutcome{"cancelled", ""};
  KV_ASSIGN_OR_RETURN(PermissionOutcome outcome, callback(ctx, params));
  // Points into params.options, which stays unchanged for the whole call. It remains null when the
  // returned id matches no option.
  const PermissionOption* chosen = nullptr;
  if (params.options) {
    for (const PermissionOption& option : *params.options) {
      if (option.option_id == outcome.option_id) {
        chosen = &option;
        break;
      }
    }
  }
  // Judged by the kind of the chosen option, not by the outcome's text. An unknown id is therefore
  // recorded as not granted with scope "once", while the outcome itself is returned unaltered.
  bool granted = chosen && (chosen->kind == "allow_once" || chosen->kind == "allow_always");
  bool always = chosen && (chosen->kind == "allow_always" || chosen->kind == "reject_always");
  std::string tool_kind =
      params.tool_call && !params.tool_call->kind.empty() ? params.tool_call->kind : "unknown";
  if (audit_sink_) {
    audit_sink_->LogPermission(ctx, granted, tool_kind, always ? "always" : "once", "");
  }
  return outcome;
}

}  // namespace kelvara::acp
