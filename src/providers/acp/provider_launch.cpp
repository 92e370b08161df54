/*
 * Turns a provider description into the command, arguments and environment to start it with, and
 * decides whether a running process can serve a new request. BuildACPAgent picks a driver by
 * channel and binds it to the provider and the override policies; the agent then asks the driver
 * for a plan and passes it through the policies in order. EnsureProvisioned is a separate call
 * that BuildLaunchPlan does not make. Drivers hold a reference to the Environment, so it must
 * outlive the agent. ProviderLaunchIdentity digests the launch settings, and
 * CanReuseProcessForRequest compares that digest with the live process's own.
 */
#include "providers/acp/provider_launch.h"

#include <algorithm>
#include <cctype>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "platform/file_system.h"
#include "platform/user_dirs.h"

namespace kelvara::acp {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters: std::toupper is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view NameOf(std::string_view entry) {
  // Without an equals sign, find returns npos and the minimum clips it to the whole entry, so
  // "PATH=/bin" and "PATH" both give "PATH". The result points into the entry and must not outlive
  // it.
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

const char* const kAbsoluteRequired =
    "managed_runtime_invalid: measured provider command must be absolute";

base::Error NotFound(std::string_view command) {
  // The command also travels as a typed detail, so a caller can recognise this failure without
  // parsing the text.
  return base::Error::WithDetail(
      "binary not found on PATH or in install cache: " + std::string(command),
      BinaryNotFoundError{std::string(command)});
}

std::vector<std::string> Copy(const std::optional<std::vector<std::string>>& list) {
  return list.value_or(std::vector<std::string>{});
}

// The launch-relevant part of a provider, in its wire order.
struct IdentityRecord {
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<std::string>> env;
  std::string channel;
  std::optional<ManagedRuntimeProvider> managed;
  std::string cli;
  std::string programs;
  std::string auth;
  static constexpr auto JsonFields() {
    using T = IdentityRecord;
    // A launch setting missing from this list would not affect the digest, so changing it would
    // not stop an old process from being reused.
    return base::JsonRecord(
        "acp.providerLaunchIdentity", base::JsonField("Command", &T::command),
        base::JsonField("Args", &T::args), base::JsonField("Env", &T::env),
        base::JsonField("Channel", &T::channel),
        base::JsonField("Managed", &T::managed, base::kNullable),
        base::JsonField("CLI", &T::cli), base::JsonField("Programs", &T::programs),
        base::JsonField("Auth", &T::auth));
  }
};

// Serves a channel whose word is also the command to run. A provider with any other command is
// refused rather than rewritten.
class CommandDriver final : public ChannelDriver {
 public:
  CommandDriver(std::string_view channel, const platform::Environment& env)
      : channel_(channel), env_(env) {}

  base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const override {
    if (provider.command != channel_) {
      return base::Unexpected(std::string(channel_) + " driver requires command " +
                              base::Quote(channel_) + ", got " + base::Quote(provider.command));
    }
    return LaunchPlan{provider.command, Copy(provider.args), Copy(provider.env_vars), ""};
  }
  std::string_view Channel() const override { return channel_; }
  // Nothing to check here: ResolveChannel has already asked IsAvailable whether the command can be
  // found before handing out the driver.
  base::Status EnsureProvisioned(const Provider&) const override { return base::Ok(); }
  bool IsAvailable() const override { return CommandAvailable(channel_, env_); }

 private:
  const std::string_view channel_;
  const platform::Environment& env_;
};

// Managed and custom providers launch exactly as described, and a managed one must have an
// absolute command. For the rest the command comes from the first source that has one: a verified
// install record, this platform's artifact, then the provider itself.
class BinaryDriver final : public ChannelDriver {
 public:
  BinaryDriver(std::optional<BinaryInstallLayout> layout, const platform::Environment& env)
      : layout_(std::move(layout)), env_(env) {}

