// The workspace the tools' tests work in: a temporary folder with helpers
// to lay out and read back files, and a validator on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/filepath.h"
#include "mcp/registry.h"
#include "mcp/tools/path_validator.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::tools {

class TestWorkspace {
 public:
  TestWorkspace() {
    root_ = *platform::DefaultFileSystem().EvalSymlinks(dir_.path()) + "/ws";
    EXPECT_TRUE(platform::DefaultFileSystem().MkdirAll(root_, 0755));
    validator_ = std::make_shared<PathValidator>(root_);
  }

  const std::string& root() const { return root_; }
  // The folder beside the workspace, outside it.
  std::string outside() const { return dir_.path(); }
  std::string Path(std::string_view rel) const { return base::filepath::Join({root_, rel}); }
  const std::shared_ptr<PathValidator>& validator() const { return validator_; }

  void Write(std::string_view rel, std::string_view data) const {
    std::string path = Path(rel);
    EXPECT_TRUE(platform::DefaultFileSystem().MkdirAll(base::filepath::Dir(path), 0755));
    EXPECT_TRUE(platform::DefaultFileSystem().WriteFile(path, data, 0644));
  }
  std::string Read(std::string_view rel) const {
    auto data = platform::DefaultFileSystem().ReadFile(Path(rel));
    return data ? *data : "<missing>";
  }

 private:
  platform::TempFolder dir_;
  std::string root_;
  std::shared_ptr<PathValidator> validator_;
};

// The text of a handler's result, or "error: <text>".
inline std::string Call(const mcp::ToolHandler& handler, std::string_view arguments,
                        const base::Context& ctx = base::Context::Background()) {
  auto result = handler(ctx, mcp::NormalizeToolArguments(arguments));
  if (!result) return "error: " + result.error().Text();
  if (!result->content || result->content->empty()) return "<no content>";
  return result->content->front().text;
}

}  // namespace kelvara::tools
