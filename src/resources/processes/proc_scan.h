// Reading the Linux process file system and the runner's control-group
// files, below roots that tests point at fixture trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace kelvara::processes {

// One process in one scan.
struct Sample {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::int64_t pgid = 0;
  std::int64_t sid = 0;
  std::string comm;         // the kernel's short command name
  std::uint64_t ticks = 0;  // user plus system CPU time, in clock ticks
  std::uint64_t start = 0;  // start time in clock ticks after boot
  std::int64_t memory = 0;  // resident bytes (detailed scan only)
  std::vector<std::string> argv;  // command-line words (detailed scan only)
};

// Parses one "stat" line. nullopt for a line that does not parse, a zombie
// or dead process, or a kernel thread.
std::optional<Sample> ParseStat(std::string_view line);

// Reads at most `limit` bytes of a file.
base::Result<std::string> ReadAtMost(platform::FileSystem& fs, const std::string& path,
                                     std::size_t limit);

// Where the scans read from.
struct ProcFiles {
  platform::FileSystem* fs = nullptr;
  std::string proc_root;
  std::string cgroup_root;  // empty: no control-group limits
  std::int64_t page_size = 4096;

  // Every process below the root, in ascending pid order; `detailed` also
  // reads memory and command lines. "processes: read <root>: <cause>" when
  // the root cannot be listed.
  base::Result<std::vector<Sample>> Scan(bool detailed) const;
  // Boot time in Unix seconds. "processes: read boot time: %w",
  // "processes: /proc/stat has no boot time".
  base::Result<std::int64_t> BootTime() const;
  // Memory in bytes, lowered to the control group's limit. "processes: read
  // memory total: %w", "processes: /proc/meminfo has an invalid memory
  // total", "processes: /proc/meminfo has no memory total".
  base::Result<std::int64_t> MemoryTotal() const;
  // CPUs available: the control group's quota when it has one, else
  // `logical_cpus`.
  double CpuCapacity(double logical_cpus) const;
  // A file of the runner's own control group, as read (at most 256 bytes);
  // nullopt on any failure.
  std::optional<std::string> CgroupFile(std::string_view name) const;
};

}  // namespace kelvara::processes
