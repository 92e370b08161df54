/*
 * Serves the tools of a fixed catalogue over HTTP, as one MCP endpoint for each server plus a
 * command route, all below a random path prefix. The HTTP server runs from New to Close, while the
 * right to call tools comes and goes with the turn that Bind attaches. A request takes the turn
 * bound at its arrival, and each tool call must then be admitted to that turn, which counts it.
 * Unbinding detaches and cancels the turn and waits for its counted calls; until then no other
 * turn can be bound. Listing tools needs no turn.
 */
#include "runnertool/remotemcp/bridge.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"
#include "runnertool/remotemcp/http_server.h"
#include "runnertool/remotemcp/mcp_endpoint.h"

namespace kelvara::remotemcp {

KV_JSON_DEFINE(DiscoveryObservation);

namespace {

// One bound turn. `calls` grows only under the bridge's lock and only
// while the turn is active with a live context, so an unbind that has
// detached and cancelled it waits for a count that can only fall.
struct BridgeTurn {
  // Derived from the context given to Bind, so it ends with the caller's context or through
  // `cancel`, whichever comes first.
  base::Context ctx;
  base::CancelFunc cancel;
  // Borrowed. It must stay valid until the unbind function or Close has returned, because admitted
  // calls use it up to then.
  runnerservices::CallbackPort* callback = nullptr;
  runnerproto::ExecutionScope scope;
  CataloguePtr catalogue;
  // The unbind function can be copied and called repeatedly. Only the first call does the work, a
  // concurrent one waits for it, and a late one cannot mark the bridge as draining under the next
  // turn.
  std::once_flag unbind_once;

  base::Mutex calls_mu;
  base::CondVar calls_cv;
  int calls KV_GUARDED_BY(calls_mu) = 0;

