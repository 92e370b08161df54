/*
 * Hands out one stateless writer that sends log bytes to descriptor 2; it is built on the first
 * call and shared by later ones.
 */
#include "logging/stderr_writer.h"

#include "platform/fd.h"

namespace kelvara::logging {
namespace {

constexpr int kStderrFd = 2;

class StderrWriterImpl final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    KV_RETURN_IF_ERROR(platform::WriteAll(kStderrFd, data));
    return data.size();
  }
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<StderrWriterImpl>();
  return writer;
}

}  // namespace kelvara::logging
