/*
 * Works on paths purely as text, with Clean as the common base: Join, Dir and Rel pass their text
 * through it, and IsLocal does so when a path has dot elements. Base, Ext, Split and IsAbs look
 * only at the slashes and dots of the path as given. Paths come back as new strings, so no result
 * refers to the caller's buffer.
 */
#include "base/filepath.h"

#include <algorithm>

namespace kelvara::base::filepath {
namespace {

std::string JoinViews(const std::vector<std::string_view>& elems) {
  for (std::size_t i = 0; i < elems.size(); ++i) {
    // Leading empty elements must be skipped, or {"", "b"} would become the absolute "/b". Later
    // ones only double a slash, which Clean collapses: {"a", "", "b"} gives "a//b", then "a/b".
    if (elems[i].empty()) continue;
    std::string joined;
    for (std::size_t k = i; k < elems.size(); ++k) {
      if (k > i) joined.push_back('/');
      joined.append(elems[k]);
    }
    return Clean(joined);
  }
  return "";
}

Error CannotMakeRelative(std::string_view base, std::string_view target) {
  return Error("Rel: can't make " + std::string(target) + " relative to " +
               std::string(base));
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." must stop backtracking
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      // The test above can read path[r + 1] because the branch before it already took the case r +
      // 1 == n.
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the slash before it: "a/b" is cut at index 1 to "a". The
        // dotdot bound protects the root slash and any leading ".." already written.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." cannot be cancelled by a later one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      // A rooted result already starts with its slash, so a separator is due only once something
      // follows it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  return JoinViews(std::vector<std::string_view>(elems));
}

std::string Join(const std::vector<std::string>& elems) {
  return JoinViews(std::vector<std::string_view>(elems.begin(), elems.end()));
}

std::string Base(std::string_view path) {
  // Tested before the slashes are stripped, since afterwards "" and "///" would look the same.
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in the part handed to Clean, so "/foo" gives "/" and not ".".
  return Clean(slash == std::string_view::npos ? std::string_view()
                                               : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so the whole target is returned at the end.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) {
    return Unexpected(CannotMakeRelative(basepath, targpath));
  }
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const std::string_view bv = base;
  const std::string_view tv = targ;
  // Skips the leading elements both paths share, comparing whole elements, so "ab/cd" and "ab/cde"
  // part at the second. Equal paths must have returned earlier: two exhausted paths would compare
  // "" with "" forever.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (tv.substr(t0, ti - t0) != bv.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Undoing a ".." would need the name of the directory it left, which the text does not hold.
  // Cleaned relative paths have ".." only at the front, so testing the first differing element is
  // enough.
  if (bv.substr(b0, bi - b0) == "..") {
    return Unexpected(CannotMakeRelative(basepath, targpath));
  }
  if (b0 != bl) {
    // Base elements left: go up before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0),
                                 base.end(), '/');
    // One ".." per remaining base element, which is one more than the slashes between them: from
    // "a/b/c" to "a/c/d", "b/c" is left and the result is "../../c/d".
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(tv.substr(t0));
    }
    return out;
  }
  return std::string(tv.substr(t0));
}

bool IsLocal(std::string_view path) {
  if (IsAbs(path) || path.empty()) return false;
  bool has_dots = false;
  for (std::string_view p = path; !p.empty();) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (part == "." || part == "..") {
      has_dots = true;
      break;
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  // Without dot elements cleaning cannot change the verdict, so the path is tested as it is.
  // Comparing with "../" keeps a name such as "..a" local.
  std::string cleaned(path);
  if (has_dots) cleaned = Clean(path);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

}  // namespace kelvara::base::filepath
