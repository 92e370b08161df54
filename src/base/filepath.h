// Lexical path operations with the results of Go's path/filepath on Unix
// ("/" separator, no volume names). Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvara::base::filepath {

// Go's Clean: the shortest equivalent path, by purely lexical steps: one
// "/" between elements, no "." elements, ".." removed with the element
// before it, a rooted "/.." becomes "/". "" and "a/.." give ".", "a/" gives
// "a", "/../a" gives "/a".
std::string Clean(std::string_view path);

// Go's Join: the non-empty elements joined with "/" and cleaned; "" when
// every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);

// Go's Base: the last element, trailing slashes ignored; "." for "", "/"
// for a path of slashes only.
std::string Base(std::string_view path);

// Go's Dir: all but the last element, cleaned; "." when there is none.
std::string Dir(std::string_view path);

// Go's Ext: the suffix from the last "." of the last element, else "".
std::string Ext(std::string_view path);

// Go's IsAbs: starts with "/".
bool IsAbs(std::string_view path);

// Go's Split: {dir, file} split after the last "/"; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// Go's Rel: a relative path that Join(base, result) makes equal to target,
// lexically. Fails with "Rel: can't make <target> relative to <base>" when
// one is absolute and the other not, or when base needs a ".." that cannot
// be undone.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Go's IsLocal: not empty, not absolute, and not escaping upwards once
// cleaned ("a/../b" is local, "../a" and "a/../../b" are not).
bool IsLocal(std::string_view path);

}  // namespace kelvara::base::filepath
