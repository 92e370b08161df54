// Shell-style variable expansion with the rules of Go's os.Expand.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvara::base {

// Go's os.Expand: replaces $NAME and ${NAME} with mapping(NAME). A name is
// a run of ASCII letters, digits and underscores, or one of the special
// characters * # $ @ ! ? - 0-9 (so "$12" is mapping("1") then "2"); inside
// braces any text up to the first "}" is the name. A "$" not followed by a
// name, and a "$" at the end, stay as they are; "${}" is dropped; an
// unclosed "${" is dropped and the text after it kept.
std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping);

}  // namespace kelvara::base
