// MCP servers for a new agent session, and the failure of a chat that must
// continue its existing agent session exactly.
#include "providers/acp/mcp_mounts.h"

#include <algorithm>

#include "base/quote.h"
#include "base/unicode.h"
#include "processrun/child_environment.h"
#include "providers/acp/manager.h"
#include "secrets/redact.h"

namespace kelvara::acp {

using base::Error;

namespace {

// The first `limit` bytes of `s`, shortened to end on a character boundary.
std::string CutAtCharacter(std::string s, std::size_t limit) {
  // Beyond this point the text is longer than the limit, so s[cut] is a valid index.
  if (s.size() <= limit) return s;
  // s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut lies
  // inside a character and moves back. With "aé" (61 C3 A9) and limit 2, A9 moves the cut to 1, C3
  // stops it, and "a" remains.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Go's fmt %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Error MakeMCPTransportUnsupportedError(std::string server, std::string transport) {
  // The text is built first because the return statement moves both strings into the detail.
  std::string text = "MCP mount " + base::Quote(server) + " requires unsupported transport " +
                     base::Quote(transport);
  return Error::WithDetail(std::move(text), MCPTransportUnsupportedError{std::move(server), std::move(transport)});
}

const Error& ErrMCPReconnectRequired() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const Error* e = new Error(
      "Restore the previous MCP configuration or retry reconnecting this chat's existing agent session");
  return *e;
}

// Matching is exact, so "HTTP" is refused like an unknown word. For http and sse the agent's
// capabilities decide; for stdio only the provider name does.
bool SupportsMCPMountTransport(std::string_view provider, const std::optional<AgentCapabilities>& caps,
                               std::string_view transport) {
  // Guards the caps-> calls below, which are reached only when capabilities are present.
  const bool has_mcp = caps && (caps->mcp_capabilities || caps->mcp_legacy);
  if (transport == "http") return has_mcp && caps->MCP().http;
  if (transport == "sse") return has_mcp && caps->MCP().sse;
  if (transport == "stdio") return base::TrimSpace(provider) != "github-copilot-cli";
  return false;
}

// Checks run in a fixed order: name, transport, then the field that transport needs. A stdio mount
// without a command for github-copilot-cli is therefore reported as an unsupported transport.
base::Result<MCPServerConfig> MCPMountToServerConfig(std::string_view provider,
                                                     const std::optional<AgentCapabilities>& caps,
                                                     const MCPMount& mount) {
  const std::string name(base::TrimSpace(mount.name));
  if (name.empty()) return base::Unexpected("MCP mount: name is required");
  std::string transport(base::TrimSpace(mount.type));
  if (transport.empty()) transport = "stdio";
  if (!SupportsMCPMountTransport(provider, caps, transport)) {
    return base::Unexpected(MakeMCPTransportUnsupportedError(name, transport));
  }
  MCPServerConfig out;
  out.name = name;
  if (transport == "stdio") {
    const std::string command(base::TrimSpace(mount.command));
    if (command.empty()) {
      return base::Unexpected("MCP mount " + base::Quote(name) + ": command is required for stdio transport");
    }
    out.type = "stdio";
    out.command = command;
    out.args = mount.args;
    // ChildEnvironment takes NAME=value entries, so the variables are joined for the filter and
    // split again afterwards.
    std::vector<std::string> entries;
    entries.reserve(mount.env.size());
    for (const EnvVariable& v : mount.env) entries.push_back(v.name + "=" + v.value);
    for (const std::string& e : processrun::ChildEnvironment(entries)) {
      // Splitting at the first '=' keeps later ones in the value: "OPTS=a=b" becomes OPTS with
      // "a=b".
      const std::size_t eq = e.find('=');
      if (eq == std::string::npos) {
        out.env.push_back({e, ""});
      } else {
        out.env.push_back({e.substr(0, eq), e.substr(eq + 1)});
      }
    }
    return out;
  }
  // Only http and sse get this far, since other words were refused above and stdio has returned.
  const std::string url(base::TrimSpace(mount.url));
  if (url.empty()) {
    return base::Unexpected("MCP mount " + base::Quote(name) + ": URL is required for " + transport +
                            " transport");
  }
  out.type = transport;
  out.url = url;
  out.headers = mount.headers;
  return out;
}

std::vector<MCPServerConfig> UpsertMCPServer(std::vector<MCPServerConfig> servers,
                                             MCPServerConfig server) {
  for (MCPServerConfig& s : servers) {
    if (s.name == server.name) {
      // Returns before the sort, so a replaced server keeps its position.
      s = std::move(server);
      return servers;
    }
  }
  servers.push_back(std::move(server));
  // Sorts the whole list, not just the new entry: adding c to d, b gives b, c, d.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const MCPServerConfig& a, const MCPServerConfig& b) { return a.name < b.name; });
  return servers;
}

base::Status Manager::ApplyMCPMountsForCapabilities(const base::Context& ctx,
                                                    const std::optional<AgentCapabilities>& caps,
                                                    SessionNewParams* params,
                                                    const StartProcessRequest& request) {
  if (params == nullptr) return base::Unexpected("MCP mount: session params are required");
  // The list is copied under the lock and used after its release, so mcp_mu_ is not held while
  // providers run.
  std::vector<std::shared_ptr<MCPMountProvider>> providers;
  {
    base::MutexLock lock(mcp_mu_);
    providers = mcp_mount_providers_;
  }
  if (providers.empty()) return base::Ok();
  // Unknown capabilities do not end the call. Providers see them as empty, stdio mounts still
  // convert, and an http or sse mount fails with the unsupported transport error.
  if (!caps) {
    logger_.Warn("ACP MCP mount: agent capabilities unknown at mount time; mounting no Kelvara MCP server",
                 {{"provider", request.provider_name}, {"chat_id", request.chat_id}});
  }
  const MCPMountRequest mount_request{request, caps};
  for (const std::shared_ptr<MCPMountProvider>& provider : providers) {
    // The first failing provider or mount ends the call; servers added before it stay in params.
    KV_ASSIGN_OR_RETURN(std::vector<MCPMount> mounts, provider->MountsForACPSession(ctx, mount_request));
    for (const MCPMount& mount : mounts) {
      KV_ASSIGN_OR_RETURN(MCPServerConfig server,
                          MCPMountToServerConfig(request.provider_name, caps, mount));
      // On equal names the later mount wins, also over a server that params already held.
      params->mcp_servers.items = UpsertMCPServer(std::move(params->mcp_servers.items), std::move(server));
    }
  }
  std::vector<std::string> names;
  for (const MCPServerConfig& s : params->mcp_servers.items) {
    if (!s.name.empty()) names.push_back(s.name);
  }
  const MCPCapabilities mcp = caps ? caps->MCP() : MCPCapabilities{};
  logger_.Info("ACP MCP mount status", {{"provider", request.provider_name},
                                        {"chat_id", request.chat_id},
                                        {"mcp_http", mcp.http},
                                        {"mcp_sse", mcp.sse},
                                        {"mcp_server_names", ListText(names)}});
  return base::Ok();
}

Error Manager::ExactResumeFailure(Process* process, std::string_view reason,
                                  const std::optional<Error>& err, const StartProcessRequest& request,
                                  const StartupDecision& decision) {
  // Without an error the reason itself serves as the cause, so classification has something to
  // work on.
  const Error cause = err ? *err : Error(std::string(reason));
  const std::string_view stage = reason == "mcp_mount_failed" ? kStageMCPMount : kStageSessionLoad;
  // A timeout leaves here as a start-up failure, before a decision is recorded or the resume
  // failure logged.
  if (base::Is(cause, base::ErrContextDeadlineExceeded())) return StartupFailure(cause, stage);

  std::optional<ClassifiedError> classified = ClassifyError(cause, stage, std::nullopt, "");
  NormalizedError normalized = classified->normalized;
  normalized.stage = std::string(stage);
  // Redaction comes before the cut: a secret cut in half might no longer be recognised and its
  // first part would stay in the text.
  normalized.message = CutAtCharacter(secrets::RedactOperational(normalized.message), kExactResumeMessageLimit);
  // Replaces the data from classification with the reason alone, such as
  // {"reason":"mcp_mount_failed"}.
  normalized.data = *base::Encode(std::map<std::string, std::string>{{"reason", std::string(reason)}});

  const std::string text = "Could not resume this chat's existing agent session: " + normalized.message;
  // Passes on both the original cause and the shared reconnect error, so a caller can test for
  // either.
  const Error exact = Error::WithDetail(text, ExactResumeError{std::string(reason), normalized},
                                        {cause, ErrMCPReconnectRequired()});

  // There may be no process to record on. The decision is const, so the reason goes into a copy.
  if (process != nullptr) {
    StartupDecision recorded = decision;
    recorded.load_failure_reason = std::string(reason);
    process->SetStartupDecision(std::move(recorded));
  }
  LogResume(logging::Level::kError, "acp_resume_exact_failed", request, process,
            {logging::String("event", "acp_resume_exact_failed"), logging::String("stage", std::string(stage)),
             logging::String("failure_reason", std::string(reason)),
             logging::String("failure_code", "mcp_reconnect_required"),
             logging::Bool("load_attempted", decision.load_attempted),
             logging::Int64("error_code", normalized.code),
             logging::String("error_message", normalized.message)});

  // Starts from a fresh ClassifiedError, so the recovery that classification suggested is dropped
  // in favour of kRecoveryNone and the user sees the resume text.
  ClassifiedError out;
  out.cause = exact;
  out.normalized = normalized;
  out.recovery = RecoveryHint{std::string(kRecoveryNone), true};
  out.user_message = text;
  return out.ToError();
}

}  // namespace kelvara::acp