  // Called with the bridge's lock held, so the order is the bridge's lock first, then this one.
  void AddCall() {
    base::MutexLock lock(calls_mu);
    ++calls;
  }
  void EndCall() {
    base::MutexLock lock(calls_mu);
    // Wakes everyone, since an unbind and a Close can wait for the same turn.
    if (--calls == 0) calls_cv.SignalAll();
  }
  // Returns at once when no call is running. It must not be called with the bridge's lock held: a
  // running call takes that lock to report its observation, so neither side would get on.
  void WaitCalls() {
    base::MutexLock lock(calls_mu);
    calls_cv.Wait(calls_mu, [this]() KV_REQUIRES(calls_mu) { return calls == 0; });
  }
};

// The turn bound when an MCP request arrived (possibly none).
using TurnRef = std::shared_ptr<BridgeTurn>;

// The 24 random bytes become 48 hex digits, the high half of each byte first: 0x3f gives "3f". Hex
// needs no escaping in a URL, so the prefix compares equal after unescaping.
std::string RandomPath() {
  std::array<unsigned char, 24> bytes{};
  // Without a random source no secret prefix exists: treated as impossible.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

kelvaracommand::Response Text(int status, std::string_view text) {
  kelvaracommand::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

bool LoopbackOrigin(std::string_view origin) {
  auto url = base::ParseURL(origin);
  if (!url) return false;
  const std::string host = url->Hostname();
  return host == "127.0.0.1" || host == "localhost";
}

// The body's "id" and the protocol version in "params._meta", read only
// for the bridge's own version gate.
struct GateParams {
  // The values stay raw, so members of other types do not make the decoding fail.
  std::optional<std::map<std::string, base::RawJSON>> meta;
  static constexpr auto JsonFields() {
    using T = GateParams;
    return base::JsonRecord("remotemcp.gateParams", base::JsonField("_meta", &T::meta));
  }
};
struct GateBody {
  // Kept as raw text so that a refusal can repeat it exactly: 7 stays a number and "7" a string.
  base::RawJSON id;
  std::optional<GateParams> params;
  static constexpr auto JsonFields() {
    using T = GateBody;
    return base::JsonRecord("remotemcp.gateBody", base::JsonField("id", &T::id),
                            base::JsonField("params", &T::params));
  }
};

// nullopt when the request passes the gate, else the answer.
std::optional<kelvaracommand::Response> ProtocolGate(const HttpRequest& req,
                                                     std::string_view body) {
  auto parsed = base::JsonValue::Parse(body);
  // A body that is not a JSON object, or does not decode below, is let through; the endpoint gives
  // the answer for it.
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  auto gate = base::Decode<GateBody>(body);
  if (!gate) return std::nullopt;
  // A matching header is enough. The body's version is looked at only when the header is missing
  // or different.
  if (req.Header("MCP-Protocol-Version") == kMCPProtocolVersion) return std::nullopt;
  if (gate->params && gate->params->meta) {
    auto it = gate->params->meta->find("io.modelcontextprotocol/protocolVersion");
    if (it != gate->params->meta->end()) {
      // The member is still JSON text with its quotes, so it is parsed before the comparison.
      auto v = base::JsonValue::Parse(it->second.text);
      if (v && v->IsString() && v->AsString() == kMCPProtocolVersion) return std::nullopt;
    }
  }
  // A member "id" of any value, null included, makes it a request.
  const bool has_id = parsed->Find("id") != nullptr;
  kelvaracommand::Response r;
  // A notification expects no reply, so a wrong version there gets an empty 202 and goes no
  // further.
  if (!has_id) {
    r.status = 202;
    return r;
  }
  r.status = 400;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = ProtocolVersionRefusal(gate->id.empty() ? "null" : gate->id.text);
  return r;
}

}  // namespace

struct Bridge::Impl {
  // Set in New and read without a lock. A bound turn brings a catalogue of its own with the same
  // runtime digest.
  CataloguePtr catalogue;
  std::unique_ptr<HttpServer> server;
  std::string url;
  std::string prefix;
  // Filled before serving starts and unchanged afterwards, so requests search it without the lock.
  // The transparent comparison allows the search by string_view.
  std::map<std::string, std::unique_ptr<MCPEndpoint>, std::less<>> handlers;
  base::Signal done;
  base::TaskGroup serving;
  std::once_flag close_once;

  mutable base::Mutex mu;
  TurnRef active KV_GUARDED_BY(mu);
  // True from the moment an unbind detaches its turn until the last call has ended. `active` is
  // already empty then, so this flag is what keeps Bind from attaching the next turn too early.
  bool draining KV_GUARDED_BY(mu) = false;
  bool closed KV_GUARDED_BY(mu) = false;
  DiscoveryObservation discovery KV_GUARDED_BY(mu);
  std::function<void(const Observation&)> observer KV_GUARDED_BY(mu);

  // The handler is copied under the lock and called outside it, so it may itself read the
  // discovery state or set another handler. A replaced handler can still be called once by a
  // thread that had already copied it. For an invocation the call is still counted, so the handler
  // must not unbind that turn: it would wait for itself.
  void Observe(std::string_view state, std::string_view server_name, std::string_view turn_id) {
    std::function<void(const Observation&)> handler;
    {
      base::MutexLock lock(mu);
      handler = observer;
    }
    if (handler) handler(Observation{std::string(state), std::string(server_name), std::string(turn_id)});
  }

  // Takes a place in the turn's calls when it is still the live, bound turn.
  bool Admit(const TurnRef& turn) {
    base::MutexLock lock(mu);
    // The null test is needed because a request without a turn would otherwise equal an empty
    // `active`. Comparing with `active` also refuses a request that arrived under an earlier turn.
    if (turn == nullptr || turn != active || closed || turn->ctx.Done()) return false;
    turn->AddCall();
    return true;
  }

  base::Result<std::string> CallTool(const TurnRef& turn, std::string_view server_name,
                                     const base::Context& request_ctx, std::string_view tool,
                                     std::string_view arguments) {
    // The place taken here is given back by the cleanup below, on every return path.
    if (!Admit(turn)) return base::Unexpected("no active MCP turn");
    // The call ends with the turn, or when the client gives up.
    auto [ctx, cancel] = base::WithCancel(turn->ctx);
    auto stop_watch = base::AfterFunc(request_ctx, [cancel = cancel] { cancel(); });
    // The order matters: the watch is stopped and the context cancelled before the call is counted
    // out. Once the count reaches zero an unbind may return and the callback may go away, so
    // nothing may use the turn after that. The results below are declared later and are therefore
    // destroyed before this runs.
    struct Cleanup {
      std::function<bool()>& stop;
      base::CancelFunc& cancel;
      BridgeTurn& turn;
      ~Cleanup() {
        stop();
        cancel();
        turn.EndCall();
      }
    } cleanup{stop_watch, cancel, *turn};

    // The path gives only the server's name, while the catalogue is called by definition id, so
    // the name is looked up among the turn's own servers.
    std::string definition_id;
    for (const auto& accepted : turn->catalogue->Servers()) {
      if (accepted.name == server_name) {
        definition_id = accepted.definition_id;
        break;
      }
    }
    auto result = turn->catalogue->Call(ctx, turn->callback, definition_id, tool, turn->scope,
                                        arguments, "");
    // The client gets a fixed text, and the catalogue's own error is not passed on. The invocation
    // is observed only after the result has been converted, so a call that fails here or at the
    // conversion is not reported.
    if (!result) return base::Unexpected("Selected MCP server or tool is unavailable");
    auto mcp = MCPToolResult(*result);
    if (!mcp) return base::Unexpected("Invalid MCP tool result");
    Observe(kObservationInvoked, server_name, turn->scope.turn_id);
    return std::move(*mcp);
  }

  // A request without a live turn is still served: the command layer then gets no turn and decides
  // what it can answer. An admitted one is counted for as long as Serve runs, so an unbind waits
  // for it too.
  kelvaracommand::Response ServeCLI(const HttpRequest& req, const TurnRef& turn,
                                    std::string_view route) {
    std::optional<kelvaracommand::Turn> command_turn;
    bool admitted = Admit(turn);
    if (admitted) {
      kelvaracommand::Turn t;
      t.context = turn->ctx;
      t.scope = turn->scope;
      t.callback = turn->callback;
      // Holds its own reference to the turn, so the catalogue and callback pointer it reads do not
      // depend on this function's arguments.
      t.local = [turn](const base::Context& ctx, std::string_view tool, std::string_view input)
          -> base::Result<std::optional<runnerproto::CommandResult>> {
        if (turn->callback == nullptr) return std::optional<runnerproto::CommandResult>();
        return turn->catalogue->RunCommandLocally(ctx, *turn->callback, tool, turn->scope, input);
      };
      command_turn = std::move(t);
    }
    kelvaracommand::Request command_req{req.method, req.body, req.context};
    // Taken from the bridge's catalogue, not from a turn's, so it is at hand even when nothing is
    // bound.
    const auto& native = catalogue->Native();
    auto answer = kelvaracommand::Serve(command_req, native ? &*native : nullptr,
                                        command_turn ? &*command_turn : nullptr, route);
    // Only a counted request may be counted out; otherwise the count would go wrong or there would
    // be no turn at all.
    if (admitted) turn->EndCall();
    return answer;
  }

  kelvaracommand::Response ServeHTTP(const HttpRequest& req) {
    TurnRef turn;
    {
      base::MutexLock lock(mu);
      if (closed) return Text(410, "MCP bridge closed");
      // Taken once for the whole request. A turn bound later does not inherit a request that came
      // before it.
      turn = active;
    }
    const std::string origin = req.Header("Origin");
    // Browsers name the calling page in this header. Clients that are not browsers usually send
    // none, so its absence is accepted.
    if (!origin.empty() && !LoopbackOrigin(origin)) return Text(403, "Forbidden");

    std::string_view target = req.target;
    target = target.substr(0, target.find('?'));
    // Unescaped before the lookup because URL escapes the server name: a server "my server" is
    // requested as "my%20server" and found under its plain name.
    auto path = base::PathUnescape(target);
    if (!path) return Text(400, "Bad Request");
    if (!path->starts_with(prefix)) return Text(404, "404 page not found");
    std::string_view rest = std::string_view(*path).substr(prefix.size());
    // For "<prefix>cli/run" the rest is "cli/run" and the route "run".
    if (rest.starts_with("cli/")) return ServeCLI(req, turn, rest.substr(4));

    auto it = handlers.find(rest);
    if (it == handlers.end()) return Text(404, "404 page not found");
    if (req.method != "POST") {
      kelvaracommand::Response r;
      r.status = 405;
      r.headers = {{"Allow", "POST"}};
      return r;
    }
    if (!req.body.has_value() || req.body->size() > kelvaracommand::kMaxBodyBytes) {
      return Text(400, "Invalid MCP request body");
    }
    if (auto refused = ProtocolGate(req, *req.body)) return std::move(*refused);

    const MCPEndpoint& endpoint = *it->second;
    MCPEndpointHooks hooks;
    hooks.call = [this, turn, &endpoint](const base::Context& request_ctx, std::string_view tool,
                                         std::string_view arguments) {
      return CallTool(turn, endpoint.Name(), request_ctx, tool, arguments);
    };
    // Connecting and listing belong to no turn, so their observations carry an empty turn id.
    hooks.discovered_server = [this, &endpoint] {
      Observe(kObservationConnected, endpoint.Name(), "");
    };
    // The counters cover all servers together: listings of 3 and then 5 tools leave two requests
    // and a last count of 5, whichever servers they came from. The inner block ends before
    // Observe, which takes the same lock.
    hooks.listed_tools = [this, &endpoint](std::size_t count) {
      {
        base::MutexLock lock(mu);
        const auto now = base::Time::Now().UTC();
        ++discovery.tools_list_requests;
        discovery.last_tool_count = static_cast<std::int64_t>(count);
        discovery.last_tools_list_at = now;
        if (!discovery.first_tools_list_at) discovery.first_tools_list_at = now;
      }
      Observe(kObservationDiscovered, endpoint.Name(), "");
    };
    return endpoint.Handle(req.context, *req.body, hooks);
  }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { Close(); }

base::Result<std::shared_ptr<Bridge>> Bridge::New(CataloguePtr catalogue) {
  if (catalogue == nullptr) return base::Unexpected("MCP bridge requires a catalogue");
  auto impl = std::make_unique<Impl>();
  // Moving the unique_ptr leaves the object where it is, so this pointer stays good for the
  // server's handler and the serving task after the bridge has taken ownership.
  Impl* raw = impl.get();
  auto server = HttpServer::Listen([raw](const HttpRequest& req) { return raw->ServeHTTP(req); });
  if (!server) return base::Unexpected(server.error());
  impl->prefix = "/" + RandomPath() + "/";
  for (const auto& s : catalogue->Servers()) {
    auto definitions = catalogue->Definitions(s.name);
    if (!definitions) return base::Unexpected(definitions.error());
    auto endpoint = MCPEndpoint::New(s.name, *definitions);
    if (!endpoint) return base::Unexpected(endpoint.error());
    impl->handlers.emplace(s.name, std::move(*endpoint));
  }
  impl->catalogue = std::move(catalogue);
  impl->url = "http://" + (*server)->Address();
  impl->server = std::move(*server);
  // Started last, when the prefix, endpoints and catalogue are in place, since requests read them
  // without a lock. The signal tells Close that Serve has returned.
  impl->serving.Go([raw] {
    raw->server->Serve();
    raw->done.Fire();
  });
  return std::shared_ptr<Bridge>(new Bridge(std::move(impl)));
}

std::string Bridge::URL(std::string_view server_name) const {
  return impl_->url + impl_->prefix + base::PathEscape(server_name);
}

std::string Bridge::CLIURL() const { return impl_->url + impl_->prefix + "cli"; }
const std::string& Bridge::BaseURL() const { return impl_->url; }
const std::string& Bridge::Prefix() const { return impl_->prefix; }
std::string Bridge::RuntimeDigest() const { return impl_->catalogue->RuntimeDigest(); }
bool Bridge::OffersKelvaraTools() const { return impl_->catalogue->OffersKelvaraTools(); }
const CataloguePtr& Bridge::Catalogue() const { return impl_->catalogue; }

void Bridge::SetObservationHandler(std::function<void(const Observation&)> handler) {
  base::MutexLock lock(impl_->mu);
  impl_->observer = std::move(handler);
}

DiscoveryObservation Bridge::Discovery() const {
  base::MutexLock lock(impl_->mu);
  return impl_->discovery;
}

// Tests the same conditions as Bind. The answer can be outdated as soon as the lock is released,
// so Bind checks again and may still refuse.
bool Bridge::Idle() const {
  base::MutexLock lock(impl_->mu);
  return !impl_->closed && !impl_->draining && impl_->active == nullptr;
}

base::Result<std::function<void()>> Bridge::Bind(const base::Context& ctx, CataloguePtr catalogue,
                                                 runnerservices::CallbackPort* callback,
                                                 const runnerproto::ExecutionScope& scope) {
  // The endpoints were built from the bridge's own catalogue, so a turn may bring another
  // catalogue only if its runtime digest is equal. Chat and turn ids must both be present.
  if (catalogue == nullptr || catalogue->RuntimeDigest() != impl_->catalogue->RuntimeDigest() ||
      callback == nullptr || scope.chat_id.empty() || scope.turn_id.empty()) {
    return base::Unexpected("MCP bridge authority is invalid");
  }
  auto turn = std::make_shared<BridgeTurn>();
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed || impl_->active != nullptr || impl_->draining) {
      return base::Unexpected("MCP bridge is not idle");
    }
    // When the caller's context ends, calls are refused but the turn stays bound. The bridge
    // becomes idle only after the returned function has run.
    auto [turn_ctx, cancel] = base::WithCancel(ctx);
    turn->ctx = turn_ctx;
    turn->cancel = cancel;
    turn->callback = callback;
    turn->scope = scope;
    turn->catalogue = std::move(catalogue);
    impl_->active = turn;
  }
  Impl* impl = impl_.get();
  // Shares ownership of the turn but not of the bridge, so it must be called while the bridge
  // still exists.
  return std::function<void()>([impl, turn] {
    std::call_once(turn->unbind_once, [impl, &turn] {
      {
        base::MutexLock lock(impl->mu);
        // Close may have detached the turn already; the rest is still done, so this function too
        // returns only after the turn's calls have ended.
        if (impl->active == turn) impl->active = nullptr;
        impl->draining = true;
        turn->cancel();
      }
      // Waits without the bridge's lock, which the running calls may still need.
      turn->WaitCalls();
      base::MutexLock lock(impl->mu);
      impl->draining = false;
    });
  });
}

void Bridge::Close() {
  Impl* impl = impl_.get();
  std::call_once(impl->close_once, [impl] {
    TurnRef detached;
    {
      base::MutexLock lock(impl->mu);
      // From here on requests are answered with 410, and neither a call nor a new turn is
      // admitted.
      impl->closed = true;
      detached = std::move(impl->active);
      impl->active = nullptr;
      // Cancelled before the server is closed, so that running tool calls are told to stop before
      // Close begins to wait for serving to end.
      if (detached) detached->cancel();
    }
    impl->server->Close();
    impl->done.Wait();
    // The local reference keeps the turn alive for this wait, so its callback is no longer used by
    // admitted calls once Close returns.
    if (detached) detached->WaitCalls();
  });
}

}  // namespace kelvara::remotemcp
