// read_file, write_file and edit_file.
#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/tool_input.h"

namespace kelvara::tools {
namespace {

// Line numbers are 1-based and inclusive. Both left at 0 select the whole file unchanged; any
// other value selects line mode, which rebuilds the text from separate lines.
struct ReadFileInput {
  std::string path;
  int64_t start_line = 0;
  int64_t end_line = 0;

  static constexpr auto JsonFields() {
    using T = ReadFileInput;
    return base::JsonRecord("tools.ReadFileInput", base::JsonField("path", &T::path),
                            base::JsonField("start_line", &T::start_line),
                            base::JsonField("end_line", &T::end_line));
  }
};
KV_JSON_DECLARE(ReadFileInput);
KV_JSON_DEFINE(ReadFileInput);

struct WriteFileInput {
  std::string path;
  std::string content;
  bool create_directories = false;

  static constexpr auto JsonFields() {
    using T = WriteFileInput;
    return base::JsonRecord("tools.WriteFileInput", base::JsonField("path", &T::path),
                            base::JsonField("content", &T::content),
                            base::JsonField("create_directories", &T::create_directories));
  }
};
KV_JSON_DECLARE(WriteFileInput);
KV_JSON_DEFINE(WriteFileInput);

struct EditFileEdit {
  std::string old_text;
  std::string new_text;

  static constexpr auto JsonFields() {
    using T = EditFileEdit;
    return base::JsonRecord("tools.EditFileEdit", base::JsonField("old_text", &T::old_text),
                            base::JsonField("new_text", &T::new_text));
  }
};
KV_JSON_DECLARE(EditFileEdit);
KV_JSON_DEFINE(EditFileEdit);

struct EditFileInput {
  std::string path;
  // Empty when the key is absent. EditFile refuses that and an empty list alike, and ApplyEdits
  // relies on it when it dereferences the value unchecked.
  std::optional<std::vector<EditFileEdit>> edits;

  static constexpr auto JsonFields() {
    using T = EditFileInput;
    return base::JsonRecord("tools.EditFileInput", base::JsonField("path", &T::path),
                            base::JsonField("edits", &T::edits));
  }
};
KV_JSON_DECLARE(EditFileInput);
KV_JSON_DEFINE(EditFileInput);

// Half-open byte range [start, end) in the original content. `edit` points into the caller's
// vector of edits, which must stay alive and unresized while the ranges are in use.
struct EditRange {
  std::size_t start = 0;
  std::size_t end = 0;
  const EditFileEdit* edit = nullptr;
};

// The whole file, or "file exceeds size limit" when more than the limit
// arrives.
base::Result<std::string> ReadWhole(platform::File& file) {
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    // Room for one byte more than the limit tells a full file from one that is too large. At
    // exactly kMaxFileBytes one byte of room is left, the next read returns 0 and the content is
    // accepted; one byte more uses up the room and fails.
    std::size_t room = static_cast<std::size_t>(kMaxFileBytes + 1) - out.size();
    if (room == 0) return base::Unexpected("file exceeds size limit");
    KV_ASSIGN_OR_RETURN(std::size_t n,
                        file.Read(std::span<char>(chunk.data(), std::min(room, chunk.size()))));
    if (n == 0) return out;
    out.append(chunk.data(), n);
  }
}

// Lines start..end (1-based, end 0 = to the end) joined with "\n".
base::Result<std::string> ReadLines(platform::File& file, int64_t start, int64_t end) {
  LineReader reader(file);
  std::string out, line;
  // A flag and not out.empty(), because an empty first line must still get its separator: the
  // lines "" and "b" give "\nb".
  bool first = true;
  for (int64_t number = 1;; ++number) {
    // Checked before the next read, so a line after the range that is too long for the reader
    // cannot fail the call.
    if (end > 0 && number > end) break;
    KV_ASSIGN_OR_RETURN(bool more, reader.Next(line));
    if (!more) break;
    // Skipped lines still pass through the reader, so one that is too long fails even ahead of the
    // range. A start below 1 behaves like 1.
    if (number < start) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

base::Result<std::string> ReadFileContent(const base::Context& ctx,
                                          const std::shared_ptr<platform::File>& file,
                                          int64_t start, int64_t end) {
  base::Result<std::string> content;
  {
    // The inner block ends the guard right after the read, before ctx is checked here and before
    // ReadFile closes the file.
    CloseOnDone guard(ctx, file);
    content = (start == 0 && end == 0) ? ReadWhole(*file) : ReadLines(*file, start, end);
  }
  // If ctx ended during the read, its error replaces whatever the read returned, be it content or
  // a failure.
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  return content;
}

base::Result<mcp::ToolResult> ReadFile(const PathValidator& validator, const base::Context& ctx,
                                       std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(ReadFileInput input, DecodeInput<ReadFileInput>(arguments));
  if (input.path.empty()) return base::Unexpected("path is required");
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  // The validator checks and opens in one call, and everything after works on the open file, so
  // the size checked below belongs to the same file that is read.
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> opened, validator.OpenFileForRead(input.path));
  std::shared_ptr<platform::File> file = std::move(opened);
  // Called on the spot so that its early returns still reach the Close below.
  auto content = [&]() -> base::Result<std::string> {
    KV_ASSIGN_OR_RETURN(platform::FileInfo info, file->Stat());
    // Applies to line ranges too, since ReadLines has no total limit of its own. ReadWhole counts
    // again, because the file can grow after this check.
    if (info.size > kMaxFileBytes) return base::Unexpected("file exceeds size limit");
    auto read = ReadFileContent(ctx, file, input.start_line, input.end_line);
    if (!read) return base::Unexpected(MapWorkspaceFSError(read.error()));
    return read;
  }();
  (void)file->Close();
  if (!content) return base::Unexpected(content.error());
  return mcp::NewTextResult(std::move(*content));
}

// Runs `body` with a new view, closing it on every way out.
template <typename Body>
base::Result<mcp::ToolResult> WithView(const PathValidator& validator, Body body) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view, validator.Files());
  // Returns inside `body`, including those made by the KV_ macros, leave only the lambda, so the
  // view is still closed below.
  base::Result<mcp::ToolResult> result = body(*view);
  (void)view->Close();
  return result;
}

