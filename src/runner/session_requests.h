// The session requests' rows (SessionRows in method_table.h): connecting an
// agent session, reading its state, changing its mode, options, debug
// switch and runtime configuration, and stopping its process. Their
// handlers are in session_control.h.
#pragma once

#include "runner/session_control.h"
