// The text and JSON record handlers: one record a line on a byte writer.
//
// Text:  time=2024-05-01T10:00:00.123Z level=INFO msg="runner started" pid=42
// JSON:  {"time":"2024-05-01T10:00:00.123456789Z","level":"INFO","msg":"runner started","pid":42}
//
// Attributes follow the message in the order they were added. Text keys and
// values are Go-quoted only when they need it; groups prefix keys as "g.k".
// JSON strings are escaped as Go's json.Marshal does; groups are nested
// objects. Empty groups are left out.
#pragma once

#include <memory>

#include "logging/handler.h"
#include "logging/level.h"
#include "logging/writer.h"

namespace kelvara::logging {

struct HandlerOptions {
  // Records below this level are not handled.
  Level level = Level::kInfo;
};

// Each record is formatted whole and written with one Write call, under a
// mutex shared by the handler and every handler derived from it. Handle
// returns the writer's error.
HandlerPtr NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});
HandlerPtr NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});

}  // namespace kelvara::logging
