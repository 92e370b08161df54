// The translation of an agent's events for one turn into the turn's
// messages: turn events while the prompt runs and exactly one terminal
// lifecycle at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_first.h"
#include "logging/logger.h"
#include "providers/acp/events.h"
#include "providers/acp/types.h"
#include "runner/client_services.h"
#include "runnerproto/turn_event.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/wire_error.h"

namespace kelvara::acpexec {

// At most this many bytes of a command's output are kept: its tail.
inline constexpr std::size_t kCommandOutputTailBytes = 65536;

// The output of one agent command: its last bytes, cut on a character
// boundary, and how many bytes were dropped from the front.
struct CommandOutput {
  std::string terminal_id;
  std::string tail;
  std::int64_t omitted = 0;

  void Append(std::string_view data);
  // The tail, after a notice of the omitted bytes when there are any.
  std::string Text() const;
};

// The state of one turn's translation. Only `had_visible_activity` may be
// touched by other tasks (the permission callback); the rest belongs to
// the translating task.
struct TranslateState {
  std::shared_ptr<base::DoneSignal> prompt_done;  // none: not waited for
  std::int64_t seq = 0;                           // of the last event sent
  std::optional<acp::TurnUsageEvent> usage;
  std::optional<runnerproto::RunningUsage> running;
  std::atomic<bool> had_visible_activity{false};
  std::optional<std::string> failed_compaction;
  std::map<std::string, std::map<std::string, base::RawJSON>, std::less<>> tool_results;
  std::map<std::string, CommandOutput, std::less<>> commands;
  std::set<std::string, std::less<>> ended;

  // The engine marked a permission answer as input from the user.
  void RecordDurableInput() { had_visible_activity.store(true); }
};

// Reads the turn's events until the turn ends and emits its messages.
// Returns the context's error when the turn ended as cancelled while
// waiting, else nothing. A null state means a fresh one.
base::Status TranslateTurnWithState(const base::Context& ctx, std::string_view turn_id,
                                    base::BoundedQueue<acp::ACPEvent>& events,
                                    std::shared_ptr<TranslateState> state, const runner::EmitFunc& emit,
                                    const logging::Logger& logger = logging::Default());

void EmitLifecycle(std::string_view turn_id, std::string_view status, std::string_view error,
                   const std::optional<acp::TurnUsageEvent>& usage, const runner::EmitFunc& emit);
void EmitFailedLifecycle(std::string_view turn_id, std::string_view error, runnerproto::WireError wire_error,
                         const std::optional<acp::TurnUsageEvent>& usage, const runner::EmitFunc& emit);
// A failed lifecycle whose wire error is an "other" failure of `stage`.
void EmitTerminalFailure(std::string_view turn_id, const std::optional<acp::TurnUsageEvent>& usage,
                         std::string_view message, std::string_view issue_kind,
                         std::string_view display_summary, std::string_view stage,
                         const runner::EmitFunc& emit);

runnerproto::WireError WireErrorFromACP(const acp::ACPEvent& event, std::string_view message);
std::optional<runnerproto::WireProcessDiagnostics> WireProcessDiagnostics(
    const std::optional<acp::ProcessDiagnosticEvidence>& evidence);
// One block per location; an empty list when there are none.
std::vector<runnerproto::ToolLocationBlock> ToolLocationBlocks(
    const std::vector<acp::ToolCallLocation>& locations);
// The user-facing text of a failed compaction with the agent's reason.
std::string CompactionFailureMessage(std::string_view text);

}  // namespace kelvara::acpexec
