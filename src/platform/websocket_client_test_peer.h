// Test support: runs a Node.js peer script from tests/peers/ (found through
// KELVARA_SOURCE_DIR) with pipes to its standard input and output, for the
// loopback tests and benchmarks of the WebSocket client and what is built on
// it. Header-only so that tests of other components can use it without a
// system header of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_util.h"

extern char** environ;

namespace kelvara::platform {

// One running peer script. Lines it prints are read with NextLine/WaitFor;
// commands are sent with Send. Not thread-safe.
class TestPeer {
 public:
  TestPeer() = default;
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;
  ~TestPeer() { Stop(); }

  // The folder of the peer scripts, or "" when unknown.
  static std::string PeersDir() {
    const char* src = std::getenv("KELVARA_SOURCE_DIR");
    return src == nullptr ? "" : std::string(src) + "/tests/peers";
  }

  // Why peers cannot run here ("" when they can): no source folder, no
  // node, or the pinned packages not installed (npm ci in tests/peers).
  static std::string Unavailable() {
    std::string dir = PeersDir();
    if (dir.empty()) return "KELVARA_SOURCE_DIR is not set";
    struct stat st {};
    if (::stat((dir + "/node_modules/ws/package.json").c_str(), &st) != 0) {
      return "peer packages missing: run npm ci in " + dir;
    }
    if (!RunShell("node --version >/dev/null 2>&1")) return "node is not installed";
    return "";
  }

  // Starts `node <peers>/<script> args...`; false when it cannot start.
  bool Start(const std::string& script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s = {"node", PeersDir() + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Starts the script and waits for its "LISTENING port=N" line; returns
  // the port, or 0 on failure.
  int StartListening(const std::string& script, const std::vector<std::string>& args = {}) {
    if (!Start(script, args)) return 0;
    std::optional<std::string> line = WaitFor("LISTENING");
    if (!line) return 0;
    return std::atoi(Field(*line, "port").c_str());
  }

  void Send(std::string_view command) {
    std::string line(command);
    line += '\n';
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(in_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // The next line printed, or nullopt when the peer ended or printed
  // nothing for `timeout` (a safety net: tests wait for events, not time).
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Skips lines until one starts with `event`.
  std::optional<std::string> WaitFor(std::string_view event,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = NextLine(left);
      if (!line) return std::nullopt;
      if (line->starts_with(event)) return line;
    }
  }

  // The value of key=value in a line; "text" takes the rest of the line.
  static std::string Field(std::string_view line, std::string_view key) {
    std::string needle = " " + std::string(key) + "=";
    size_t at = (" " + std::string(line)).find(needle);
    if (at == std::string::npos) return "";
    std::string_view rest = line.substr(at + needle.size() - 1);
    if (key == "text") return std::string(rest);
    return std::string(rest.substr(0, rest.find(' ')));
  }

  void Stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace kelvara::platform
