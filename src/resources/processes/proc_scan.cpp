/*
 * Turns the text of Linux process files into samples, boot time, total memory and CPU capacity.
 * Reads go through ReadAtMost, which caps the bytes taken from the injected file system; Lines and
 * Fields then cut the text into views that point into it, so the text must outlive them. Scan
 * hands each stat text to ParseStat and skips a process it cannot read, while BootTime and
 * MemoryTotal report an error. MemoryTotal and CpuCapacity ask CgroupFile for a limit and keep the
 * host figure when it gives nothing usable.
 */
#include "resources/processes/proc_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "base/filepath.h"
#include "base/strconv.h"
#include "base/unicode.h"

namespace kelvara::processes {
namespace {

constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kStatmLimit = 512;
constexpr std::size_t kCmdlineLimit = 4096;
constexpr std::size_t kSystemFileLimit = 65536;
constexpr std::size_t kCgroupFileLimit = 256;
constexpr std::size_t kCgroupMembershipLimit = 4096;
constexpr std::uint64_t kKernelThreadFlag = 0x200000;

// A run of whitespace counts as one separator, so no field is ever empty and blank text gives an
// empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Text that ends in a newline gives one empty last line, and empty text gives a single empty line;
// callers skip these by their field count or prefix.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> Unsigned(std::string_view s) {
  auto v = base::ParseUint(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

// The whole text has to be a number, so "1.5x" is refused. Writing the test as !(v > 0) refuses
// NaN as well as zero and negatives.
std::optional<double> PositiveNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !(v > 0)) return std::nullopt;
  return v;
}

std::string Under(const std::string& root, std::string_view name) {
  return base::filepath::Join({root, name});
}

}  // namespace

