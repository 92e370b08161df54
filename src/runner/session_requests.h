// The session requests: connecting an agent session and changing its mode,
// options, debug switch and runtime configuration. Until the agent turn
// runner is wired in they answer that it is not configured, after checking
// their params.
#pragma once

// ValidExecutionIdentity lives beside the chat execution slots.
#include "runner/chat_execution.h"
