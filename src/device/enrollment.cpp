#include "device/enrollment.h"

#include "base/filepath.h"
#include "device/folder.h"

namespace kelvara::device {

std::string IndentJSON(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool need_indent = false;  // an opening bracket was just written
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < src.size()) {
        out += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" / "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::optional<Enrollment>> LoadEnrollment(std::string_view folder, platform::FileSystem& fs) {
  const std::string path = base::filepath::Join({folder, kEnrollmentFile});
  base::Result<std::string> data = fs.ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist())) return std::optional<Enrollment>();
    return base::Unexpected(base::Wrap(data.error(), "read this machine's enrollment"));
  }
  base::Result<Enrollment> e = base::Decode<Enrollment>(*data, base::DecodeMode::kLenient);
  if (!e || e->server.empty() || e->device_id.empty()) {
    return base::Unexpected(base::Error(path + " is not an enrollment; run kelvara login again"));
  }
  return std::optional<Enrollment>(std::move(*e));
}

base::Status SaveEnrollment(std::string_view folder, const Enrollment& enrollment, platform::FileSystem& fs) {
  base::Result<std::string> compact = base::Encode(enrollment);
  if (!compact) return base::Unexpected(base::Wrap(compact.error(), "save this machine's enrollment"));
  std::string text = IndentJSON(*compact, "  ") + "\n";
  if (base::Status st = WritePrivate(folder, kEnrollmentFile, text, fs); !st) {
    return base::Unexpected(base::Wrap(st.error(), "save this machine's enrollment"));
  }
  return base::Ok();
}

}  // namespace kelvara::device
