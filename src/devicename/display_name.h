// The name this machine offers the service at login when the user gives
// none: a name the person chose for it where the system keeps one, else the
// host name without its local network suffix.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::devicename {

inline constexpr std::string_view kMachineInfoPath = "/etc/machine-info";

// Runs a program with arguments and answers its standard output.
using CommandRunner =
    std::function<base::Result<std::string>(std::string_view program, const std::vector<std::string>& args)>;
using FileReader = std::function<base::Result<std::string>(std::string_view path)>;
using HostnameReader = std::function<base::Result<std::string>()>;

// The display name, possibly empty; never fails. `goos` is the operating
// system's Go name: "linux" first tries PRETTY_HOSTNAME of the machine-info
// file at `machine_info_path`; "darwin" asks scutil for ComputerName, then
// LocalHostName; then (and for every other system) the host name with
// StripNetworkSuffix, or "" when it cannot be read. Missing functions count
// as failing.
std::string Resolve(std::string_view goos, const CommandRunner& run_command, const FileReader& read_file,
                    const HostnameReader& hostname, std::string_view machine_info_path = kMachineInfoPath);

// Resolve for this machine, with the real file reader and host name.
std::string ThisMachineName();

// Runs `program` (looked up in the PATH of `env`) with `args` and the
// environment `env` (NAME=value entries: the runner's environment less its
// private variables), and answers its standard output and the run's error
// ("exit status 1" and the like).
base::Result<std::string> RunCommand(std::string_view program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env);

// The value of the first PRETTY_HOSTNAME= line of a machine-info file
// (trimmed, its surrounding quotes removed, trimmed again; possibly empty),
// or "" when there is none. Lines of 64 KiB or more end the search.
std::string PrettyHostnameFromMachineInfo(std::string_view text);

// The trimmed name without the first of ".local", ".lan", ".home",
// ".localdomain", ".internal" that it ends with (compared ignoring case).
// At most one suffix is removed.
std::string StripNetworkSuffix(std::string_view name);

}  // namespace kelvara::devicename
