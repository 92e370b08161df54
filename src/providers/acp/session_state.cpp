// The agent-owned state of a session that the process mirrors: modes,
// advertised commands and configuration options. The agent's report is
// canonical; a change the client asks for yields to any agent report that
// is newer than the request. Also the Antigravity "/compact" record.
#include "base/unicode.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

// The first word of `text`, cut at the first Unicode white space.
std::string_view FirstWord(std::string_view text) {
  // The result is a view into `text` and lives no longer than it does. "/compact now" stops at
  // index 8 and gives "/compact"; text that begins with white space gives an empty word.
  std::size_t i = 0;
  while (i < text.size()) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (base::IsSpace(r.rune)) break;
    // A width of zero would leave `i` in place and loop forever, so at least one byte is passed.
    i += r.width == 0 ? 1 : r.width;
  }
  return text.substr(0, i);
}

// The value as "session/set_config_option" carries it: a boolean option's
// "true" or "false" as a JSON boolean with its type, anything else as text.
void SetOptionValue(SetConfigOptionParams& params, std::string_view value,
                    const std::vector<ConfigOption>& options) {
  // Reads the option list without locking; SetConfigOption holds config_options_mu_ around the
  // call.
  for (const ConfigOption& o : options) {
    if (o.id != params.config_id || o.type != "boolean") continue;
    // A boolean option given another word, such as "yes", falls through and is sent as text with
    // no type set.
    if (value == "true" || value == "false") {
      params.type = "boolean";
      params.value = base::JsonValue(value == "true");
      return;
    }
  }
  params.value = base::JsonValue(std::string(value));
}

}  // namespace

// ---- readers ----

bool Process::IsAdvertisedCommand(std::string_view text) const {
  if (text.empty() || text.front() != '/') return false;
  // The word keeps its slash, so a command matches only if its stored name has one too. Arguments
  // are ignored: "/compact now" matches "/compact".
  const std::string_view word = FirstWord(text);
  base::ReaderLock lock(commands_mu_);
  if (!commands_state_) return false;
  for (const AvailableCommand& c : *commands_state_) {
    if (c.name == word) return true;
  }
  return false;
}

bool Process::SupportsModes() const {
  base::ReaderLock lock(mode_mu_);
  // A state without a mode list, or with an empty one, counts as no support, and SetMode then
  // refuses to send.
  return mode_state_ && mode_state_->available_modes && !mode_state_->available_modes->empty();
}

std::optional<SessionModes> Process::GetModeState() const {
  base::ReaderLock lock(mode_mu_);
  // Returns a copy made under the lock, so later reports do not change what the caller holds.
  return mode_state_;
}

std::optional<std::vector<AvailableCommand>> Process::GetCommands() const {
  base::ReaderLock lock(commands_mu_);
  return commands_state_;
}

bool Process::SupportsConfigOptions() const {
  base::ReaderLock lock(config_options_mu_);
  return !config_options_state_.empty();
}

std::optional<std::vector<ConfigOption>> Process::GetConfigOptions() const {
  base::ReaderLock lock(config_options_mu_);
  // An empty list and no report at all look the same to the caller, unlike in GetCommands.
  if (config_options_state_.empty()) return std::nullopt;
  return config_options_state_;
}

// ---- adoption of agent reports ----

void Process::RaiseAgentStateSeq(std::int64_t read_seq) {
  // Zero or a negative number carries no place in the read order and must not move the mark.
  if (read_seq <= 0) return;
  std::int64_t seen = last_agent_session_state_seq_.load();
  // Raises the mark to the larger value. A failed exchange reloads `seen`, so the loop ends once
  // the mark is high enough: with 7 stored, 5 changes nothing and 9 is written. It has to be
  // atomic because mode and option reports hold different locks.
  while (seen < read_seq && !last_agent_session_state_seq_.compare_exchange_weak(seen, read_seq)) {
  }
}

void Process::AdoptModeSnapshot(const std::optional<SessionModes>& modes) {
  // A missing snapshot keeps the modes already held.
  if (!modes) return;
  base::WriterLock lock(mode_mu_);
  mode_state_ = *modes;
  agent_session_state_gen_.fetch_add(1);
}

void Process::UpdateCurrentMode(std::string_view mode_id, std::int64_t read_seq) {
  base::WriterLock lock(mode_mu_);
  if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
  // The generation moves even when there is no mode state to update, so a client change in
  // progress still yields. It is bumped under mode_mu_, the lock SetMode holds when it compares.
  agent_session_state_gen_.fetch_add(1);
  RaiseAgentStateSeq(read_seq);
}

