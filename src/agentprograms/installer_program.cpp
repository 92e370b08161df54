#include "agentprograms/installer_program.h"

namespace kelvara::agentprograms {

// No catalogue is linked yet: every name is unknown.
std::optional<Program> LookupProgram(std::string_view) { return std::nullopt; }

}  // namespace kelvara::agentprograms