base::Result<mcp::ToolResult> WriteFile(const PathValidator& validator, std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(WriteFileInput input, DecodeInput<WriteFileInput>(arguments));
  if (input.path.empty()) return base::Unexpected("path is required");
  return WithView(validator, [&](workspacefs::ScopedFS& view) -> base::Result<mcp::ToolResult> {
    KV_ASSIGN_OR_RETURN(std::string abs, validator.ValidatePath(view, input.path));
    // Keyed by the validated absolute path, which EditFile uses as well, so a write and an edit of
    // the same file do not interleave.
    KV_RETURN_IF_ERROR(WithFileMutationQueue(abs, [&]() -> base::Status {
      if (input.create_directories) {
        // Dir(abs) is the parent of the target. Without create_directories a missing parent makes
        // the write below fail.
        auto made = view.MkdirAll(base::filepath::Dir(abs), 0755);
        if (!made) {
          return base::Unexpected(base::Wrap(MapWorkspaceFSError(made.error()), "create directories"));
        }
      }
      // The mode matters for a new file; an existing one keeps its permissions.
      auto written = view.WriteFile(abs, input.content, 0644);
      if (!written) return base::Unexpected(MapWorkspaceFSError(written.error()));
      return base::Ok();
    }));
    return mcp::NewTextResult("Successfully wrote " + std::to_string(input.content.size()) +
                              " bytes to " + validator.RelativePath(abs));
  });
}

// Finds each old_text in the original content, never in the result of an earlier edit, so the
// order in which edits are given does not matter. On success the ranges are sorted by start and do
// not overlap, which ApplyEdits needs. In "aaa bc def", "bc" gives [4, 6) and "aaa b" gives [0,
// 5); as 4 < 5, the pair is refused.
base::Result<std::vector<EditRange>> ResolveEditFileRanges(std::string_view content,
                                                           const std::vector<EditFileEdit>& edits) {
  std::vector<EditRange> ranges;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string& old_text = edits[i].old_text;
    const std::string prefix = "edits[" + std::to_string(i) + "].old_text";
    // An empty string matches at every position, so it could never name one place.
    if (old_text.empty()) return base::Unexpected(prefix + " is required");
    std::size_t first = content.find(old_text);
    if (first == std::string_view::npos) return base::Unexpected(prefix + " not found");
    // Different first and last matches mean more than one place. This also catches matches that
    // overlap each other: "aa" in "aaa" is found at 0 and at 1.
    if (content.rfind(old_text) != first) {
      return base::Unexpected(prefix +
                              " appears more than once; provide a larger unique exact match");
    }
    ranges.push_back({first, first + old_text.size(), &edits[i]});
  }
  // Once sorted, comparing each range with the one before it is enough to find any overlap.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const EditRange& a, const EditRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Strictly less, so touching ranges are allowed: [0, 4) and [4, 14) pass. Two edits with the
    // same old_text get the same range and fail here.
    if (ranges[i].start < ranges[i - 1].end) {
      return base::Unexpected("edits overlap; merge nearby changes into one exact replacement");
    }
  }
  return ranges;
}

