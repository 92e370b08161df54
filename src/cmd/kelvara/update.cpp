/*
 * Reads the latest version from the release server's manifest, compares it with the versions on
 * this machine, and downloads and renames the new executable into place when it is newer.
 * ReleaseNewer makes each of those choices from year, month and build alone, and an unreadable
 * version loses to any release. A download must match its listed checksum before a temporary file
 * is written beside the target, and ReplaceAside then swaps that file in. KelvaraUpdateExit either
 * replaces the running executable, where a failed check or download ends with code 1, or keeps a
 * copy elsewhere, where the same failures only warn. UpdateNotice stops after the manifest and
 * keeps quiet about failures.
 */
#include "cmd/kelvara/update.h"

#include <sstream>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/flag.h"
#include "base/json.h"
#include "base/json_digest.h"
#include "base/time.h"
#include "base/unicode.h"
#include "build_info.h"
#include "cmd/kelvara/command_output.h"
#include "cmd/kelvara/login.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/working_dir.h"
#include "processrun/run.h"

namespace kelvara::cmd {
namespace {

constexpr std::string_view kGOOS = "linux";
constexpr auto kCopyVersionLimit = std::chrono::seconds(10);
// Shorter than the command's own request timeout, because the notice is made while a runner
// starts.
constexpr auto kNoticeLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxVersionOutput = 4096;

// False for an empty string, which is what lets ReleaseTimeOf read month[0] and build[0] after
// this test.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither digits nor overflow: callers must first pass Digits and a length limit.
// ReleaseTimeOf hands over at most five digits, so 99999 is the largest result.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

base::Error Unreachable(std::string message) {
  return MakeCommandFailure("releases_unreachable", std::move(message));
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's strings.Fields over ASCII and Unicode white space.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into `line`, so the text behind it must outlive them. `start` is npos
  // while between fields, which keeps a run of spaces from producing empty ones.
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    // Decoding whole runes lets white space of several bytes end a field; the index moves on by
    // the rune's width.
    const base::DecodedRune r = base::DecodeRune(line.substr(i));
    if (base::IsSpace(r.rune)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  // A field that runs to the end of the line has no space after it to close it.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

std::optional<ReleaseTime> ReleaseTimeOf(std::string_view v) {
  const std::size_t dot1 = v.find('.');
  // A separator that isn't found passes npos on to the next, so the single test of `dash` covers
  // all three. For "26.12.9808-6ac4a1f" the positions are 2, 5 and 10.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : v.find('.', dot1 + 1);
  const std::size_t dash = dot2 == std::string_view::npos ? dot2 : v.find('-', dot2 + 1);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view year = v.substr(0, dot1);
  const std::string_view month = v.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view build = v.substr(dot2 + 1, dash - dot2 - 1);
  // Takes everything after the first dash, so a further suffix breaks the length of seven and the
  // version is refused.
  const std::string_view rev = v.substr(dash + 1);
  if (year.size() != 2 || !Digits(year)) return std::nullopt;
  // The order matters: Digits rules out an empty month before month[0] is read, and the length is
  // bounded before ToInt runs.
  if (!Digits(month) || month.size() > 2 || month[0] == '0' || ToInt(month) > 12) return std::nullopt;
  if (!Digits(build) || build.size() > 5 || (build.size() > 1 && build[0] == '0')) return std::nullopt;
  if (rev.size() != 7 || !std::all_of(rev.begin(), rev.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  // The revision has to be well formed but is dropped here, so two builds that differ only in
  // revision count as equally new.
  return ReleaseTime{ToInt(year), ToInt(month), ToInt(build)};
}

// Strictly newer, and `a` is tested first: two unreadable versions give false in both directions.
bool ReleaseNewer(std::string_view a, std::string_view b) {
  const auto ta = ReleaseTimeOf(a);
  if (!ta) return false;
  const auto tb = ReleaseTimeOf(b);
  if (!tb) return true;
  // Compares year, then month, then build, so 27.1.0 is newer than 26.12.99999.
  return *ta > *tb;
}

std::string ReleaseAssetName() {
  const std::string_view platform = ThisPlatform();
  const std::size_t slash = platform.find('/');
  // Must match the names in SHA256SUMS and on the server exactly: "linux/amd64" becomes
  // "kelvara-linux-amd64".
  return fmt::format("kelvara-{}-{}{}", platform.substr(0, slash), platform.substr(slash + 1),
                     platform.starts_with("windows/") ? ".exe" : "");
}

std::string KeptCopyPath(std::string_view goos, std::string_view path) {
  if (goos != "windows") return std::string(path);
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot counts only after the last separator. In "C:\v1.2\kelvara" the last dot belongs to a
  // folder, so the file has no extension and gets ".exe".
  const bool has_ext = dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
  if (has_ext && Lower(path.substr(dot)) == ".exe") return std::string(path);
  return std::string(path) + ".exe";
}

base::Result<std::string> ReleaseFile(const base::Context& ctx, const platform::HTTPClient& client,
                                      std::string_view url, std::size_t limit) {
  platform::HTTPRequest request;
  request.url = std::string(url);
  request.max_body_bytes = limit;
  auto response = client.Do(ctx, request);
  if (!response) {
    return base::Unexpected(Unreachable(
        fmt::format("kelvara could not check for a newer release: {}", response.error().Text())));
  }
  // Any status but 200 is a failure, so an error page is never parsed as a manifest or checksum
  // list.
  if (response->status_code != 200) {
    return base::Unexpected(
        Unreachable(fmt::format("kelvara could not check for a newer release: {} answered HTTP {}.",
                                url, response->status_code)));
  }
  return std::move(response->body);
}

base::Result<std::string> LatestRelease(const base::Context& ctx,
                                        const platform::HTTPClient& client,
                                        std::string_view release_base) {
  KV_ASSIGN_OR_RETURN(
      const std::string manifest,
      ReleaseFile(ctx, client, std::string(release_base) + "/current/manifest.json", kMaxReleaseText));
  struct Manifest {
    std::string version;
    static constexpr auto JsonFields() {
      return base::JsonRecord("main.releaseManifest", base::JsonField("version", &Manifest::version));
    }
  };
  auto decoded = base::Decode<Manifest>(manifest);
  // The version later becomes part of download URLs. The pattern admits only digits, dots, a dash
  // and a to f, so it can't add a path segment.
  if (!decoded || !ReleaseTimeOf(decoded->version)) {
    return base::Unexpected(MakeCommandFailure(
        "release_invalid", "The latest kelvara release names no version this kelvara can read."));
  }
  return std::move(decoded->version);
}

base::Status ReplaceAside(std::string_view new_path, std::string_view target,
                          const RenameFunc& rename) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string dir = base::filepath::Dir(target);
  // The trailing dot limits the clearing to this target: for "kelvara" it matches
  // "kelvara.123.old" but not "kelvara2.123.old".
  const std::string prefix = base::filepath::Base(target) + ".";
  // Clearing is best effort: a folder that can't be listed or an old copy that can't be deleted
  // doesn't stop the update.
  std::vector<platform::DirEntry> entries;
  (void)fs.ReadDirInto(dir, entries);
  for (const platform::DirEntry& e : entries) {
    if (e.name.starts_with(prefix) && e.name.ends_with(".old")) {
      (void)fs.Remove(base::filepath::Join({dir, e.name}));
    }
  }
  if (rename(new_path, target)) return base::Ok();
  // The time keeps the name apart from older copies that could not be deleted, and the ".old"
  // ending lets a later call find this one.
  const std::string aside =
      fmt::format("{}.{}.old", target, base::Time::Now().UnixNano());
  // If this rename fails the target hasn't moved, so there is nothing to undo.
  KV_RETURN_IF_ERROR(rename(target, aside));
  // The target's name is vacant from here until this rename or the put-back below succeeds. When
  // both fail, both errors are returned and the old file stays under its aside name.
  const base::Status second = rename(new_path, target);
  if (second) return base::Ok();
  std::vector<base::Error> errs{second.error()};
  if (const base::Status back = rename(aside, target); !back) errs.push_back(back.error());
  return base::Unexpected(base::Join(std::move(errs)));
}

// Both files are fetched under the version's own path rather than "current", so the checksums and
// the executable belong to one release even if a newer one is published in between. Nothing on
// disk changes until the checksum has matched.
base::Status DownloadRelease(const base::Context& ctx, const platform::HTTPClient& client,
                             std::string_view release_base, std::string_view version,
                             std::string_view target, const RenameFunc& rename) {
  const std::string base = std::string(release_base) + "/" + std::string(version);
  const std::string asset = ReleaseAssetName();
  KV_ASSIGN_OR_RETURN(const std::string sums,
                      ReleaseFile(ctx, client, base + "/SHA256SUMS", kMaxReleaseText));
  std::optional<std::string> expected;
  std::string_view rest = sums;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::vector<std::string_view> fields = Fields(rest.substr(0, nl));
    // Needs exactly two fields, digest and name; a later line for the same asset overrides an
    // earlier one.
    if (fields.size() == 2 && fields[1] == asset) expected = std::string(fields[0]);
    // A last line without a newline is removed whole, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (!expected) {
    const std::string_view platform = ThisPlatform();
    const std::size_t slash = platform.find('/');
    return base::Unexpected(MakeCommandFailure(
        "release_incomplete", fmt::format("kelvara {} has no build for {}/{}.", version,
                                          platform.substr(0, slash), platform.substr(slash + 1))));
  }
  KV_ASSIGN_OR_RETURN(const std::string executable,
                      ReleaseFile(ctx, client, base + "/" + asset, kMaxReleaseExecutable));
  // Lowering the listed digest accepts lists written in upper case.
  if (base::Sha256Hex(executable) != Lower(*expected)) {
    return base::Unexpected(MakeCommandFailure(
        "checksum_mismatch",
        fmt::format("The download of kelvara {} does not match its checksum; nothing was replaced.",
                    version)));
  }
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string dir = base::filepath::Dir(target);
  KV_RETURN_IF_ERROR(fs.MkdirAll(dir, 0755));
  // The temporary file shares the target's directory so that the rename stays on one file system.
  auto file = fs.CreateTemp(dir, ".kelvara-update-");
  if (!file) {
    return base::Unexpected(MakeCommandFailure(
        "not_replaceable",
        fmt::format("kelvara cannot write beside {}: {}", target, file.error().Text())));
  }
  const std::string temp = (*file)->Name();
  base::Status st = (*file)->Write(executable);
  if (st) st = (*file)->Chmod(0755);
  // Closes even after a failed write, and before the rename, since an open file may not be movable
  // on Windows. The first error is the one kept.
  const base::Status closed = (*file)->Close();
  if (st && !closed) st = closed;
  if (st) st = ReplaceAside(temp, target, rename);
  // Once the rename has succeeded the temporary name is gone, so only failures need this removal.
  if (!st) (void)fs.Remove(temp);
  return st;
}

// Runs the file to ask it. A missing file, a failed or slow run and foreign output all give "",
// which ReleaseNewer treats as older than any release.
std::string CopyVersion(const base::Context& ctx, std::string_view path) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCopyVersionLimit);
  std::string output;
  const base::Status ran = processrun::Run(
      limited,
      [&](std::string_view data) {
        // Output past the limit is dropped, not refused, so a talkative program can still finish.
        // Each piece is clipped too: with 4095 bytes held, one more piece brings at most 8191.
        if (output.size() < kMaxVersionOutput) output.append(data.substr(0, kMaxVersionOutput));
        return base::Ok();
      },
      {}, false, std::string(path), {"--version"}, "", {});
  cancel();
  if (!ran) return "";
  const std::string_view line = base::TrimSpace(output);
  if (!line.starts_with("kelvara ")) return "";
  // 8 is the length of "kelvara ". Further lines of output would lengthen the revision and fail
  // the pattern.
  const std::string_view version = line.substr(8);
  return ReleaseTimeOf(version) ? std::string(version) : "";
}

UpdateConfig DefaultUpdateConfig() {
  UpdateConfig config;
  config.release_base = std::string(buildinfo::kReleaseServer) + "/cli";
  config.own_version = buildinfo::kVersion;
  config.executable_path = platform::ExecutablePath;
  config.rename = [](std::string_view from, std::string_view to) {
    return platform::DefaultFileSystem().Rename(from, to);
  };
  return config;
}

std::string UpdateNotice(const base::Context& ctx, const UpdateConfig& config) {
  // Returns before any request is made, so development builds never contact the server from here.
  if (!ReleaseTimeOf(config.own_version)) return "";
  auto [limited, cancel] = base::WithTimeout(ctx, kNoticeLimit);
  const platform::HTTPClient client;
  auto latest = LatestRelease(limited, client, config.release_base);
  cancel();
  if (!latest || !ReleaseNewer(*latest, config.own_version)) return "";
  return *latest;
}

// Returns 0 when done or already current, 1 when the check or replacement fails, and 2 for bad
// arguments or an unknown working directory. With --to, a failed check or download still returns
// 0.
int KelvaraUpdateExit(const Words& words, const Stdio& stdio, const UpdateConfig& config) {
  base::FlagSet flags("kelvara update");
  std::ostringstream flag_output;
  flags.SetOutput(&flag_output);
  const bool* json =
      flags.Bool("json", false, "tell what happens as one JSON object a line, for a program to read");
  const std::string* to = flags.String(
      "to", "",
      "keep the latest release at this path, leaving this copy as it is, and name the copy to run");
  const base::Status parsed = flags.Parse(words);
  (void)WriteString(stdio.err, flag_output.str());
  if (!parsed || flags.NArg() != 0) return 2;

  const CommandOutput out(stdio.out, stdio.err, *json);
  platform::HTTPClientOptions options;
  options.timeout = config.request_timeout;
  const platform::HTTPClient client(std::move(options));
  const base::Context ctx = base::Context::Background();

  auto exe = config.executable_path();
  if (!exe) return out.Failed(1, exe.error());
  // Follows links so that the rename replaces the real file and not a link to it; if that fails,
  // the path is used as given.
  const std::string own = platform::DefaultFileSystem().EvalSymlinks(*exe).value_or(*exe);
  const std::string& own_version = config.own_version;
  // A failure is held back here because --to only warns about it, while replacing in place ends
  // with it.
  auto latest = LatestRelease(ctx, client, config.release_base);

  if (!to->empty()) {
    std::string kept = KeptCopyPath(kGOOS, *to);
    if (!base::filepath::IsAbs(kept)) {
      auto wd = platform::Getwd();
      if (!wd) return out.Failed(2, wd.error());
      kept = base::filepath::Join({*wd, kept});
    }
    kept = base::filepath::Clean(kept);
    const std::string kept_version = CopyVersion(ctx, kept);
    std::string use_path = own;
    std::string use_version = own_version;
    // Picks the better of the two local executables; on a tie this one stays.
    if (ReleaseNewer(kept_version, own_version)) {
      use_path = kept;
      use_version = kept_version;
    }
    if (!latest) {
      out.Tell("warning", {{"message", latest.error().Text()}}, latest.error().Text() + "\n", true);
    } else if (ReleaseNewer(*latest, use_version)) {
      if (const base::Status st =
              DownloadRelease(ctx, client, config.release_base, *latest, kept, config.rename);
          !st) {
        out.Tell("warning", {{"message", st.error().Text()}}, st.error().Text() + "\n", true);
      } else {
        out.Tell("updated", {{"version", *latest}, {"path", kept}},
                 fmt::format("Kept kelvara {} at {}.\n", *latest, kept), false);
        use_path = kept;
        use_version = *latest;
      }
    }
    // Told after a warning too, so a caller gets a path to run even when the server can't be
    // reached.
    out.Tell("use", {{"version", use_version}, {"path", use_path}},
             fmt::format("Run {} (kelvara {}).\n", use_path, use_version), false);
    return 0;
  }

  if (!latest) return out.Failed(1, latest.error());
  // Also true when this build is ahead of the server. A build off the pattern, such as "dev", is
  // older than any release and goes on to be replaced.
  if (!ReleaseNewer(*latest, own_version)) {
    out.Tell("current", {{"version", own_version}},
             fmt::format("kelvara {} is the latest release.\n", own_version), false);
    return 0;
  }
  // Tested on the resolved path, so a link into the bundle is caught as well.
  if (own.find(".app/Contents/") != std::string::npos) {
    return out.Failed(1, MakeCommandFailure("not_replaceable",
                                            "This kelvara belongs to the kelvara app, which keeps "
                                            "its own copy up to date."));
  }
  if (const base::Status st =
          DownloadRelease(ctx, client, config.release_base, *latest, own, config.rename);
      !st) {
    // A CommandFailure already carries its own code and full message; other errors, such as a
    // failed rename, gain the path and the place to download from.
    if (base::As<CommandFailure>(st.error()) != nullptr) return out.Failed(1, st.error());
    return out.Failed(1, base::Error(fmt::format(
                             "kelvara cannot replace itself at {}: {}. Download it from {}/current/.",
                             own, st.error().Text(), config.release_base)));
  }
  out.Tell("updated", {{"version", *latest}, {"path", own}},
           fmt::format("Updated kelvara from {} to {}.\n", own_version, *latest), false);
  return 0;
}

}  // namespace kelvara::cmd
