// The rows of commands, skills, terminals and watches.
#include "runner/workspace_rows.h"

namespace kelvara::runner::workspace_rows {

namespace {

// Closing, input, resizing and stopping a watch act on something already open and are classed
// kControl; the other rows are kRuntime. Input and resize are also the only notifications here,
// the rest being requests.
constexpr MethodRow kRows[] = {
    {"command/run", kReq, kPlain, kRuntime, kEnv<rp::CommandRunRequest, &CommandRun>},
    {"skill/list", kReq, kPlain, kRuntime, kSkills<&SkillService::List>},
    {"skill/resolve", kReq, kPlain, kRuntime, kSkills<&SkillService::Resolve>},
    {"skill/install", kReq, kPlain, kRuntime, kEnv<rp::SkillInstallRequest, &SkillInstall>},
    {"terminal/open", kReq, kPlain, kRuntime, kEnv<rp::TerminalOpenRequest, &TerminalOpen>},
    {"terminal/close", kReq, kPlain, kControl, kEnv<rp::TerminalCloseRequest, &TerminalClose>},
    {"terminal/input", kNote, kPlain, kControl, kTerminals<&TerminalService::Input>},
    {"terminal/resize", kNote, kPlain, kControl, kTerminals<&TerminalService::Resize>},
    {"watch/start", kReq, kPlain, kRuntime, kEnv<rp::WatchStartRequest, &WatchStart>},
    {"watch/stop", kReq, kPlain, kControl, kWatches<&WatchService::Stop>},
};

}  // namespace

// The span may be kept, since kRows has static storage, and being constexpr it is ready even
// during static initialisation.
std::span<const MethodRow> ToolRows() { return kRows; }

}  // namespace kelvara::runner::workspace_rows
