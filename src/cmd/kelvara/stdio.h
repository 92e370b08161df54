// The standard streams and the environment lookup that every command of the
// executable is given, so that commands can be run against test doubles.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/runner_logging.h"
#include "logging/writer.h"

namespace kelvara::cmd {

// A byte input (Go's io.Reader): the byte count of one read, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The three standard streams of a command. `in` may be null (no input).
// The writers are shared so that logging can keep them past a call.
struct Stdio {
  std::shared_ptr<Reader> in;
  std::shared_ptr<logging::Writer> out;
  std::shared_ptr<logging::Writer> err;
};

// The process's own standard input, output and error. Writes retry short
// writes, so one call writes all its bytes or fails.
Stdio ProcessStdio();

// An environment lookup: a variable's value, or nullopt when it is unset.
// An empty function treats every variable as absent.
using LookupEnv = logging::LookupEnv;

// The lookup on the program's environment.
LookupEnv ProcessLookup();

// Whether the variable is set (an empty value counts).
bool EnvPresent(const LookupEnv& lookup, std::string_view name);
// The variable's value; empty when unset or without a lookup.
std::string EnvValue(const LookupEnv& lookup, std::string_view name);
// The value with surrounding white space removed.
std::string EnvTrimmed(const LookupEnv& lookup, std::string_view name);

// Writes all of `text` to `w`; a null writer discards.
base::Status WriteString(logging::Writer* w, std::string_view text);
inline base::Status WriteString(const std::shared_ptr<logging::Writer>& w,
                                std::string_view text) {
  return WriteString(w.get(), text);
}

}  // namespace kelvara::cmd