void Process::UpdateCommands(const std::optional<std::vector<AvailableCommand>>& commands) {
  base::WriterLock lock(commands_mu_);
  // Replaces the whole list, and no value clears it. The generation is left alone, so a command
  // report never makes a pending mode or option change yield.
  commands_state_ = commands;
}

void Process::UpdateConfigOptions(const std::vector<ConfigOption>& options, std::int64_t read_seq) {
  base::WriterLock lock(config_options_mu_);
  // Taken without comparing sequence numbers, unlike the list in a response.
  config_options_state_ = options;
  agent_session_state_gen_.fetch_add(1);
  RaiseAgentStateSeq(read_seq);
}

bool Process::AdoptConfigOptionsFromResponse(const std::vector<ConfigOption>& options,
                                             std::int64_t read_seq) {
  base::WriterLock lock(config_options_mu_);
  // Refuses a response read before the latest agent report. With 12 stored, 9 is refused while 12
  // and 15 are adopted; a sequence of zero skips the check. Mode updates raise the same mark, so
  // they count as newer reports too.
  if (read_seq > 0 && read_seq < last_agent_session_state_seq_.load()) return false;
  config_options_state_ = options;
  agent_session_state_gen_.fetch_add(1);
  RaiseAgentStateSeq(read_seq);
  return true;
}

// ---- client changes ----

Status Process::SetMode(const base::Context& ctx, std::string_view mode_id) {
  if (!SupportsModes()) return base::Unexpected("modes not supported by this agent");
  // Must be read before the request goes out, or a report that arrives during the call would go
  // unnoticed.
  const std::int64_t seen = agent_session_state_gen_.load();
  auto resp = client_->CallResponseWithIncomingBarrier(
      ctx, "session/set_mode", base::Encode(SetModeParams{SessionID(), std::string(mode_id)}));
  if (!resp) {
    return base::Unexpected(
        ClassifyWithAuth(base::Wrap(resp.error(), "session/set_mode call"), kStageApply, false)->ToError());
  }
  bool applied = false;
  {
    base::WriterLock lock(mode_mu_);
    // An unchanged generation means no report was applied since the request. With 4 seen and 5
    // now, the agent's value stays. Comparing under mode_mu_ keeps a mode report from slipping in
    // between the check and the write.
    if (agent_session_state_gen_.load() == seen) {
      // The client's own write does not bump the generation, which counts agent reports only.
      if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
      applied = true;
    }
  }
  // Yielding is a success, so the status does not tell the caller which mode is in force;
  // GetModeState does.
  if (!applied) {
    logger_.Info("mode change yielded to agent canonical update", {{"mode_id", mode_id}});
    return base::Ok();
  }
  ACPEvent ev;
  ev.type = ACPEventType::kModeChange;
  ev.timestamp = base::Time::Now();
  ev.mode_change = ModeChangeEvent{std::string(mode_id), "client"};
  // Sent with mode_mu_ released, so a receiver can read the mode state.
  EmitEvent(std::move(ev));
  logger_.Info("mode changed", {{"mode_id", mode_id}, {"source", "client"}});
  return base::Ok();
}

