/*
 * Runs the command that serves one folder of this machine until it is stopped.
 * KelvaraRunnerStartExit resolves the folder, finds the machine's enrollment or makes one in the
 * terminal, registers the folder with the server and takes the folder's lock. With the lock held
 * it reports the machine's agents, retires old runner records, serves, stops its runners and
 * reports their exits. That order matters: the enrollment and key make the client for the
 * requests, and records are touched only under the lock. The helpers tell their results through
 * one CommandOutput, and agent or update trouble does not end the run.
 */
#include "cmd/kelvara/runner_start.h"

#include <fmt/format.h>

#include <sstream>

#include "base/filepath.h"
#include "base/flag.h"
#include "base/json_value.h"
#include "base/task.h"
#include "base/unicode.h"
#include "base/url.h"
#include "cmd/kelvara/device_api.h"
#include "cmd/kelvara/folder_lock.h"
#include "cmd/kelvara/runner_serve.h"
#include "cmd/kelvara/update.h"
#include "device/folder.h"
#include "device/installation_key.h"
#include "devicename/display_name.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/working_dir.h"
#include "runnertool/acpexec/device_agents_check.h"

namespace kelvara::cmd {

namespace {

// Applies only when DeviceClientFor builds the HTTP client itself.
constexpr std::chrono::seconds kDeviceRequestTimeout{30};
// Keeps a slow update lookup from holding up the start for longer than this.
constexpr std::chrono::seconds kUpdateNoticeLimit{5};
// Bounds the last report, which runs on a context that the stop signal no longer cancels.
constexpr std::chrono::seconds kExitReportLimit{5};

// Strips slashes at both ends and keeps inner ones: `/a/b//` becomes `a/b`, and `/` becomes empty.
// The result is a view into the caller's text.
std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

base::Result<std::string> Absolute(std::string_view path) {
  if (base::filepath::IsAbs(path)) return base::filepath::Clean(path);
  KV_ASSIGN_OR_RETURN(const std::string wd, platform::Getwd());
  return base::filepath::Join({wd, path});
}

// KelvaraRunnerStartExit compares this code to decide whether it may enroll the machine on the
// spot, so the two spellings must agree.
base::Error NotEnrolled(std::string message) {
  return MakeCommandFailure("not_enrolled", std::move(message));
}

// Shows the code, waits for approval through EnrollMachine, then reads the saved enrollment back.
// An error at any step ends the start.
base::Result<device::Enrollment> EnrollInTerminal(const base::Context& ctx, std::string_view device_folder,
                                                  std::string_view server, const CommandOutput& out,
                                                  const EnrollDeps& deps) {
  KV_ASSIGN_OR_RETURN(const std::string address, ServerAddress(server));
  const std::string name = devicename::Resolve("windows", {}, {}, platform::Hostname);
  // Holds `address` by reference, so it may be used only while this function runs.
  const CodeText code_text = [&](const DeviceLogin& login) {
    return fmt::format(
        "This machine is not enrolled with {} yet. Enter this code in the New project dialog in kelvara,\n"
        "or open {} and approve it there:\n\n    {}\n\nWaiting for approval\u2026\n",
        address, login.verification_uri_complete, login.user_code);
  };
  KV_ASSIGN_OR_RETURN(const DeviceGrant grant, EnrollMachine(ctx, device_folder, out, address, name,
                                                             "kelvara runner start", code_text, deps));
  TellEnrolled(out, address, "\n", grant);
  // Read back from the device folder rather than built from the grant, so this run uses what later
  // starts will find. A load that succeeds but holds nothing is an error of its own.
  KV_ASSIGN_OR_RETURN(const auto enrollment, device::LoadEnrollment(device_folder));
  if (!enrollment) return base::Unexpected("read this machine's enrollment: it was not saved");
  return *enrollment;
}

// Registers the folder; the service's project for it.
base::Result<EnsuredFolder> RegisterFolder(const base::Context& ctx, const device::Client& client,
                                           const FolderRegistration& registration) {
  KV_ASSIGN_OR_RETURN(const device::DeviceResponse answer,
                      client.Post(ctx, DeviceFoldersPath(client.device_id), registration));
  if (answer.status_code != 200) return base::Unexpected(ServerFailure(answer.status_code, answer.body));
  // Unknown fields are tolerated, but an answer without a project id is refused: the exit report
  // at the end of the run needs it.
  auto ensured = base::Decode<EnsuredFolder>(answer.body, base::DecodeMode::kLenient);
  if (!ensured || ensured->project_id.empty()) {
    return base::Unexpected("kelvara answered with something other than the folder's project.");
  }
  return *ensured;
}

// Gives the same facts twice, as named fields and as aligned text, so a change to one usually
// needs the other.
void TellFolder(const CommandOutput& out, const EnsuredFolder& f, const std::string& path) {
  out.Tell("folder",
           {{"workspace_id", f.workspace_id},
            {"workspace_name", f.workspace_name},
            {"project_id", f.project_id},
            {"project_name", f.project_name},
            {"created", f.created},
            {"path", path}},
           fmt::format("Workspace   {}\nProject     {} ({})\nFolder      {}\n\n", f.workspace_name,
                       f.project_name, f.created ? "new \u00b7 private" : "private", path),
           false);
}

void Warn(const CommandOutput& out, const std::string& message) {
  out.Tell("warning", {{"message", message}}, message + "\n", true);
}

// Tells the checks; nullopt (after a warning) when there are none to report.
std::optional<std::vector<base::RawJSON>> CheckAgents(const base::Context& ctx, const RunnerStartDeps& deps,
                                                      const CommandOutput& out) {
  if (!deps.check_agents) {
    Warn(out, AgentsCheckNotConfigured().Text());
    return std::nullopt;
  }
  // A failed check is downgraded to a warning here, so the caller sees only "nothing to report".
  auto agents = deps.check_agents(ctx);
  if (!agents) {
    Warn(out, agents.error().Text());
    return std::nullopt;
  }
  base::JsonValue::Array list;
  // A record that does not parse becomes null, which keeps the list's length and order equal to
  // the check's.
  for (const base::RawJSON& agent : *agents) list.push_back(base::JsonValue::Parse(agent.text).value_or(nullptr));
  out.Tell("agents", {{"agents", std::move(list)}}, MachineAgentsSentence(*agents), false);
  // Moved out last, because both the field list and the sentence above read from it.
  return std::move(*agents);
}

// Stays silent without a lookup function or when the lookup gives an empty version. The lookup
// finishes before the start goes on, within its time limit.
void TellUpdateNotice(const base::Context& ctx, const RunnerStartDeps& deps, const CommandOutput& out) {
  if (!deps.update_notice) return;
  auto [notice_ctx, stop] = base::WithTimeout(ctx, kUpdateNoticeLimit);
  const std::string version = deps.update_notice(notice_ctx);
  stop();
  if (version.empty()) return;
  const std::string message = fmt::format("A newer kelvara is out ({}). Run kelvara update.", version);
  out.Tell("update_available", {{"version", version}, {"message", message}}, message + "\n", false);
}

// A failed report only warns.
void ReportAgents(const base::Context& ctx, std::vector<base::RawJSON> agents, const CommandOutput& out,
                  const device::Client& client) {
  // Takes over the records. No answer and an answer other than 200 are worded differently, but
  // both end as a warning.
  auto answer = client.Post(ctx, DeviceAgentsPath(client.device_id), AgentsReport{.agents = std::move(agents)});
  const std::string lead = "kelvara could not record this machine's agents: ";
  if (!answer) {
    Warn(out, lead + answer.error().Text());
  } else if (answer->status_code != 200) {
    Warn(out, lead + device::Refusal(answer->status_code, answer->body));
  }
}

}  // namespace

// Turns the command's word into one real path for the folder. Links are resolved, so a folder
// reached through a link is registered and locked under the same path as the folder itself: with
// `/tmp/a` linking to `/srv/a`, both give `/srv/a`.
base::Result<std::string> ServedFolder(std::string_view word) {
  // Trimming only tests for a blank word, which means the working folder; any other word keeps its
  // outer spaces, since a folder name may contain them.
  const std::string chosen = base::TrimSpace(word).empty() ? "." : std::string(word);
  KV_ASSIGN_OR_RETURN(const std::string absolute, Absolute(chosen));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto resolved = fs.EvalSymlinks(absolute);
  if (resolved) {
    if (auto info = fs.Stat(*resolved); info && info->IsDir()) return base::filepath::Clean(*resolved);
  }
  // A missing path, a broken link and a plain file all end here. The message shows the absolute
  // path before links were resolved, which is closer to what the user typed.
  return base::Unexpected(MakeCommandFailure("not_a_folder", absolute + " is not a folder on this machine"));
}

bool SameServer(std::string_view a, std::string_view b) {
  auto ua = base::ParseURL(a);
  auto ub = base::ParseURL(b);
  // Checking one host for emptiness is enough, since the hosts must be equal below. Without it,
  // two texts lacking a host could match.
  if (!ua || !ub || ua->host.empty()) return false;
  return base::EqualFold(ua->scheme, ub->scheme) && base::EqualFold(ua->host, ub->host) &&
         TrimSlashes(ua->path) == TrimSlashes(ub->path);
}

// Gives the saved enrollment when it fits the wanted server, and a `not_enrolled` failure when
// there is none or it belongs to another server. A failure to read it is passed on as it is, so it
// does not lead to a new enrollment.
base::Result<device::Enrollment> EnrollmentFor(std::string_view device_folder, std::string_view server) {
  KV_ASSIGN_OR_RETURN(const auto enrollment, device::LoadEnrollment(device_folder));
  std::string_view wanted = base::TrimSpace(server);
  while (wanted.ends_with('/')) wanted.remove_suffix(1);
  if (enrollment) {
    // No server named means whichever one the machine is enrolled with.
    if (wanted.empty() || SameServer(enrollment->server, wanted)) return *enrollment;
    return base::Unexpected(NotEnrolled(fmt::format(
        "This machine is enrolled with {}, not {}. Run kelvara login --server {} first.", enrollment->server,
        wanted, wanted)));
  }
  return base::Unexpected(NotEnrolled(
      fmt::format("This machine is not enrolled with kelvara. Run kelvara login --server {} first.",
                  wanted.empty() ? std::string_view("https://<your kelvara address>") : wanted)));
}

// Writes one line per agent, with the label on the first and twelve spaces on the rest to line up
// with TellFolder's columns. A ready agent `x` of version `1.2` reads `x 1.2 · ready`; others show
// their own message. An empty list gives just a blank line.
std::string MachineAgentsSentence(const std::vector<base::RawJSON>& agents) {
  struct Row {
    std::string name;
    std::string state;
    std::string version;
    std::string message;
    static constexpr auto JsonFields() {
      return base::JsonRecord("main.agentRow", base::JsonField("name", &Row::name),
                              base::JsonField("state", &Row::state), base::JsonField("version", &Row::version),
                              base::JsonField("message", &Row::message));
    }
  };
  std::string text;
  bool first = true;
  for (const base::RawJSON& agent : agents) {
    // A record that cannot be decoded becomes an empty row, which is not ready and so prints an
    // empty message instead of dropping the whole list.
    const Row row = base::Decode<Row>(agent.text, base::DecodeMode::kLenient).value_or(Row{});
    text += first ? "Agents      " : "            ";
    first = false;
    if (row.state == "ready") {
      text += row.name;
      if (!row.version.empty()) text += " " + row.version;
      text += " \u00b7 ready";
    } else {
      text += row.message;
    }
    text += "\n";
  }
  return text + "\n";
}

base::Error AgentsCheckNotConfigured() { return base::Error("the device agents check is not configured"); }

// A client passed in keeps its own settings; a null one is replaced by a new client with the
// 30-second limit.
device::Client DeviceClientFor(const device::Enrollment& enrollment, const device::PrivateKey& key,
                               std::shared_ptr<platform::HTTPClient> http) {
  if (http == nullptr) {
    platform::HTTPClientOptions options;
    options.timeout = kDeviceRequestTimeout;
    http = std::make_shared<platform::HTTPClient>(std::move(options));
  }
  device::Client client;
  client.server = enrollment.server;
  client.device_id = enrollment.device_id;
  client.key = key;
  client.http = std::move(http);
  return client;
}

// Leaves `http`, `enroll` and `socket` as the struct sets them; a null `http` makes
// DeviceClientFor build its own client.
RunnerStartDeps DefaultRunnerStartDeps() {
  RunnerStartDeps deps;
  deps.device_folder = [] { return device::Folder(); };
  deps.update_notice = [](const base::Context& ctx) { return UpdateNotice(ctx, DefaultUpdateConfig()); };
  deps.records = [](std::string_view served) { return FolderRunnerRecords(served); };
  deps.runners = DefaultChatRunnerDeps();
  deps.check_agents = [](const base::Context& ctx) -> base::Result<std::vector<base::RawJSON>> {
    // The check's records would mix into the command's own output.
    const logging::Logger discard;
    std::vector<base::RawJSON> records;
    // Without an installer, as when no home folder is known, the check still runs with a null one.
    for (const acpexec::LocalAgentCheck& check : acpexec::CheckLocalAgents(
             ctx, acpexec::LocalAgents{}, DefaultProgramInstalls(discard).value_or(nullptr), discard)) {
      // One record that cannot be encoded fails the whole check, which CheckAgents then turns into
      // a warning.
      KV_ASSIGN_OR_RETURN(std::string text, base::Encode(check));
      records.push_back(base::RawJSON::FromEncoder(std::move(text)));
    }
    return records;
  };
  return deps;
}

// Returns 2 for wrong usage, 1 for a failure before serving, and otherwise the status that
// ServeFolder gave.
int KelvaraRunnerStartExit(const base::Context& parent, const Words& words, const Stdio& stdio,
                           const RunnerStartDeps& deps) {
  base::FlagSet flags("kelvara runner start");
  std::ostringstream flag_output;
  // Flag messages are collected here first, then written to the command's own error stream after
  // parsing.
  flags.SetOutput(&flag_output);
  const std::string* workspace = flags.String("workspace", "", "the Workspace the folder's project belongs to");
  const std::string* name = flags.String("name", "", "the project's name (default: the folder's name)");
  const std::string* server = flags.String(
      "server", "",
      "serve the folder with this kelvara server; in a terminal, enroll this machine with it first when it is not");
  const bool* json =
      flags.Bool("json", false, "tell what happens as one JSON object a line, for a program to read");
  const bool* until_stdin_closes = flags.Bool(
      "until-stdin-closes", false,
      "also stop when standard input closes, as when the program that runs this command quits");
  const std::string* served_by = flags.String(
      "served-by", "terminal", "what runs this command, app or terminal, which the folder's owner sees");
  const base::Status parsed = flags.Parse(words);
  (void)WriteString(stdio.err, flag_output.str());
  if (!parsed || flags.NArg() > 1) return 2;
  if (*served_by != "app" && *served_by != "terminal") {
    (void)WriteString(stdio.err, "--served-by is app or terminal.\n");
    return 2;
  }

  const CommandOutput out(stdio.out, stdio.err, *json);
  auto [ctx, cancel] = base::WithCancel(parent);
  // Cancels on each return path, so work started on this context does not outlive the command.
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  if (*until_stdin_closes) {
    // Left running: it ends when standard input does.
    base::RunOnPool([in = stdio.in, cancel = cancel] {
      // Without an input stream the loop is skipped and the run is cancelled at once, as if the
      // input had already closed.
      if (in != nullptr) {
        char buf[4096];
        for (;;) {
          auto n = in->Read(buf);
          // End of input and a read error both stop the loop; whatever was read before is thrown
          // away.
          if (!n || *n == 0) break;
        }
      }
      cancel();
    });
  }

  auto served = ServedFolder(flags.NArg() == 1 ? flags.Args()[0] : "");
  if (!served) return out.Failed(1, served.error());
  auto device_folder = deps.device_folder();
  if (!device_folder) return out.Failed(1, device_folder.error());
  auto enrollment = EnrollmentFor(*device_folder, *server);
  // Enrolling needs a person to read a code, so it happens only for a terminal run with a named
  // server and without `--json`. In other cases the `not_enrolled` failure goes out for the caller
  // to handle.
  if (!enrollment && FailureCode(enrollment.error()) == "not_enrolled" && !server->empty() && !*json &&
      *served_by == "terminal") {
    enrollment = EnrollInTerminal(ctx, *device_folder, *server, out, deps.enroll);
  }
  if (!enrollment) return out.Failed(1, enrollment.error());
  auto key = device::LoadOrCreateKey(*device_folder);
  if (!key) return out.Failed(1, key.error());
  const device::Client client = DeviceClientFor(*enrollment, *key, deps.http);

  // Comes before the lock, so a folder that is already being served is still registered and told
  // before the command gives up.
  auto ensured = RegisterFolder(
      ctx, client, FolderRegistration{.path = *served, .workspace_id = *workspace, .name = *name});
  if (!ensured) return out.Failed(1, ensured.error());
  TellFolder(out, *ensured, *served);

  auto lock = LockFolder(*device_folder, *served, *served_by);
  if (!lock) return out.Failed(1, lock.error());
  // A holder means another command serves this folder. That is not a lock failure, so it gets its
  // own code along with who runs it and its process id.
  if (lock->holder) {
    const std::string sentence = lock->holder->Sentence();
    out.Tell("error",
             {{"code", "already_served"},
              {"message", sentence},
              {"served_by", lock->holder->served_by},
              {"pid", base::JsonValue::NumberText(std::to_string(lock->holder->pid))}},
             sentence + "\n", true);
    return 1;
  }
  // Declared after the cancel guard and so destroyed before it: the lock is held through serving
  // and the exit reports, whichever return is taken.
  struct ReleaseOnReturn {
    std::function<void()> release;
    ~ReleaseOnReturn() { release(); }
  } release_on_return{lock->release};

  auto agents = CheckAgents(ctx, deps, out);
  TellUpdateNotice(ctx, deps, out);
  // Skipped when the check gave nothing, so a failed check does not send the server an empty list.
  if (agents) ReportAgents(ctx, std::move(*agents), out, client);

  auto records = deps.records(*served);
  if (!records) return out.Failed(1, records.error());
  // Must run with the lock held and before this run's own runners exist; otherwise records of
  // runners still in use could be retired.
  if (base::Status st = records->RetireLeftRunning(); !st) return out.Failed(1, st.error());

  // A reference into `records`, which must outlive both the runners and the exit report.
  const RunnerRecords& kept = *records;
  int status = 0;
  {
    FolderRunners runners(enrollment->server, *served, out, kept, deps.runners);
    status = ServeFolder(ctx, enrollment->device_id, *served_by, runners, out, client, *ensured, deps.socket);
    // Stops the runners before ReportExits reads the records they share, and the block then ends
    // their owner.
    runners.StopAll();
  }
  // The context is usually cancelled by now, since that is how a run is stopped. Detaching from it
  // lets the report go out, with its own five-second limit.
  auto [report_ctx, stop_report] = base::WithTimeout(base::WithoutCancel(ctx), kExitReportLimit);
  ReportExits(report_ctx, enrollment->device_id, ensured->project_id, kept, out, client);
  stop_report();
  // Checked only after the exits are reported, so a failed run reports them too; it just skips the
  // closing "Stopped" message.
  if (status != 0) return status;
  out.Tell("stopped", {},
           fmt::format("Stopped. Chats in \u201c{}\u201d wait until the Runner starts again.\n",
                       ensured->project_name),
           false);
  return 0;
}

}  // namespace kelvara::cmd
