/*
 * Answers stat, read, raw read and write requests on a workspace folder, reporting refusals as a
 * result code inside the response. Both reads start in FindReadTarget, which resolves the path,
 * opens a view and stats the file; a size check and a bounded read through the same view follow.
 * Stat and Write take their view and relative path from ProjectFiles instead. A Result holds an
 * error in one case here: a read that failed after its context ended. Of the service's fields
 * these methods use only guard_, in Write.
 */
#include "runnertool/fsops/service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "runnertool/fsops/internal.h"

namespace kelvara::fsops {
namespace {

using base::Unexpected;
using namespace internal;
namespace filepath = base::filepath;
using runnerproto::OperationResult;

OperationResult Succeeded() {
  OperationResult r;
  r.ok = true;
  return r;
}

// The file a read names, found and stat'ed through a view of the real
// root, so a link swapped in after the path was checked cannot lead the
// read outside. Otherwise the outcome to answer, with its path.
struct ReadTarget {
  std::unique_ptr<workspacefs::ScopedFS> view;
  std::string shown;
  platform::FileInfo info;
};
struct ReadRefusal {
  OperationResult result;
  std::string path;
};

std::expected<ReadTarget, ReadRefusal> FindReadTarget(const runnerproto::FSOperationRequest& req) {
  auto where = ResolveReadPath(req.project.workdir_hint, req.path);
  if (!where) {
    // Nothing is resolved yet, so the request's own path goes back trimmed: "../outside/secret" is
    // shown as it was asked for.
    return std::unexpected(ReadRefusal{OperationFromPathError(where.error()), std::string(base::TrimSpace(req.path))});
  }
  auto view = workspacefs::NewScopedFS(where->real_root);
  if (!view) return std::unexpected(ReadRefusal{OperationFromPathError(view.error()), where->shown});
  auto info = (*view)->Stat(where->shown);
  if (!info) {
    // Path errors are sorted out first so they keep their own code; what remains is split into
    // not_found and stat_failed.
    if (IsPathError(info.error())) return std::unexpected(ReadRefusal{OperationFromPathError(info.error()), where->shown});
    const bool missing = base::Is(info.error(), base::ErrNotExist());
    return std::unexpected(ReadRefusal{Failure(info.error().Text(), missing ? "not_found" : "stat_failed"), where->shown});
  }
  if (info->IsDir()) return std::unexpected(ReadRefusal{Failure("path is a directory", "is_directory"), where->shown});
  // A named pipe stops here, before an open that could block until some writer appears.
  if (!workspacefs::HasFileContent(info->type)) return std::unexpected(ReadRefusal{NotRegularFile(), where->shown});
  return ReadTarget{std::move(*view), std::move(where->shown), std::move(*info)};
}

// A file too large to load, or holding a NUL near its start.
runnerproto::FSReadResponse BinaryAnswer(const ReadTarget& target) {
  runnerproto::FSReadResponse resp;
  // Binary is a successful answer, not a refusal: content stays empty, and the caller learns name,
  // type and size. The size is the one from the stat, even when a bounded read was cut short
  // later.
  resp.result = Succeeded();
  resp.path = target.shown;
  resp.language = DetectLanguage(target.shown);
  resp.size = target.info.size;
  resp.binary = true;
  resp.mime_type = DetectMimeType(target.shown);
  return resp;
}

// Serves both the check before reading and a read that came back truncated. In the second case the
// reported size is the earlier stat's and may lie within the limit.
runnerproto::FSRawReadResponse RawTooLarge(const ReadTarget& target) {
  runnerproto::FSRawReadResponse resp;
  resp.result = Failure("file exceeds 64MB raw read limit", "too_large");
  resp.path = target.shown;
  resp.size = target.info.size;
  return resp;
}

}  // namespace

Service::Service() : guard_(capabilityguard::New({std::string(runnerproto::kCapabilityFSWrite)})) {}

std::shared_ptr<Service> New(const std::vector<Option>& options) {
  // std::make_shared could not reach the private constructor; New is a friend and can.
  std::shared_ptr<Service> service(new Service());
  service->logger_ = logging::Default();
  for (const Option& option : options) option(*service);
  return service;
}

base::Result<runnerproto::FSStatResponse> Service::Stat(const base::Context&, const runnerproto::FSStatRequest& req) {
  runnerproto::FSStatResponse resp;
  auto project = ProjectFiles(req.request.project.workdir_hint, req.request.path);
  if (!project) {
    resp.result = OperationFromPathError(project.error());
    return resp;
  }
  const std::string& rel = project->rel;
  auto info = project->fs->Stat(rel);
  if (!info) {
    // A missing entry is an ok answer with exists left false, so callers can ask about a path
    // before creating it. A dangling link inside the root ends here too.
    if (base::Is(info.error(), base::ErrNotExist())) {
      resp.result = Succeeded();
      resp.path_in_root = true;
      resp.path = rel == "." ? "" : rel;
    } else if (IsPathError(info.error())) {
      resp.result = OperationFromPathError(info.error());
    } else {
      resp.result = Failure(info.error().Text(), "stat_failed");
    }
    return resp;
  }
  resp.result = Succeeded();
  // The root is "." to the view but an empty path in the answer; the reads show it as ".".
  resp.path = rel == "." ? "" : rel;
  resp.exists = true;
  resp.is_dir = info->IsDir();
  resp.size = info->size;
  resp.mod_time = info->mod_time;
  resp.mime_type = DetectMimeType(rel);
  resp.language = DetectLanguage(rel);
  resp.can_read = true;
  resp.can_write = true;
  resp.path_in_root = true;
  return resp;
}

base::Result<runnerproto::FSReadResponse> Service::Read(const base::Context& ctx,
                                                        const runnerproto::FSReadRequest& req) {
  runnerproto::FSReadResponse resp;
  auto target = FindReadTarget(req.request);
  if (!target) {
    resp.result = std::move(target.error().result);
    resp.path = std::move(target.error().path);
    return resp;
  }
  // Zero or a negative value selects the default. A file of exactly the limit still passes:
  // 2097152 bytes are text under a limit of 2097152 and binary under 2097151.
  const int64_t limit = req.max_size_bytes > 0 ? req.max_size_bytes.value : kDefaultReadLimit;
  if (target->info.size > limit) return BinaryAnswer(*target);
  // Bounded again while reading: the file may have grown since the stat.
  auto content = target->view->ReadFileLimited(ctx, target->shown, limit);
  if (!content) {
    // An ended context is reported as the call's error, so it is not mistaken for a fault of the
    // file.
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    resp.result = FileOperationFailure(content.error(), "read_failed");
    resp.path = target->shown;
    return resp;
  }
  if (content->truncated) return BinaryAnswer(*target);
  const std::string& data = content->data;
  // The min keeps the probe inside short files, and an empty file has nothing to find, so it
  // counts as text. A NUL beyond the probed bytes does not make a file binary.
  if (std::memchr(data.data(), '\0', std::min(data.size(), kBinaryProbeBytes)) != nullptr) {
    return BinaryAnswer(*target);
  }
  // Path, language, size and type are the same for text, so the binary answer is reused and its
  // flag turned back. After the move below, data must not be used, since it refers to
  // content->data.
  resp = BinaryAnswer(*target);
  resp.binary = false;
  resp.content = std::move(content->data);
  return resp;
}

base::Result<runnerproto::FSRawReadResponse> Service::RawRead(const base::Context& ctx,
                                                              const runnerproto::FSRawReadRequest& req) {
  runnerproto::FSRawReadResponse resp;
  auto target = FindReadTarget(req.request);
  if (!target) {
    resp.result = std::move(target.error().result);
    resp.path = std::move(target.error().path);
    return resp;
  }
  // The bound is fixed; a request cannot change it. Going over it is a refusal here, where Read
  // would answer binary.
  if (target->info.size > kRawReadLimit) return RawTooLarge(*target);
  auto content = target->view->ReadFileLimited(ctx, target->shown, kRawReadLimit);
  if (!content) {
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    resp.result = FileOperationFailure(content.error(), "read_failed");
    resp.path = target->shown;
    return resp;
  }
  if (content->truncated) return RawTooLarge(*target);
  resp.result = Succeeded();
  resp.path = target->shown;
  resp.content.assign(content->data.begin(), content->data.end());
  resp.size = target->info.size;
  resp.mime_type = DetectMimeType(target->shown);
  resp.mod_time = target->info.mod_time;
  return resp;
}

base::Result<runnerproto::FSWriteResponse> Service::Write(const base::Context&,
                                                          const runnerproto::FSWriteRequest& req) {
  runnerproto::FSWriteResponse resp;
  // A reference into resp, so each early return below carries its refusal, with the file's path
  // left empty.
  OperationResult& result = resp.file.result;
  const int64_t limit = req.max_size_bytes >= 1 ? req.max_size_bytes.value : kDefaultReadLimit;
  // Size comes before the lease: content that is too long gets too_large even when no lease was
  // sent.
  if (static_cast<int64_t>(req.content.size()) > limit) {
    result = Failure("content exceeds 1MB limit", "too_large");
    return resp;
  }
  // The lease is passed as a pointer into req, or null when there is none; being required, a
  // missing one is denied. This runs before the path is looked at, so a denied request touches no
  // file.
  OperationResult verdict = guard_.Check({.capability = std::string(runnerproto::kCapabilityFSWrite),
                                          .scope = req.request.scope,
                                          .lease = req.request.lease ? &*req.request.lease : nullptr,
                                          .required = true});
  if (!verdict.ok) {
    result = std::move(verdict);
    return resp;
  }
  auto project = ProjectFiles(req.request.project.workdir_hint, req.request.path);
  if (!project) {
    result = OperationFromPathError(project.error());
    return resp;
  }
  workspacefs::ScopedFS& view = *project->fs;
  const std::string& rel = project->rel;
  if (rel == ".") {
    result = Failure("path is required", "path_required");
    return resp;
  }
  // A failed stat is passed over on purpose of creating new files; other trouble surfaces in the
  // steps below.
  if (auto existing = view.Stat(rel); existing && existing->IsDir()) {
    result = Failure("path is a directory", "is_directory");
    return resp;
  }
  // A parent that is a file, as in "a.txt/child", fails here. Folders made by this step stay even
  // if the write then fails.
  if (auto made = view.MkdirAll(filepath::Dir(rel), 0755); !made) {
    result = FileOperationFailure(made.error(), "mkdir_failed");
    return resp;
  }
  if (auto written = view.WriteFile(rel, req.content, 0644); !written) {
    result = FileOperationFailure(written.error(), "write_failed");
    return resp;
  }
  // The content is already in place by now, so stat_failed from here does not mean that nothing
  // was written.
  auto info = view.Stat(rel);
  if (!info) {
    result = Failure(info.error().Text(), "stat_failed");
    return resp;
  }
  result = Succeeded();
  resp.file.path = rel;
  resp.file.content = req.content;
  resp.file.size = info->size;
  resp.file.language = DetectLanguage(rel);
  resp.file.mime_type = DetectMimeType(rel);
  return resp;
}

}  // namespace kelvara::fsops
