// Facts about the running process itself: its id, its effective user, the
// path of its executable and the machine's host name.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvara::platform {

// This process's id (Go's os.Getpid).
int ProcessID();

// True when the effective user is the superuser (user id 0).
bool RunsAsSuperuser();

// The real user id of this process (Go's os.Getuid).
int UserID();

// The effective user and group ids (Go's os.Geteuid, os.Getegid).
int EffectiveUserID();
int EffectiveGroupID();

// The path of the running executable, as Go's os.Executable finds it on
// Linux: the target of /proc/self/exe without a " (deleted)" suffix. Fails
// with "readlink /proc/self/exe: <errno>".
base::Result<std::string> ExecutablePath();

// The kernel's host name (Go's os.Hostname). Fails with "uname: <errno>".
base::Result<std::string> Hostname();

// The offset from UTC, in seconds, of the local time zone at the instant
// `unix_seconds` (Go's time.Local); 0 when it cannot be told.
int LocalOffsetSeconds(long long unix_seconds);

}  // namespace kelvara::platform
