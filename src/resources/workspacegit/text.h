// Small text helpers for reading git's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::workspacegit {

// Go's strings.Fields: the runs of text between Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
// Go's strings.Split(s, sep) for one separator byte: n separators give
// n + 1 parts.
std::vector<std::string_view> SplitOn(std::string_view s, char sep);
// ASCII lower case (git's messages are untranslated under LC_ALL=C).
std::string AsciiLower(std::string_view s);

}  // namespace kelvara::workspacegit
