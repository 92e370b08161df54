/*
 * Turns the root and path of a file request into something file operations can use, or into a
 * failure reply, and classifies paths for listing and display. One route gives a scoped view with
 * a relative path; the other resolves symlinks and then checks that the result lies below the
 * resolved root. Errors from both are matched against shared error values and mapped to reply
 * codes. Languages and media types come from the path text alone, without opening the file.
 */
#include <array>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "base/unicode_case.h"
#include "runnertool/fsops/internal.h"

namespace kelvara::fsops::internal {
namespace {

using base::Unexpected;
namespace filepath = base::filepath;
using runnerproto::OperationResult;

// Expects output of filepath::Clean, where leftover parent steps stand at the front: "a/../../b"
// becomes "../b" and is caught, while a name such as "..notes" is not.
bool ClimbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

std::string CleanRoot(std::string_view root) { return filepath::Clean(base::TrimSpace(root)); }

}  // namespace

// Built on first use and never freed, so the reference stays valid even while other statics are
// destroyed at exit; ErrPathEscapesRoot and NotRegularFile do the same.
const base::Error& ErrPathMissing() {
  static const base::Error* e = new base::Error("path is required");
  return *e;
}

const base::Error& ErrPathEscapesRoot() {
  static const base::Error* e = new base::Error("path escapes project root");
  return *e;
}

OperationResult Failure(std::string error, std::string code) {
  OperationResult r;
  r.error = std::move(error);
  r.error_code = std::move(code);
  return r;
}

const OperationResult& NotRegularFile() {
  static const OperationResult* r = new OperationResult(Failure("path is not a regular file", "not_regular_file"));
  return *r;
}

base::Result<ProjectView> ProjectFiles(std::string_view root, std::string_view path) {
  const std::string cleaned_root = CleanRoot(root);
  if (!filepath::IsAbs(cleaned_root)) return Unexpected(ErrPathMissing());
  KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view, workspacefs::NewScopedFS(cleaned_root));
  // The view opens lazily; a missing or unusable root is a failure here,
  // not a missing path later.
  if (auto opened = view->Stat("."); !opened) return Unexpected(opened.error());
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return ProjectView{std::move(view), "."};
  // An absolute path is refused even if it points below the root, because the result must be
  // relative to the view; ResolveReadPath accepts such a path.
  if (trimmed.find('\0') != std::string_view::npos || filepath::IsAbs(trimmed)) {
    return Unexpected(ErrPathEscapesRoot());
  }
  std::string rel = filepath::Clean(trimmed);
  if (ClimbsOut(rel)) return Unexpected(ErrPathEscapesRoot());
  return ProjectView{std::move(view), std::move(rel)};
}

// Follows symlinks on both the root and the target before comparing them, so a root that is itself
// a link still matches files below it. Absolute and relative targets are both accepted as long as
// they end up inside.
base::Result<ReadPath> ResolveReadPath(std::string_view root, std::string_view path) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string cleaned_root = CleanRoot(root);
  if (!filepath::IsAbs(cleaned_root)) return Unexpected(ErrPathMissing());
  KV_ASSIGN_OR_RETURN(std::string real_root, fs.EvalSymlinks(cleaned_root));
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return Unexpected(ErrPathMissing());
  if (trimmed.find('\0') != std::string_view::npos) return Unexpected(ErrPathEscapesRoot());
  std::string target = filepath::Clean(trimmed);
  if (!filepath::IsAbs(target)) {
    // Refused before the join, so a climbing relative path fails without the file system being
    // asked about a place outside the root.
    if (ClimbsOut(target)) return Unexpected(ErrPathEscapesRoot());
    target = filepath::Join({real_root, target});
  }
  // A target that does not exist is not an error here: the unresolved path is kept and goes
  // through the same containment check, leaving the caller to find it missing. Other failures end
  // the call.
  if (auto resolved = fs.EvalSymlinks(target)) {
    target = std::move(*resolved);
  } else if (!base::Is(resolved.error(), base::ErrNotExist())) {
    return Unexpected(resolved.error());
  }
  auto rel = filepath::Rel(real_root, target);
  // Decides on the final target: with root "/p" and a link "/p/a" to "/q/f", the target is "/q/f",
  // the relative path is "../q/f", and the call fails.
  if (!rel || ClimbsOut(*rel)) return Unexpected(ErrPathEscapesRoot());
  return ReadPath{std::move(real_root), std::move(*rel), std::move(target)};
}

// Root and path problems found here and in workspacefs share the same codes and fixed texts, so
// callers see one reply for either source. Anything unrecognised keeps its own text under
// "invalid_path".
OperationResult OperationFromPathError(const base::Error& err) {
  if (base::Is(err, ErrPathMissing()) || base::Is(err, workspacefs::ErrPathRequired()) ||
      base::Is(err, workspacefs::ErrRootRequired())) {
    return Failure("path is required", "path_required");
  }
  if (base::Is(err, ErrPathEscapesRoot()) || base::Is(err, workspacefs::ErrPathOutsideRoot()) ||
      base::Is(err, workspacefs::ErrPathNotRelative())) {
    return Failure("invalid path", "path_escape");
  }
  return Failure(err.Text(), "invalid_path");
}

