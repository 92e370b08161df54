// Turn attachments on this machine: content attachments written below a
// per-chat, per-turn folder after their size and SHA-256 are checked,
// project-file attachments resolved inside the turn's working folder, and
// the read access the file-read tool has to a chat's delivered files.
//
// Every name below the root goes through confined folder handles that
// refuse links, "..", and absolute names; each folder and file is compared
// (device and inode) with its lookup after it is opened, so one swapped for
// a link or another file in between is refused, never followed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"
#include "runnerproto/attachment_payload.h"
#include "runnerproto/turn_dispatch.h"

namespace kelvara::turnattachments {

// One delivered attachment.
struct File {
  std::string name;       // as shown to the model
  std::string path;       // below the root, or the resolved project file
  std::string mime_type;  // trimmed

  bool operator==(const File&) const = default;
};

// Writes content attachments below `root`: "<root>/<chat id>/<turn id>/
// <%03d>-<name>", folders 0700, files 0600 created exclusively and written
// once. An empty root is the default below the home folder
// (".local/share/kelvara/attachments"); any other must be absolute. Holds
// no state besides the root and takes no lock: each turn writes its own
// folder, and concurrent deliveries of one turn agree through exclusive
// creation and the comparison of a file already there.
struct Store {
  std::string root;

  // The root folder: "attachment root must be absolute", or "resolve
  // attachment storage: <cause>" when the home folder is unknown.
  base::Result<std::string> Path() const;

  // Materialize with the dispatch's attachments, chat id, turn id, project
  // id and working folder.
  base::Result<std::vector<File>> ForTurn(const runnerproto::DispatchTurn& dispatch) const;

  // One File per attachment, in order; nothing is created for a list
  // without content attachments. On failure no list is returned and every
  // file this call created is removed again (its folders stay). Errors
  // carry the texts of the delivery table: "attachment 2: size mismatch",
  // "attachment 3 has unsupported kind \"x\"", "attachment \"001-a\"
  // differs from the accepted contents", the project-file errors without
  // a position, and the folder errors.
  base::Result<std::vector<File>> Materialize(const std::vector<runnerproto::AttachmentPayload>& attachments,
                                              std::string_view chat_id, std::string_view turn_id,
                                              std::string_view project_id,
                                              std::string_view working_dir) const;
};

// Read access to the attachments delivered to one chat.
struct ChatFiles {
  Store store;
  std::string chat_id;

  // The delivered file at the absolute `path` ("<root>/<chat>/<turn>/<file>"),
  // opened read-only without blocking; the caller closes it. Neither file
  // nor error (nullptr) when the chat id is not a folder name, the path is
  // relative or lies outside the chat's folder. Fails with "expected a
  // delivered attachment file" for any other depth, "attachment is not a
  // regular file", "attachment changed during read", or the folder errors.
  base::Result<std::unique_ptr<platform::File>> Open(std::string_view path) const;
};

// "The user attached a, b and c with no message.": the labels of the files
// with a path (trimmed name, else the path's last element).
std::string FilesOnlyNotice(const std::vector<File>& files);

// A chat or turn id usable as one folder name: not blank, not ".", local,
// and without "/" or "\".
bool ValidDirectoryName(std::string_view name);

// The shown name of a content attachment at 1-based `position`: the last
// element of its trimmed name (either separator), else "attachment-<n>".
std::string RunnerAttachmentName(std::string_view name, int position);

}  // namespace kelvara::turnattachments
