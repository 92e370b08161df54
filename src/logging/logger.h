// The structured logger and the process-wide logger.
//
//   logger.Info("runner connected", {{"runner_id", id}, {"attempt", 3}});
//   logging::Default().Warn("usage could not be fully mapped",
//                           {{"event", "runner_usage_unmapped"}, {"error", err}});
//
// A call at a disabled level costs the level check only: the pairs refer to
// the caller's values and are copied into a Record only when it is handled.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/handler.h"
#include "logging/level.h"
#include "logging/value.h"

namespace kelvara::logging {

// A cheap, copyable handle on a handler. A default-constructed Logger (or
// one over no handler) discards every record. Safe for concurrent use.
// Handler failures are dropped: logging never fails the caller.
class Logger {
 public:
  Logger() = default;
  explicit Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

  const HandlerPtr& handler() const { return handler_; }

  bool Enabled(Level level) const {
    return handler_ != nullptr && handler_->Enabled(level);
  }

  void Log(Level level, std::string_view msg,
           std::initializer_list<Arg> args = {}) const {
    if (Enabled(level)) Emit(level, msg, args);
  }
  void Debug(std::string_view msg, std::initializer_list<Arg> args = {}) const {
    Log(Level::kDebug, msg, args);
  }
  void Info(std::string_view msg, std::initializer_list<Arg> args = {}) const {
    Log(Level::kInfo, msg, args);
  }
  void Warn(std::string_view msg, std::initializer_list<Arg> args = {}) const {
    Log(Level::kWarn, msg, args);
  }
  void Error(std::string_view msg, std::initializer_list<Arg> args = {}) const {
    Log(Level::kError, msg, args);
  }
  // For attributes assembled at run time.
  void LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  // A logger whose records all carry these attributes.
  Logger With(std::initializer_list<Arg> args) const;
  Logger With(std::vector<Attr> attrs) const;
  // A logger whose later attributes are qualified by the group `name`.
  Logger WithGroup(std::string name) const;

 private:
  void Emit(Level level, std::string_view msg, std::initializer_list<Arg> args) const;

  HandlerPtr handler_;
};

// The process-wide logger. Until one is installed it is a text handler on
// standard error at info level. Reads and swaps are serialised, so any task
// may log while another installs or restores the logger.
Logger Default();
// Installs `logger` as the process-wide logger and returns the one it
// replaced, for the caller to put back.
Logger SetDefault(Logger logger);

}  // namespace kelvara::logging