// Covers the view's own containment errors, not ErrPathEscapesRoot. ExplorerEntryType relies on it
// to tell a link that leaves the root from one that is broken.
bool IsPathError(const base::Error& err) {
  return base::Is(err, workspacefs::ErrPathOutsideRoot()) || base::Is(err, workspacefs::ErrPathNotRelative());
}

OperationResult FileOperationFailure(const base::Error& err, std::string_view code) {
  if (base::Is(err, workspacefs::ErrNotRegularFile())) return NotRegularFile();
  if (IsPathError(err)) return OperationFromPathError(err);
  return Failure(err.Text(), std::string(code));
}

// An empty result means the entry should not be listed. Links are classified by what they point
// to, so a link to a folder inside the view gives the folder type, and a link to a socket gives
// nothing.
std::string_view ExplorerEntryType(workspacefs::ScopedFS& view, std::string_view rel, platform::FileType type) {
  using platform::FileType;
  if (type == FileType::kSymlink) {
    auto info = view.Stat(rel);
    if (info) {
      type = info->type;
    } else if (IsPathError(info.error())) {
      // Outside the folder: only its kind is looked at, to hide folders.
      auto outside = platform::DefaultFileSystem().Stat(filepath::Join({view.Root(), rel}));
      if (!outside) return runnerproto::kFileEntryTypeFile;
      if (outside->IsDir()) return {};
      type = outside->type;
    } else {
      return runnerproto::kFileEntryTypeFile;
    }
  }
  switch (type) {
    case FileType::kDirectory:
      return runnerproto::kFileEntryTypeDir;
    case FileType::kBlockDevice:
    case FileType::kCharDevice:
    case FileType::kNamedPipe:
    case FileType::kSocket:
      return {};
    default:
      return runnerproto::kFileEntryTypeFile;
  }
}

namespace {

struct Word {
  std::string_view key;
  std::string_view value;
};

constexpr Word kLanguageByExtension[] = {
    {".c", "c"},           {".h", "c"},           {".cc", "cpp"},          {".cpp", "cpp"},
    {".cxx", "cpp"},       {".hpp", "cpp"},       {".cs", "csharp"},       {".go", "go"},
    {".java", "java"},     {".kt", "kotlin"},     {".kts", "kotlin"},      {".js", "javascript"},
    {".mjs", "javascript"}, {".cjs", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},
    {".tsx", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"}, {".py", "python"},
    {".rb", "ruby"},       {".rs", "rust"},       {".swift", "swift"},     {".php", "php"},
    {".sh", "bash"},       {".bash", "bash"},     {".zsh", "bash"},        {".ps1", "powershell"},
    {".sql", "sql"},       {".html", "html"},     {".htm", "html"},        {".css", "css"},
    {".scss", "scss"},     {".sass", "scss"},     {".less", "less"},       {".json", "json"},
    {".yaml", "yaml"},     {".yml", "yaml"},      {".toml", "toml"},       {".xml", "xml"},
    {".md", "markdown"},   {".markdown", "markdown"}, {".graphql", "graphql"}, {".gql", "graphql"},
    {".env", "dotenv"},
};

constexpr Word kMimeByLanguage[] = {
    {"css", "text/css"},
    {"xml", "application/xml"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"yaml", "application/yaml"},
    {"graphql", "application/graphql-response+json"},
    {"markdown", "text/markdown"},
    {"javascript", "text/javascript"},
    {"typescript", "text/typescript"},
};

// Media types of extensions without a language of their own: a fixed list
// (Go's built-in one) rather than the machine's media-type files, so every
// runner answers alike.
constexpr Word kMimeByExtension[] = {
    {".avif", "image/avif"}, {".gif", "image/gif"},         {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},  {".pdf", "application/pdf"},   {".png", "image/png"},
    {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"},
};

template <std::size_t N>
std::string_view Lookup(const Word (&table)[N], std::string_view key) {
  for (const Word& w : table) {
    if (w.key == key) return w.value;
  }
  return {};
}

// From the last "." of the last element to the end, lower-cased; "" when
// the last element has no dot.
std::string Extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    // Stopping at a separator keeps a dot in a folder name from counting: "v1.2/notes" has no
    // extension.
    if (c == '/' || c == '\\') return {};
    if (c == '.') return base::ToLower(path.substr(i - 1));
  }
  return {};
}

}  // namespace

std::string DetectLanguage(std::string_view path) {
  const std::string base = base::ToLower(filepath::Base(path));
  if (base == "makefile") return "makefile";
  if (base == ".gitignore" || base == ".dockerignore") return "gitignore";
  if (base == "dockerfile") return "docker";
  std::string_view language = Lookup(kLanguageByExtension, Extension(path));
  return std::string(language.empty() ? "plaintext" : language);
}

std::string DetectMimeType(std::string_view path) {
  const std::string language = DetectLanguage(path);
  if (std::string_view mime = Lookup(kMimeByLanguage, language); !mime.empty()) return std::string(mime);
  // Only unknown languages reach the extension table: "a.PNG" gives "image/png", while "a.go" is
  // known but has no media type of its own and stays "text/plain". Giving ".svg" a language would
  // therefore hide its image type.
  if (language == "plaintext") {
    if (std::string_view mime = Lookup(kMimeByExtension, Extension(path)); !mime.empty()) {
      return std::string(mime);
    }
  }
  return "text/plain";
}

}  // namespace kelvara::fsops::internal