std::optional<Sample> ParseStat(std::string_view line) {
  const std::size_t open = line.find('(');
  // A command name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b) S"
  // gives the name "a) b".
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto pid = base::Atoi(base::TrimSpace(line.substr(0, open)));
  if (!pid) return std::nullopt;
  const std::vector<std::string_view> f = Fields(line.substr(close + 1));
  // Splitting starts after the name, so index 0 is the state, the third field of the line. The
  // highest index used below is 19, hence at least 20 fields.
  if (f.size() < 20) return std::nullopt;
  if (f[0] == "Z" || f[0] == "X") return std::nullopt;
  std::array<std::uint64_t, 7> v;
  // In order: parent pid, process group, session, flags, user ticks, system ticks and start time.
  // One value that is not an unsigned number rejects the whole line.
  constexpr std::array<std::size_t, 7> kIndex = {1, 2, 3, 6, 11, 12, 19};
  for (std::size_t i = 0; i < kIndex.size(); ++i) {
    auto n = Unsigned(f[kIndex[i]]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  if ((v[3] & kKernelThreadFlag) != 0) return std::nullopt;
  Sample s;
  s.pid = *pid;
  s.ppid = static_cast<std::int64_t>(v[0]);
  s.pgid = static_cast<std::int64_t>(v[1]);
  s.sid = static_cast<std::int64_t>(v[2]);
  s.comm = std::string(line.substr(open + 1, close - open - 1));
  s.ticks = v[4] + v[5];
  s.start = v[6];
  return s;
}

base::Result<std::string> ReadAtMost(platform::FileSystem& fs, const std::string& path,
                                     std::size_t limit) {
  KV_ASSIGN_OR_RETURN(auto file, fs.Open(path));
  std::string out(limit, '\0');
  std::size_t got = 0;
  // A read may deliver less than asked, so the loop runs until the limit is reached or a read
  // gives zero bytes. A longer file is cut at the limit without any sign to the caller.
  while (got < limit) {
    auto n = file->Read(std::span(out.data() + got, limit - got));
    if (!n) {
      (void)file->Close();
      return base::Unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)file->Close();
  out.resize(got);
  return out;
}

base::Result<std::vector<Sample>> ProcFiles::Scan(bool detailed) const {
  std::vector<platform::DirEntry> entries;
  if (base::Status listed = fs->ReadDirInto(proc_root, entries); !listed) {
    return base::Unexpected(base::Wrap(listed.error(), "processes: read " + proc_root));
  }
  std::vector<Sample> out;
  for (const platform::DirEntry& e : entries) {
    auto id = base::Atoi(e.name);
    // The folder also holds entries that are not processes, such as "meminfo"; only positive
    // numbers go on.
    if (!id || *id <= 0) continue;
    const std::string dir = Under(proc_root, e.name);
    auto stat = ReadAtMost(*fs, Under(dir, "stat"), kStatLimit);
    // A process can exit between the listing and this read, so a failure drops that process and
    // not the scan.
    if (!stat) continue;
    std::optional<Sample> s = ParseStat(*stat);
    if (!s || s->pid != *id) continue;
    if (detailed) {
      if (auto statm = ReadAtMost(*fs, Under(dir, "statm"), kStatmLimit)) {
        const auto f = Fields(*statm);
        if (f.size() >= 2) {
          // The second field counts resident pages: 3 pages of 4096 bytes give 12288. When it
          // cannot be read, memory stays 0 and the sample is kept.
          auto pages = base::ParseInt(f[1], 10, 64);
          if (pages && *pages > 0) s->memory = *pages * page_size;
        }
      }
      if (auto cmdline = ReadAtMost(*fs, Under(dir, "cmdline"), kCmdlineLimit)) {
        // Words are separated by NUL bytes. Trailing ones are dropped first so that no empty word
        // ends the list, while inner empty words stay: "a", NUL, NUL, "b", NUL gives "a", "" and
        // "b".
        std::string_view words = *cmdline;
        while (!words.empty() && words.back() == '\0') words.remove_suffix(1);
        if (!words.empty()) {
          std::size_t start = 0;
          for (;;) {
            const std::size_t nul = words.find('\0', start);
            s->argv.emplace_back(words.substr(start, nul == std::string_view::npos ? nul : nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
          }
        }
      }
    }
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.pid < b.pid; });
  return out;
}

base::Result<std::int64_t> ProcFiles::BootTime() const {
  auto text = ReadAtMost(*fs, Under(proc_root, "stat"), kSystemFileLimit);
  if (!text) return base::Unexpected(base::Wrap(text.error(), "processes: read boot time"));
  for (std::string_view line : Lines(*text)) {
    const auto f = Fields(line);
    if (f.size() != 2 || f[0] != "btime") continue;
    auto v = base::ParseInt(f[1], 10, 64);
    // A value that does not parse ends the search and is reported like a missing line.
    if (!v) break;
    return *v;
  }
  return base::Unexpected("processes: /proc/stat has no boot time");
}

base::Result<std::int64_t> ProcFiles::MemoryTotal() const {
  auto text = ReadAtMost(*fs, Under(proc_root, "meminfo"), kSystemFileLimit);
  if (!text) return base::Unexpected(base::Wrap(text.error(), "processes: read memory total"));
  std::int64_t total = 0;
  for (std::string_view line : Lines(*text)) {
    const auto f = Fields(line);
    if (f.size() != 3 || f[0] != "MemTotal:" || f[2] != "kB") continue;
    auto kb = base::ParseInt(f[1], 10, 64);
    // The range is checked before multiplying, because signed overflow is undefined. A value of
    // 2048 kB becomes 2097152 bytes.
    if (!kb || *kb > std::numeric_limits<std::int64_t>::max() / 1024 ||
        *kb < std::numeric_limits<std::int64_t>::min() / 1024) {
      return base::Unexpected("processes: /proc/meminfo has an invalid memory total");
    }
    total = *kb * 1024;
  }
  if (total <= 0) return base::Unexpected("processes: /proc/meminfo has no memory total");
  if (auto limit = CgroupFile("memory.max")) {
    // The word "max" does not parse as a number, so it leaves the host total in place, as does a
    // limit at or above that total.
    auto v = base::ParseInt(base::TrimSpace(*limit), 10, 64);
    if (v && *v > 0 && *v < total) total = *v;
  }
  return total;
}

double ProcFiles::CpuCapacity(double logical_cpus) const {
  if (auto quota = CgroupFile("cpu.max")) {
    const auto f = Fields(*quota);
    // The two fields are quota and period: "150000 100000" gives 1.5 CPUs. The result may be below
    // 1 or above logical_cpus.
    if (f.size() == 2 && f[0] != "max") {
      auto a = PositiveNumber(f[0]);
      auto b = PositiveNumber(f[1]);
      if (a && b) return *a / *b;
    }
  }
  return logical_cpus;
}

std::optional<std::string> ProcFiles::CgroupFile(std::string_view name) const {
  if (cgroup_root.empty()) return std::nullopt;
  auto membership = ReadAtMost(*fs, Under(Under(proc_root, "self"), "cgroup"), kCgroupMembershipLimit);
  if (!membership) return std::nullopt;
  for (std::string_view line : Lines(*membership)) {
    // The unified control-group hierarchy is the line that begins with "0::"; lines for other
    // hierarchies are passed over.
    if (!line.starts_with("0::")) continue;
    // The leading slash makes the path rooted, so cleaning drops any ".." at its front and the
    // join below stays under cgroup_root: "0::/../a" becomes "/a".
    const std::string group = base::filepath::Clean("/" + std::string(line.substr(3)));
    auto text = ReadAtMost(*fs, base::filepath::Join({cgroup_root, group, name}), kCgroupFileLimit);
    if (!text) return std::nullopt;
    return *text;
  }
  return std::nullopt;
}

}  // namespace kelvara::processes
