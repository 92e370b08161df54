// The confinement shared by the file tools and the command tool: every
// path a model names is taken through a workspace view opened on the turn's
// working folder, and file changes of one path are serialised process-wide.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "executionplane/turnattachments/store.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::tools {

// One per tool executor. Immutable once handed to the tools (set
// `attached_files` before), so any number of calls may share it.
class PathValidator {
 public:
  // The working folder made absolute (the current folder when empty; as
  // given when it cannot be made absolute) and cleaned. The workspace path
  // is the root of a view opened on it, or that folder when none opens.
  explicit PathValidator(std::string_view working_dir);

  // The chat's delivered attachments, which read_file may also open. Empty
  // (no chat) opens none.
  turnattachments::ChatFiles attached_files;

  // A new view on the working folder; the caller closes it.
  base::Result<std::unique_ptr<workspacefs::ScopedFS>> Files() const;
  // The absolute path of a folder inside the workspace: "file not found",
  // "path is not a directory", or the mapped errors of the view.
  base::Result<std::string> ValidateDirectory(std::string_view path) const;
  // `path` relative to the workspace path, or unchanged when it cannot be
  // expressed so.
  std::string RelativePath(std::string_view path) const;
  const std::string& WorkspacePath() const { return workspace_path_; }
  const std::string& RequestedPath() const { return requested_path_; }

  // Checks on an open view. An empty path is the view's root.
  base::Result<std::string> ValidatePath(workspacefs::ScopedFS& view, std::string_view path) const;
  // "file not found" for a missing path.
  base::Result<std::string> StatPath(workspacefs::ScopedFS& view, std::string_view path,
                                     platform::FileInfo* info) const;
  // "path is not a file" for a folder, "path is not a regular file" for a
  // device, pipe or socket.
  base::Result<std::string> ValidateFile(workspacefs::ScopedFS& view, std::string_view path,
                                         platform::FileInfo* info) const;
  base::Result<std::string> ValidateDirectory(workspacefs::ScopedFS& view,
                                              std::string_view path) const;

  // A delivered attachment of the chat when `path` names one, else a
  // regular file inside the workspace, open for reading.
  base::Result<std::unique_ptr<platform::File>> OpenFileForRead(std::string_view path) const;

 private:
  std::string workspace_path_;
  std::string requested_path_;
};

// The view's errors in the tools' words (also when wrapped): outside the
// root or not relative -> "path traversal not allowed", a blank path ->
// "path is required"; any other unchanged.
base::Error MapWorkspaceFSError(const base::Error& err);

// Runs `op` holding the process-wide lock of the cleaned `path`; calls on
// other paths run meanwhile. The table entry lives while someone holds or
// waits for it.
base::Status WithFileMutationQueue(std::string_view path, const std::function<base::Status()>& op);
// Entries currently in the table, for tests.
std::size_t FileMutationQueueSizeForTesting();

}  // namespace kelvara::tools
