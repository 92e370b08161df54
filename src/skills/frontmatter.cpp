// The only reader of YAML here: a SKILL.md's front matter.
#include <yaml-cpp/yaml.h>

#include "base/unicode.h"
#include "skills/skills.h"

namespace kelvara::skills::internal {
namespace {

// Hands back the scalar's text unconverted, so `name: 42` gives "42". A parse error, a document
// that is no map and a name that is no scalar all give an empty string, which the caller turns
// into its fallback.
std::string FrontmatterName(const std::string& yaml) {
  try {
    YAML::Node doc = YAML::Load(yaml);
    if (!doc.IsDefined() || doc.IsNull()) return {};
    if (!doc.IsMap()) return {};
    YAML::Node name = doc["name"];
    if (!name.IsDefined() || !name.IsScalar()) return {};
    return name.Scalar();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string SkillNameFromContent(std::string_view content, std::string_view fallback) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  // The split gives at least one line even for empty content, so lines[0] exists. Trimming lets
  // the "---\r" of a CRLF file count as a fence.
  if (base::TrimSpace(lines[0]) != "---") return std::string(fallback);
  for (size_t end = 1; end < lines.size(); ++end) {
    if (base::TrimSpace(lines[end]) != "---") continue;
    std::string yaml;
    for (size_t i = 1; i < end; ++i) {
      if (i > 1) yaml += '\n';
      yaml += lines[i];
    }
    std::string name(base::TrimSpace(FrontmatterName(yaml)));
    return name.empty() ? std::string(fallback) : name;
  }
  // Front matter that is never closed counts as none.
  return std::string(fallback);
}

}  // namespace kelvara::skills::internal