// Puts the prefix before each line of the text. A final newline ends the last line and does not
// add an empty one: "2\n\n3\n" with '+' gives "+2", "+" and "+3". Empty text still gives one line
// holding just the prefix.
void WriteDiffLines(std::string& out, char prefix, std::string_view text) {
  if (text.empty()) {
    out += prefix;
    out += '\n';
    return;
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes the rest of the text.
    std::string_view piece = text.substr(0, nl);
    out += prefix;
    out += piece;
    out += '\n';
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// Built from the edits' own texts, in file order, with no context lines or line numbers. A
// deletion therefore shows its removed lines followed by a bare "+".
std::string FormatEditFileDiff(std::string_view display_path, const std::vector<EditRange>& ranges) {
  std::string out = "--- " + std::string(display_path) + "\n+++ " + std::string(display_path) + "\n";
  for (const EditRange& r : ranges) {
    WriteDiffLines(out, '-', r.edit->old_text);
    WriteDiffLines(out, '+', r.edit->new_text);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads, changes and writes the file, so it has to run inside the file's mutation queue; otherwise
// two edits could start from the same content and one would be lost. Every refusal returns before
// the write, so either all edits are applied or none.
base::Result<std::string> ApplyEdits(const PathValidator& validator, workspacefs::ScopedFS& view,
                                     const base::Context& ctx, const std::string& abs,
                                     const EditFileInput& input) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  auto info = view.Stat(abs);
  if (!info) return base::Unexpected(MapWorkspaceFSError(info.error()));
  if (info->size > kMaxFileBytes) return base::Unexpected("file exceeds size limit");
  auto content = view.ReadFile(ctx, abs);
  if (!content) return base::Unexpected(MapWorkspaceFSError(content.error()));
  KV_ASSIGN_OR_RETURN(std::vector<EditRange> ranges, ResolveEditFileRanges(*content, *input.edits));
  std::string updated = *content;
  // Goes from the last range to the first, so a replacement of another length does not shift
  // ranges still to be done. In "one two three\n", replacing [4, 14) first leaves [0, 4) valid.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    updated.replace(it->start, it->end - it->start, it->edit->new_text);
  }
  // Compares the final text, so one edit that changes nothing is accepted beside another that
  // does. The message repeats the path as the caller gave it, for example "./f.txt".
  if (updated == *content) return base::Unexpected("edits did not change " + input.path);
  // Passes on the permission bits read by Stat above, so a script stays executable.
  auto written = view.WriteFile(abs, updated, info->Perm());
  if (!written) return base::Unexpected(MapWorkspaceFSError(written.error()));
  auto rel = base::filepath::Rel(validator.WorkspacePath(), abs);
  std::string display = rel ? *rel : abs;
  return "Successfully applied " + std::to_string(input.edits->size()) + " edit(s) to " + display +
         "\n\nDiff:\n" + FormatEditFileDiff(display, ranges);
}

base::Result<mcp::ToolResult> EditFile(const PathValidator& validator, const base::Context& ctx,
                                       std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(EditFileInput input, DecodeInput<EditFileInput>(arguments));
  if (input.path.empty()) return base::Unexpected("path is required");
  if (!input.edits || input.edits->empty()) return base::Unexpected("at least one edit is required");
  return WithView(validator, [&](workspacefs::ScopedFS& view) -> base::Result<mcp::ToolResult> {
    // An edit needs an existing file, so a missing one already fails here, whereas WriteFile
    // accepts a path that does not exist yet.
    KV_ASSIGN_OR_RETURN(std::string abs, validator.ValidateFile(view, input.path, nullptr));
    // Declared outside because the queued callback returns only a Status; the message leaves
    // through this variable.
    std::string text;
    KV_RETURN_IF_ERROR(WithFileMutationQueue(abs, [&]() -> base::Status {
      KV_ASSIGN_OR_RETURN(text, ApplyEdits(validator, view, ctx, abs, input));
      return base::Ok();
    }));
    return mcp::NewTextResult(std::move(text));
  });
}

}  // namespace

// The handler holds its own reference to the validator, so it can outlive the caller's. The
// pointer must not be null, as each call dereferences it.
mcp::ToolHandler ReadFileHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context& ctx, std::string_view arguments) {
    return ReadFile(*validator, ctx, arguments);
  };
}

mcp::ToolHandler WriteFileHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context&, std::string_view arguments) {
    return WriteFile(*validator, arguments);
  };
}

mcp::ToolHandler EditFileHandler(std::shared_ptr<const PathValidator> validator) {
  return [validator](const base::Context& ctx, std::string_view arguments) {
    return EditFile(*validator, ctx, arguments);
  };
}

}  // namespace kelvara::tools