  base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const override {
    if (provider.managed_runtime || provider.is_custom) {
      if (provider.managed_runtime && !base::filepath::IsAbs(provider.command)) {
        return base::Unexpected(kAbsoluteRequired);
      }
      return LaunchPlan{provider.command, Copy(provider.args), Copy(provider.env_vars), ""};
    }
    const RegistryArtifact* artifact = Artifact(provider);
    LaunchPlan plan;
    plan.command = artifact && !artifact->executable.empty() ? artifact->executable
                                                             : provider.command;
    // An artifact's arguments replace the provider's completely, even when the artifact lists
    // none.
    plan.args = artifact ? artifact->args : Copy(provider.args);
    // Only the command changes here. If the artifact names "tool" and the install record
    // "/c/tool", the plan runs "/c/tool" with the artifact's arguments.
    if (auto installed = ResolveInstalledPath(Layout(), provider.name)) plan.command = *installed;
    plan.env = Copy(provider.env_vars);
    return plan;
  }
  std::string_view Channel() const override { return kChannelBinary; }
  // Checks and installs nothing, though VerifyExecutable may add execute bits to a file. The
  // sources are tried in the same order as in BuildLaunchPlan, so the command checked is the one
  // that would be launched.
  base::Status EnsureProvisioned(const Provider& provider) const override {
    if (provider.managed_runtime) {
      if (!base::filepath::IsAbs(provider.command)) return base::Unexpected(kAbsoluteRequired);
      if (auto ok = VerifyExecutable(provider.command); !ok) {
        return std::unexpected(base::Wrap(
            ok.error(), "managed_runtime_invalid: measured provider command is unavailable"));
      }
      return base::Ok();
    }
    if (provider.is_custom) {
      if (!CommandAvailable(provider.command, env_)) return std::unexpected(NotFound(provider.command));
      return base::Ok();
    }
    if (ResolveInstalledPath(Layout(), provider.name)) return base::Ok();
    const RegistryArtifact* artifact = Artifact(provider);
    std::string exe = artifact && !artifact->executable.empty() ? artifact->executable
                                                                : provider.command;
    if (!CommandAvailable(exe, env_)) return std::unexpected(NotFound(exe));
    return base::Ok();
  }
  // A missing binary does not rule out the channel; EnsureProvisioned reports it later, with the
  // command's name.
  bool IsAvailable() const override { return true; }

 private:
  const BinaryInstallLayout* Layout() const { return layout_ ? &*layout_ : nullptr; }
  static const RegistryArtifact* Artifact(const Provider& provider) {
    // The returned pointer refers into the provider's own map, so it is valid only as long as that
    // provider.
    auto it = provider.distribution.find(std::string(PlatformKey()));
    return it == provider.distribution.end() ? nullptr : &it->second;
  }

  const std::optional<BinaryInstallLayout> layout_;
  const platform::Environment& env_;
};

// Keeps its own copy of the provider, so later changes to the caller's object do not reach the
// plan.
class GenericACPAgent final : public ACPAgent {
 public:
  GenericACPAgent(Provider provider, std::shared_ptr<const ChannelDriver> driver,
                  OverridePolicyChain overrides)
      : provider_(std::move(provider)), driver_(std::move(driver)), overrides_(std::move(overrides)) {}

  base::Result<LaunchPlan> BuildLaunchPlan() const override {
    auto plan = driver_->BuildLaunchPlan(provider_);
    if (!plan) {
      return std::unexpected(base::Wrap(plan.error(), "build launch plan for " + provider_.name +
                                                          " via " +
                                                          std::string(driver_->Channel())));
    }
    // Policies run last, so they see the driver's finished plan and have the final word on it.
    return overrides_.Apply(std::move(*plan), provider_);
  }
  base::Status EnsureProvisioned() const override { return driver_->EnsureProvisioned(provider_); }
  const Provider& GetProvider() const override { return provider_; }

