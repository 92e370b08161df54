// Test support for the installer: a temporary programs root, archives
// made with tar, a local file server (tests/peers/file_server.js) and
// fixture programs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agentprograms/installer.h"
#include "agentprograms/installer_internal.h"
#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/websocket_client_test_peer.h"

namespace kelvara::agentprograms::testing {

using platform::RunShell;
using platform::TempFolder;

inline std::string Hex(internal::Hasher::Kind kind, std::string_view data) {
  return internal::HexEncode(internal::Digest(kind, data));
}

inline std::string ReadFile(const std::string& path) {
  return platform::DefaultFileSystem().ReadFile(path).value_or("<unreadable>");
}

inline void WriteFile(const std::string& path, std::string_view data, uint32_t mode = 0644) {
  auto& fs = platform::DefaultFileSystem();
  ASSERT_TRUE(fs.MkdirAll(std::string(base::filepath::Dir(path)), 0755));
  ASSERT_TRUE(fs.WriteFile(path, data, mode));
  ASSERT_TRUE(fs.Chmod(path, mode));
}

// Runs tar in `dir` with `args` (e.g. "czf /x.tgz ./a b"); fails the test
// when tar fails.
inline void Tar(const std::string& dir, const std::string& args) {
  ASSERT_TRUE(RunShell("cd '" + dir + "' && tar --owner=0 --group=0 " + args)) << args;
}

// Writes an archive to `out` with python3: `kind` is "tgz" or "zip", and
// `entries` a Python list of (name, type, text) with type "file", "dir" or
// "link" (text is then the target).
inline void MakeArchive(const std::string& out, std::string_view kind, std::string_view entries) {
  TempFolder work;
  WriteFile(work / "make.py", R"(import io, sys, tarfile, zipfile
out, kind, entries = sys.argv[1], sys.argv[2], eval(open(sys.argv[3]).read())
if kind == 'zip':
    with zipfile.ZipFile(out, 'w') as z:
        for name, typ, data in entries:
            z.writestr(name, data)
else:
    with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT) as t:
        for name, typ, data in entries:
            ti = tarfile.TarInfo(name)
            ti.mode = 0o755
            if typ == 'file':
                raw = data.encode()
                ti.size = len(raw)
                t.addfile(ti, io.BytesIO(raw))
            elif typ == 'dir':
                ti.type = tarfile.DIRTYPE
                t.addfile(ti)
            else:
                ti.type = tarfile.SYMTYPE
                ti.linkname = data
                t.addfile(ti)
)");
  WriteFile(work / "entries", entries);
  ASSERT_TRUE(RunShell("python3 '" + (work / "make.py") + "' '" + out + "' " + std::string(kind) + " '" +
                       (work / "entries") + "'"));
}

// A file server over one folder; `Url(name)` addresses a file in it.
class FileServer {
 public:
  FileServer() {
    if (std::string why = platform::TestPeer::Unavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    port_ = peer_.StartListening("file_server.js", {"--root=" + dir_.path()});
  }
  const std::string& Skip() const { return skip_; }
  const TempFolder& dir() const { return dir_; }
  std::string Url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
  }
  // Waits for the server's line about the next answered request.
  std::string NextRequest() { return peer_.WaitFor("GET").value_or("<none>"); }

 private:
  TempFolder dir_;
  platform::TestPeer peer_;
  std::string skip_;
  int port_ = 0;
};

// A release program whose archive for this host is `url` with `sha512`.
inline Program ReleaseProgram(const std::string& url, const std::string& sha512) {
  Program p;
  p.definition.name = "relprog";
  p.definition.display = "Release Program";
  p.definition.release = true;
  p.definition.native = true;
  p.name = "relprog";
  p.kind = "agent";
  p.version = "1.2.3";
  p.entrypoint = "bin/agy";
  p.args = {"acp"};
  p.native = true;
  p.lockfile_sha256 = std::string(64, 'a');
  p.release_binary = "antigravity";
  p.release_assets[HostPlatform().Key()] = {url, sha512};
  return p;
}

// An npm program "@fx/tool" 2.0.0 whose entry is a script.
inline Program NPMProgram() {
  Program p;
  p.definition.name = "npmprog";
  p.definition.display = "The Fixture adapter";
  p.definition.pkg = "@fx/tool";
  p.definition.entry = "dist/index.js";
  p.name = "npmprog";
  p.kind = "adapter";
  p.package = "@fx/tool";
  p.version = "2.0.0";
  p.entrypoint = "node_modules/@fx/tool/dist/index.js";
  p.lockfile_sha256 = std::string(64, 'b');
  p.package_json = R"({"name":"@kelvara/program-npmprog","version":"0.0.0","private":true,"dependencies":{"@fx/tool":"2.0.0"}})";
  p.lockfile = R"({"lockfileVersion":3})";
  return p;
}

// An installer on `root` whose catalogue holds `programs`.
inline std::unique_ptr<Installer> FixtureInstaller(const std::string& root, std::vector<Program> programs,
                                                   std::vector<std::string> env = {"PATH=/nonexistent"}) {
  auto in = NewInstaller(root, std::move(env), logging::Logger());
  std::map<std::string, Program, std::less<>> by_name;
  for (Program& p : programs) by_name[p.name] = std::move(p);
  in->catalogue = [by_name](std::string_view name) -> std::optional<Program> {
    auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return it->second;
  };
  return in;
}

// The InstallError code of an error, or "" when it carries none.
inline std::string CodeOf(const base::Error& err) {
  const InstallError* ie = base::As<InstallError>(err);
  return ie == nullptr ? "" : ie->code;
}

}  // namespace kelvara::agentprograms::testing