// A list in the response is adopted unless a newer report exists, and both outcomes succeed.
// Without a list, the call succeeds only if an agent report was applied in the meantime.
Status Process::SetConfigOption(const base::Context& ctx, std::string_view config_id,
                                std::string_view value) {
  if (!SupportsConfigOptions()) return base::Unexpected("config options not supported by this agent");
  const std::int64_t seen = agent_session_state_gen_.load();
  SetConfigOptionParams params;
  params.session_id = SessionID();
  params.config_id = std::string(config_id);
  {
    // Held only to look up the option's type. Keeping it during the call would block
    // UpdateConfigOptions, which needs the writer lock.
    base::ReaderLock lock(config_options_mu_);
    SetOptionValue(params, value, config_options_state_);
  }
  auto resp = client_->CallResponseWithIncomingBarrier(ctx, "session/set_config_option",
                                                       base::Encode(params));
  auto classified = [&](const Error& err, std::string_view prefix) {
    return base::Unexpected(ClassifyWithAuth(base::Wrap(err, prefix), kStageApply, false)->ToError());
  };
  if (!resp) return classified(resp.error(), "session/set_config_option call");

  std::optional<std::vector<ConfigOption>> reported;
  const std::string_view text = base::TrimSpace(resp->result.text);
  // An empty or null result counts as "nothing reported" and not as a parse error.
  if (!text.empty() && text != "null") {
    auto result = base::Decode<SetConfigOptionResult>(text);
    if (!result) return classified(result.error(), "parse session/set_config_option result");
    // A missing member leaves `reported` unset, while an empty list is a report and clears the
    // options held.
    if (result->config_options) reported = result->config_options->items;
  }
  if (reported) {
    if (AdoptConfigOptionsFromResponse(*reported, resp->read_seq)) {
      ACPEvent ev;
      ev.type = ACPEventType::kConfigOptionUpdate;
      ev.timestamp = base::Time::Now();
      // Reads the state again after the lock was released, so the event may already carry a later
      // report. An emptied state comes back as no value and is sent as an empty list.
      ev.config_option_update =
          ConfigOptionUpdateEvent{GetConfigOptions().value_or(std::vector<ConfigOption>{}), "client"};
      EmitEvent(std::move(ev));
      logger_.Info("config option changed",
                   {{"config_id", config_id}, {"value", value}, {"source", "client"}});
    } else {
      logger_.Info("config option response yielded to newer agent canonical update",
                   {{"config_id", config_id}, {"value", value}});
    }
    return base::Ok();
  }
  // Neither the response nor a report confirmed the change, so it can't be claimed as done.
  if (agent_session_state_gen_.load() == seen) {
    return base::Unexpected("session/set_config_option did not report config options for " +
                            std::string(config_id));
  }
  logger_.Info("config option set yielded to agent canonical update",
               {{"config_id", config_id}, {"value", value}});
  return base::Ok();
}

// ---- Antigravity "/compact" ----

std::string Process::AntigravityCompactCommand(const std::vector<base::RawJSON>& blocks) const {
  // An empty result means the prompt is not a compact command for this provider.
  if (base::TrimSpace(provider_name_) != "antigravity-cli") return {};
  for (const base::RawJSON& block : blocks) {
    auto v = base::JsonValue::Parse(block.text);
    if (!v || !v->IsObject()) continue;
    // Absent members decode as empty text; members of another kind do not.
    const base::JsonValue* type = v->Find("type");
    const base::JsonValue* text = v->Find("text");
    // A block with a member of the wrong kind, such as {"type":"text","text":5}, is skipped and
    // the search goes on.
    if ((type != nullptr && !type->IsString()) || (text != nullptr && !text->IsString())) continue;
    if (type == nullptr || type->AsString() != "text") continue;
    const std::string body = text == nullptr ? std::string() : text->AsString();
    // The first usable text block decides, whatever follows it. The whole body is returned,
    // because AntigravityCompaction needs to see whether arguments follow the command.
    if (FirstWord(body) == "/compact") return body;
    return {};
  }
  return {};
}

std::optional<CompactionEvent> Process::AntigravityCompaction(std::string_view stop_reason,
                                                              base::Time start) {
  std::string command;
  std::vector<std::int64_t> readings;
  {
    // Copies both values and lets go of the lock before IsAdvertisedCommand takes commands_mu_, so
    // the two are not held together here.
    base::MutexLock lock(session_route_mu_);
    command = prompt_usage_.compact_command;
    readings = prompt_usage_.compact_readings;
  }
  // The command must be recorded, the turn must have ended normally and the agent must still
  // advertise the command; otherwise no compaction is reported.
  if (command.empty() || stop_reason != "end_turn" || !IsAdvertisedCommand(command)) {
    return std::nullopt;
  }
  CompactionEvent ev;
  // The id comes from the start time alone, so the same start gives the same id: 1500 ns makes
  // "antigravity-compact-1500".
  ev.id = "antigravity-compact-" + std::to_string(start.UnixNano());
  ev.status = "completed";
  if (!readings.empty()) ev.tokens_before = readings.front();
  // Readings of 90000 and 12000 with "/compact keep tests" give 90000 before and 12000 after. A
  // bare "/compact", even with trailing spaces, sets only the first, as does a single reading,
  // which would otherwise serve as both.
  if (readings.size() >= 2 && base::TrimSpace(command) != "/compact") ev.tokens_after = readings.back();
  return ev;
}

}  // namespace kelvara::acp