 private:
  const Provider provider_;
  const std::shared_ptr<const ChannelDriver> driver_;
  const OverridePolicyChain overrides_;
};

}  // namespace

Provider Provider::WithChannel(std::string_view new_channel) const {
  Provider copy = *this;  // every member is a value: the copy is deep
  copy.channel = std::string(new_channel);
  return copy;
}

std::string_view PlatformKey() {
#if defined(__aarch64__)
  // Decided when compiling: a build for anything but 64-bit ARM uses the other key.
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

base::Result<BinaryInstallLayout> DefaultBinaryInstallLayout(const platform::Environment& env) {
  auto cache = platform::UserCacheDir(env);
  if (!cache) return std::unexpected(base::Wrap(cache.error(), "resolve user cache dir"));
  // With a cache directory of "/home/u/.cache" the root is "/home/u/.cache/kelvara/acp".
  return BinaryInstallLayout{base::filepath::Join({*cache, "kelvara", "acp"})};
}

InstalledMetadata ReadInstalledMetadata(const BinaryInstallLayout& layout, std::string_view name) {
  // A record that is missing, unreadable or malformed gives version "unknown", which
  // ResolveInstalledPath treats as not installed. Callers therefore never see a read error.
  InstalledMetadata unknown{std::string(name), "unknown", "", std::string(PlatformKey()),
                            "", "", {}};
  auto text = platform::DefaultFileSystem().ReadFile(
      base::filepath::Join({layout.root, "installs", std::string(name) + ".json"}));
  if (!text) return unknown;
  auto decoded = base::Decode<InstalledMetadata>(*text);
  if (!decoded) return unknown;
  if (decoded->provider.empty()) decoded->provider = std::string(name);
  return *decoded;
}

base::Status VerifyExecutable(std::string_view path) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto info = fs.Stat(path);
  if (!info) return std::unexpected(base::Wrap(info.error(), "stat " + std::string(path)));
  if (info->IsDir()) {
    return base::Unexpected(std::string(path) + " is a directory, not an executable");
  }
  // One execute bit for anyone is enough. Otherwise the check changes the file: mode 0664 has
  // none, so it becomes 0664 | 0755 = 0775. Bits are added and none removed.
  if ((info->mode & 0111) != 0) return base::Ok();
  if (auto ok = fs.Chmod(path, info->mode | 0755); !ok) {
    return std::unexpected(base::Wrap(ok.error(), "chmod " + std::string(path)));
  }
  return base::Ok();
}

std::optional<std::string> ResolveInstalledPath(const BinaryInstallLayout* layout,
                                                std::string_view name) {
  // No layout means the cache directory could not be resolved; callers then fall back to the
  // artifact's or provider's command.
  if (!layout) return std::nullopt;
  InstalledMetadata meta = ReadInstalledMetadata(*layout, name);
  if (meta.version.empty() || meta.version == "unknown") return std::nullopt;
  // A relative recorded path would depend on the runner's own folder.
  if (!base::filepath::IsAbs(meta.executable_path)) return std::nullopt;
  // The reason for a failed check is dropped, since a broken install is handled like an absent
  // one.
  if (!VerifyExecutable(meta.executable_path)) return std::nullopt;
  return meta.executable_path;
}

bool CommandAvailable(std::string_view command, const platform::Environment& env) {
  return platform::LookPath(command, env).has_value();
}

std::vector<std::shared_ptr<const ChannelDriver>> ChannelDrivers(
    std::optional<BinaryInstallLayout> layout, const platform::Environment& env) {
  return {std::make_shared<CommandDriver>(kChannelNpx, env),
          std::make_shared<CommandDriver>(kChannelUvx, env),
          std::make_shared<BinaryDriver>(std::move(layout), env)};
}

base::Result<std::shared_ptr<const ChannelDriver>> ResolveChannel(
    std::string_view channel, std::string_view command,
    const std::vector<std::shared_ptr<const ChannelDriver>>& drivers) {
  auto find = [&](std::string_view word) -> std::shared_ptr<const ChannelDriver> {
    for (const auto& d : drivers) {
      if (d->Channel() == word) return d;
    }
    return nullptr;
  };
  // Without an explicit channel the command decides: the npx and uvx words pick their own drivers
  // and anything else goes to the binary one. If the npx driver is picked but unavailable, this
  // fails rather than trying another channel.
  if (channel.empty() || channel == kChannelAuto) {
    std::string_view word = command == kChannelNpx   ? kChannelNpx
                            : command == kChannelUvx ? kChannelUvx
                                                     : kChannelBinary;
    auto driver = find(word);
    if (!driver || !driver->IsAvailable()) {
      return base::Unexpected("no available runtime channel found");
    }
    return driver;
  }
  auto driver = find(channel);
  if (!driver) return base::Unexpected("unknown runtime channel: " + base::Quote(channel));
  if (!driver->IsAvailable()) {
    return base::Unexpected("runtime channel " + base::Quote(channel) + " is not available");
  }
  return driver;
}

LaunchPlan OverridePolicyChain::Apply(LaunchPlan plan, const Provider& provider) const {
  // Each policy receives the previous one's result, so their order matters. An empty chain returns
  // the plan unchanged.
  for (const auto& policy : policies_) plan = policy->Apply(std::move(plan), provider);
  return plan;
}

LaunchPlan EnvFilterOverride::Apply(LaunchPlan plan, const Provider&) const {
  plan.env = FilterEnvKeys(plan.env, keys_);
  return plan;
}

OverridePolicyChain DefaultOverrides() {
  // Matches the whole name, ignoring case, so a longer variable that merely starts with it stays.
  // BuildACPAgent does not add this chain itself; it applies just the policies it is given.
  return OverridePolicyChain({std::make_shared<EnvFilterOverride>(std::vector<std::string>{"CLAUDECODE"})});
}

base::Result<std::unique_ptr<ACPAgent>> BuildACPAgent(
    const Provider& provider, std::vector<std::shared_ptr<const OverridePolicy>> policies,
    const platform::Environment& env) {
  std::optional<BinaryInstallLayout> layout;
  // A failure here is not fatal: the layout stays empty and the binary driver works without
  // install records.
  if (auto l = DefaultBinaryInstallLayout(env)) layout = std::move(*l);
  auto drivers = ChannelDrivers(std::move(layout), env);
  auto driver = ResolveChannel(provider.channel, provider.command, drivers);
  if (!driver) {
    return std::unexpected(base::Wrap(driver.error(), "resolve channel for " + provider.name));
  }
  return std::make_unique<GenericACPAgent>(provider, std::move(*driver),
                                           OverridePolicyChain(std::move(policies)));
}

std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view key,
                                std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  std::string upper = Upper(key);
  for (std::string& e : env) {
    // Names match without regard to case, and the entry is overwritten in place with the new
    // spelling: setting "PATH" to "/b" in {"Path=/a"} gives {"PATH=/b"}. Moving the entry inside
    // the loop is fine because the function returns straight after.
    if (Upper(NameOf(e)) == upper) {
      e = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

std::vector<std::string> FilterEnvKeys(const std::vector<std::string>& env,
                                       const std::vector<std::string>& keys) {
  if (keys.empty()) return env;
  std::vector<std::string> upper;
  for (const std::string& k : keys) upper.push_back(Upper(k));
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // The kept entries stay in their original order and spelling; upper case is used only for
    // comparing.
    if (std::find(upper.begin(), upper.end(), Upper(NameOf(e))) == upper.end()) out.push_back(e);
  }
  return out;
}

std::map<std::string, std::string> EnvSliceToMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& e : env) {
    std::size_t eq = e.find('=');
    // An entry without an equals sign has no value and is skipped. The split is at the first one,
    // so "A=b=c" maps "A" to "b=c". When a name repeats, the last value wins, and unlike in SetEnv
    // case matters.
    if (eq == std::string::npos) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

std::string ProviderLaunchIdentity(const Provider* provider) {
  // No provider gives an empty identity, so a request without an override matches only a process
  // whose stored identity is also empty.
  if (!provider) return "";
  IdentityRecord r{provider->command,
                   provider->args,
                   provider->env_vars,
                   provider->channel,
                   provider->managed_runtime,
                   provider->managed_cli_executable,
                   provider->managed_programs_root,
                   provider->managed_auth_provider_command};
  // Text, lists and plain records always encode.
  return base::DigestJSON(r).value_or("");
}

}  // namespace kelvara::acp

namespace kelvara::acp {

namespace {

// Returns a view into the argument, so the text behind it must stay alive while the result is
// used.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each test can only veto, and reuse needs every one to pass.
bool CanReuseProcessForRequest(const LiveProcessView* process, const ReuseRequest& request) {
  if (!process) return false;
  if (process->state == "stopping" || process->state == "stopped" || process->state == "error") {
    return false;
  }
  // Only the request's folder is trimmed, so the process's must be stored without surrounding
  // spaces or the two will not match.
  if (TrimSpace(request.work_dir) != process->work_dir) return false;
  if (ProviderLaunchIdentity(request.provider_override) != process->launch_identity) return false;
  // A process that already holds a conversation may go on only if the request names a session; an
  // absent or blank id would otherwise carry on the wrong chat.
  if (request.continue_only_named_session && process->has_conversation_context) {
    if (!request.last_completed_session_id ||
        TrimSpace(*request.last_completed_session_id).empty()) {
      return false;
    }
  }
  // A blank target sets no limit here. Otherwise the id must be the process's current session or
  // the one it replaced: target "s1" fits a process now on "s2" that replaced "s1", but not one
  // that has only known "s3".
  if (request.require_exact_resume && request.last_completed_session_id) {
    std::string_view target = TrimSpace(*request.last_completed_session_id);
    if (!target.empty() && target != process->session_id &&
        target != process->replaced_session_id) {
      return false;
    }
  }
  return process->provider_name == request.provider_name;
}

}  // namespace kelvara::acp
