/*
 * Enrolls a machine by having a person approve a short code on a web page while this process polls
 * for the outcome. The command settles the server address and the machine name, then EnrollMachine
 * loads the key, requests a code, shows it and polls until a final answer. Only an approval is
 * written to the device folder, and that happens before success is reported. Clock, sleep, browser
 * and HTTP client come in through the deps structs, so the flow can run without real waiting.
 * Failures travel back as errors and become an exit status in KelvaraLoginExit.
 */
#include "cmd/kelvara/login.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/flag.h"
#include "base/unicode.h"
#include "base/url.h"
#include "build_info.h"
#include "device/enrollment.h"
#include "device/folder.h"
#include "device/installation_key.h"
#include "devicename/display_name.h"
#include "platform/open_url.h"

namespace kelvara::cmd {
namespace {

constexpr std::size_t kMaxLoginAnswer = 1 << 20;
constexpr auto kLoginRequestTimeout = std::chrono::seconds(30);
// Added to the wait at each "slow_down" and kept for the rest of the login: an interval of 5 s
// becomes 10 s, then 15 s.
constexpr auto kSlowDownStep = std::chrono::seconds(5);

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Shared by the server's "expired_token" and the local deadline, so both read the same. The
// caller's command name goes into the advice to run it again.
base::Error Expired(std::string_view command_name) {
  return MakeCommandFailure("expired_token",
                            fmt::format("The code expired before anyone approved it. Run {} again.",
                                        command_name));
}

}  // namespace

// The string is static because the result is a view into it, which must stay valid after the
// return.
std::string_view ThisPlatform() {
  static const std::string platform = "linux/" + std::string(kArch);
  return platform;
}

bool WebPage(std::string_view address) {
  auto url = base::ParseURL(address);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

base::Result<std::string> ServerAddress(std::string_view typed) {
  std::string address(base::TrimSpace(typed));
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (!WebPage(address)) {
    return base::Unexpected(MakeCommandFailure(
        "invalid_server", "A kelvara server is an https:// address, such as https://kelvara.example.com."));
  }
  return address;
}

base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  // A true WaitFor means that the context ended during the wait. The cancel error stands in when
  // the context gives no error of its own, so an early end is not taken for a full wait.
  if (ctx.WaitFor(d)) return base::Unexpected(ctx.Err().value_or(base::ErrContextCanceled()));
  return base::Ok();
}

base::Status OpenBrowser(std::string_view address) { return platform::OpenURL(address); }

// An HTTP error status is not a failure here: any answer that was read comes back with its status,
// and the callers decide what it means.
base::Result<PostedAnswer> PostJSON(const platform::HTTPClient& client, std::string_view url,
                                    std::string body) {
  platform::HTTPRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.max_body_bytes = kMaxLoginAnswer;
  // The request does not carry the login's context, so a cancelled login is noticed at the next
  // sleep and not in the middle of a request.
  auto response = client.Do(base::Context::Background(), request);
  if (!response) {
    const base::Error inner = base::InnerOfURLError(response.error());
    // A body read error means that the server did answer, so it must not be reported as
    // unreachable.
    if (base::As<platform::HTTPBodyReadError>(response.error()) != nullptr) {
      return base::Unexpected(
          base::Error(fmt::format("The server's answer was cut short: {}", inner.Text())));
    }
    return base::Unexpected(base::Error(fmt::format("kelvara could not be reached: {}", inner.Text())));
  }
  return PostedAnswer{response->status_code, std::move(response->body)};
}

// Sends the public key with a signature made by its private half, which shows the server that the
// sender holds the key. Polling later needs only the device code from the answer.
base::Result<DeviceLogin> BeginDeviceLogin(const platform::HTTPClient& client,
                                           std::string_view server, const device::PrivateKey& key,
                                           std::string_view name) {
  DeviceAuthorizationRequest request{.name = std::string(name),
                                     .platform = std::string(ThisPlatform()),
                                     .public_key = base::Base64RawURLEncode(key.PublicKey())};
  // The verifier has to rebuild this text byte for byte, so the order, the line feeds and the
  // encoded form of the key are part of the protocol. For a machine named box the last two lines
  // are "box" and, on x86-64, "linux/amd64".
  const std::string signed_text = fmt::format("kelvara-device-authorization-v1\n{}\n{}\n{}",
                                              request.public_key, request.name, request.platform);
  KV_ASSIGN_OR_RETURN(const std::string signature, key.Sign(signed_text));
  request.signature = base::Base64RawURLEncode(signature);
  KV_ASSIGN_OR_RETURN(std::string body, base::Encode(request));
  KV_ASSIGN_OR_RETURN(PostedAnswer answer,
                      PostJSON(client, std::string(server) + std::string(kDeviceAuthorizationsPath),
                               std::move(body)));
  if (answer.status != 200) return base::Unexpected(ServerFailure(answer.status, answer.body));
  auto login = base::Decode<DeviceLogin>(answer.body);
  // Polling needs the device code, and the person needs the user code and the page. The two times
  // are not checked here, because EnrollMachine copes with zero in either.
  if (!login || login->device_code.empty() || login->user_code.empty() ||
      login->verification_uri_complete.empty()) {
    return base::Unexpected(
        base::Error("The server answered the login with something other than a code."));
  }
  return std::move(*login);
}

// Gives a grant, a refusal word for the caller to act on, or an error that ends the login. An
// empty error_code is what marks approval.
base::Result<PollResult> PollDeviceLogin(const platform::HTTPClient& client,
                                         std::string_view server, std::string_view device_code) {
  KV_ASSIGN_OR_RETURN(std::string body,
                      base::Encode(DeviceTokenRequest{.device_code = std::string(device_code)}));
  KV_ASSIGN_OR_RETURN(
      PostedAnswer answer,
      PostJSON(client, std::string(server) + std::string(kDeviceAuthorizationTokenPath),
               std::move(body)));
  if (answer.status == 200) {
    auto grant = base::Decode<DeviceGrant>(answer.body);
    // The device id goes into the saved enrollment, so an approval without one is an error.
    if (!grant || grant->device_id.empty()) {
      return base::Unexpected(
          base::Error("The server approved the login without naming this machine's device."));
    }
    return PollResult{.grant = std::move(*grant)};
  }
  // Words are read from status 400 alone. An {"error":"revoked"} with status 401 goes to
  // ServerFailure below.
  if (answer.status == 400) {
    struct Refused {
      std::string error;
      static constexpr auto JsonFields() {
        return base::JsonRecord("main.pollError", base::JsonField("error", &Refused::error));
      }
    };
    // A 400 without a word, such as {"message":"Bad request."}, must not be returned as a
    // PollResult: its empty error_code would read as an approval.
    if (auto refused = base::Decode<Refused>(answer.body); refused && !refused->error.empty()) {
      return PollResult{.error_code = std::move(refused->error)};
    }
  }
  return base::Unexpected(ServerFailure(answer.status, answer.body));
}

base::Result<DeviceGrant> EnrollMachine(const base::Context& ctx, std::string_view device_folder,
                                        const CommandOutput& out, std::string_view server,
                                        std::string_view name, std::string_view command_name,
                                        const CodeText& code_text, const EnrollDeps& deps) {
  // Needed before the first request, which carries the public key and a signature. The key stays
  // in the folder if the login fails, and the next attempt uses it again.
  KV_ASSIGN_OR_RETURN(const device::PrivateKey key, device::LoadOrCreateKey(device_folder));
  std::shared_ptr<platform::HTTPClient> http = deps.http;
  if (http == nullptr) {
    platform::HTTPClientOptions options;
    options.timeout = kLoginRequestTimeout;
    http = std::make_shared<platform::HTTPClient>(std::move(options));
  }
  KV_ASSIGN_OR_RETURN(const DeviceLogin login, BeginDeviceLogin(*http, server, key, name));
  // The code has to be shown before the first wait, since nobody can approve it otherwise. Calling
  // code_text here may also open the browser. NumberText puts expires_in into the JSON as a
  // number, not a string.
  out.Tell("code",
           {{"user_code", login.user_code},
            {"verification_uri_complete", login.verification_uri_complete},
            {"expires_in", base::JsonValue::NumberText(std::to_string(login.expires_in))}},
           code_text(login), false);

  // The default clock is the steady one, so changing the system time does not move the deadline.
  const auto deadline = deps.now() + std::chrono::seconds(login.expires_in);
  // An interval of zero or less is raised to 1 s; without that the loop would poll with no pause.
  std::chrono::nanoseconds interval = std::chrono::seconds(std::max<std::int64_t>(login.interval, 1));
  for (;;) {
    // The wait comes before the poll, so the first question is asked one interval after the code
    // is shown. A failed sleep is reported as "stopped" whatever its error was.
    if (!deps.sleep(ctx, interval)) {
      return base::Unexpected(
          MakeCommandFailure("stopped", "Stopped before anyone approved the code."));
    }
    // An error here ends the login; only the two waiting words below lead to another poll.
    KV_ASSIGN_OR_RETURN(PollResult poll, PollDeviceLogin(*http, server, login.device_code));
    const std::string& word = poll.error_code;
    if (word.empty()) {
      // Saving comes before the return, so a caller that gets a grant knows the enrollment is
      // stored. If saving fails, the login fails although the server approved it.
      KV_RETURN_IF_ERROR(device::SaveEnrollment(
          device_folder, device::Enrollment{.server = std::string(server),
                                            .device_id = poll.grant.device_id,
                                            .device_name = poll.grant.device_name,
                                            .account_name = poll.grant.account_name}));
      return std::move(poll.grant);
    }
    if (word == "slow_down") {
      interval += kSlowDownStep;
    } else if (word == "access_denied") {
      return base::Unexpected(
          MakeCommandFailure("access_denied", "The login was denied in the browser."));
    } else if (word == "expired_token") {
      return base::Unexpected(Expired(command_name));
    } else if (word != "authorization_pending") {
      return base::Unexpected(
          MakeCommandFailure(word, "The server answered the login with " + word + "."));
    }
    // Checked after the poll, so an approval that arrives late still counts. With expires_in 2 and
    // waits of 1 s, the checks at 1 s and 2 s pass and the one at 3 s ends the login. An
    // expires_in of 0 sets no local limit, leaving expiry to the server.
    if (login.expires_in > 0 && deps.now() > deadline) return base::Unexpected(Expired(command_name));
  }
}

// `trailing` follows the line feed of the human text, so an empty one adds nothing.
void TellEnrolled(const CommandOutput& out, std::string_view server, std::string_view trailing,
                  const DeviceGrant& grant) {
  out.Tell("enrolled",
           {{"server", server},
            {"device_id", grant.device_id},
            {"device_name", grant.device_name},
            {"account_name", grant.account_name},
            {"approved_by", grant.approved_by}},
           fmt::format("Approved by {}. This machine is enrolled as \u201c{}\u201d in {}.\n{}",
                       grant.approved_by, grant.device_name, grant.account_name, trailing),
           false);
}

// Sets the members that have no default of their own; open_browser and enroll keep the ones from
// their declarations.
LoginDeps DefaultLoginDeps() {
  LoginDeps deps;
  deps.device_folder = [] { return device::Folder(); };
  deps.machine_name = devicename::ThisMachineName;
  deps.default_server = buildinfo::kDefaultServer;
  return deps;
}

// Exit status 2 means that the words or the server address were unusable, 1 that the folder, the
// saved enrollment or the login failed, and 0 that the machine is enrolled.
int KelvaraLoginExit(const Words& words, const Stdio& stdio, const LookupEnv& lookup,
                     const LoginDeps& deps) {
  base::FlagSet flags("kelvara login");
  std::ostringstream flag_output;
  // The parser's messages are collected here and written to the caller's stderr after parsing,
  // whether it succeeded or not.
  flags.SetOutput(&flag_output);
  const std::string* server_flag =
      flags.String("server", "", "the kelvara server to enroll this machine with");
  const std::string* name_flag =
      flags.String("name", "", "this machine's name in kelvara (default: the name it has)");
  const bool* json = flags.Bool(
      "json", false,
      "tell the code and the enrollment as one JSON object a line, for a program to read");
  const bool* no_browser = flags.Bool(
      "no-browser", false, "print the approval page's address without opening it in a browser");
  const base::Status parsed = flags.Parse(words);
  (void)WriteString(stdio.err, flag_output.str());
  if (!parsed || flags.NArg() != 0) return 2;

  // Made only now because it needs the parsed --json, so errors in the words are plain text even
  // for a program.
  const CommandOutput out(stdio.out, stdio.err, *json);
  auto folder = deps.device_folder();
  if (!folder) return out.Failed(1, folder.error());
  // Read even when --server names the server, so an enrollment that cannot be loaded stops the
  // login before a code is requested.
  auto enrollment = device::LoadEnrollment(*folder);
  if (!enrollment) return out.Failed(1, enrollment.error());

  // The first non-empty source wins: flag, environment, saved enrollment, default. Values are
  // trimmed before the test, so a KELVARA_SERVER of one space counts as unset.
  std::string server(base::TrimSpace(*server_flag));
  if (server.empty()) server = EnvTrimmed(lookup, "KELVARA_SERVER");
  if (server.empty() && *enrollment) server = (*enrollment)->server;
  if (server.empty()) server = deps.default_server;
  if (server.empty()) {
    return out.Failed(2, MakeCommandFailure("server_required",
                                            "Name your kelvara server: kelvara login --server "
                                            "https://<your kelvara address>"));
  }
  auto address = ServerAddress(server);
  if (!address) return out.Failed(2, address.error());
  std::string name(base::TrimSpace(*name_flag));
  if (name.empty()) name = deps.machine_name();

  // In an SSH session the browser would start on this machine and not where the person sits.
  // Variables that are set but empty do not count as a session.
  const bool may_open = !*json && !*no_browser && EnvValue(lookup, "SSH_CONNECTION").empty() &&
                        EnvValue(lookup, "SSH_TTY").empty();
  const CodeText code_text = [&](const DeviceLogin& login) {
    const std::string& page = login.verification_uri_complete;
    if (may_open && WebPage(page) && deps.open_browser(page)) {
      return fmt::format(
          "Opened {} in your browser. Approve the code there:\n\n    {}\n\nWaiting for approval\u2026\n",
          page, login.user_code);
    }
    return fmt::format("Open {} and confirm the code\n\n    {}\n\nWaiting for approval\u2026\n",
                       page, login.user_code);
  };
  auto grant = EnrollMachine(base::Context::Background(), *folder, out, *address, name,
                             "kelvara login", code_text, deps.enroll);
  if (!grant) return out.Failed(1, grant.error());
  TellEnrolled(out, *address, "", *grant);
  return 0;
}

}  // namespace kelvara::cmd
