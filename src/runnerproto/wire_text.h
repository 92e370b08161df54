// Checks of the free-text fields of usage records, and the reading and
// writing of the bounded text types that carry them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// True when `s` holds a character U+0000 to U+001F or U+007F to U+009F.
// Invalid bytes are not control characters.
bool HasControlCharacter(std::string_view s);

// The number of characters (code points) of `s`, each invalid byte
// counting as one.
std::size_t CharacterCount(std::string_view s);

// Valid UTF-8 without control characters and without a White_Space
// character at either end. The empty text is plain.
bool IsPlainText(std::string_view s);

// The JSON form of a bounded text type: a JSON string; null leaves `out`
// alone; any other value is refused with a type error naming `go_name`.
// Values are not checked here: their records' validators do it.
base::Status ReadWireText(base::JsonNodeRef v, std::string& out, std::string_view go_name);

}  // namespace kelvara::runnerproto
