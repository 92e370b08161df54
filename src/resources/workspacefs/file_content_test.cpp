#include "resources/workspacefs/file_content.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fault_file_system.h"
#include "platform/test_util.h"

namespace kelvara::workspacefs {
namespace {

using platform::FsOp;

// A context that ends while a whole-file read runs stops it at the next
// chunk: the bytes read are dropped and the context's error returned.
TEST(ReadAllTest, EndingContextStopsTheReadAtTheNextChunk) {
  platform::TempFolder dir;
  const std::string path = dir / "big";
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(path, std::string(4 << 20, 'x'), 0600));
  platform::FaultInjectingFileSystem faulty(platform::DefaultFileSystem());
  auto file = faulty.OpenFile(path, platform::kReadOnly, 0);
  ASSERT_TRUE(file);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  faulty.SetHook([cancel = cancel](FsOp op, std::string_view) {
    if (op == FsOp::kFileRead) cancel();
    return 0;
  });
  faulty.ClearCalls();
  auto got = internal::ReadAll(ctx, **file, -1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrContextCanceled()));
  const auto calls = faulty.Calls();
  auto is_read = [](const auto& call) { return call.first == FsOp::kFileRead; };
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_read), 1);
  EXPECT_TRUE((*file)->Close());
}

}  // namespace
}  // namespace kelvara::workspacefs
