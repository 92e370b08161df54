/*
 * Connects the command streams to file descriptors and reads environment variables through a
 * lookup function. ProcessStdio hands out a reader, a writer and the logging component's standard
 * error writer. EnvPresent and EnvValue test the lookup before using it, because calling an empty
 * std::function throws, and EnvTrimmed builds on EnvValue.
 */
#include "cmd/kelvara/stdio.h"

#include "base/unicode.h"
#include "logging/stderr_writer.h"
#include "platform/environment.h"
#include "platform/fd.h"

namespace kelvara::cmd {
namespace {

constexpr int kStdinFd = 0;
constexpr int kStdoutFd = 1;

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    return platform::ReadSome(fd_, buf);
  }

 private:
  int fd_;
};

class FdWriter final : public logging::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override {
    KV_RETURN_IF_ERROR(platform::WriteAll(fd_, data));
    return data.size();
  }

 private:
  int fd_;
};

}  // namespace

Stdio ProcessStdio() {
  // Static, so all calls share one reader and one writer.
  static const auto in = std::make_shared<FdReader>(kStdinFd);
  static const auto out = std::make_shared<FdWriter>(kStdoutFd);
  return Stdio{in, out, logging::StderrWriter()};
}

LookupEnv ProcessLookup() {
  return [](std::string_view name) { return platform::ProcessEnvironment().Lookup(name); };
}

bool EnvPresent(const LookupEnv& lookup, std::string_view name) {
  return lookup && lookup(name).has_value();
}

std::string EnvValue(const LookupEnv& lookup, std::string_view name) {
  if (!lookup) return "";
  return lookup(name).value_or("");
}

std::string EnvTrimmed(const LookupEnv& lookup, std::string_view name) {
  return std::string(base::TrimSpace(EnvValue(lookup, name)));
}

base::Status WriteString(logging::Writer* w, std::string_view text) {
  if (w == nullptr) return base::Ok();
  KV_ASSIGN_OR_RETURN(const size_t n, w->Write(text));
  // A writer may report fewer bytes than it was given without an error; that becomes an error
  // here.
  if (n != text.size()) return base::Unexpected(logging::ErrShortWrite());
  return base::Ok();
}

}  // namespace kelvara::cmd
