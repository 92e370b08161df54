// The dispatched turn: everything the engine hands the runner to run one
// agent turn ("turn/dispatch").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "providers/llm/message.h"
#include "runnerproto/acp_provider_spec.h"
#include "runnerproto/attachment_payload.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/kelvara_tools.h"
#include "runnerproto/project_ref.h"
#include "runnerproto/remote_mcp_bundle.h"

namespace kelvara::runnerproto {

// Extra context for the agent's prompt.
struct PromptContext {
  // Left out when empty, so a present context with no representations encodes as {} and reads back
  // with an empty list.
  std::vector<std::string> model_representations;

  // The defaulted comparison covers each member, so a newly added field takes part in equality
  // without a change here.
  bool operator==(const PromptContext&) const = default;

  // Ties each JSON key to its member. A member missing from this list still takes part in
  // operator== but does not travel, so a new field has to be added in both places.
  static constexpr auto JsonFields() {
    using T = PromptContext;
    return base::JsonRecord(
        "runnerproto.PromptContext",
        base::JsonField("model_representations", &T::model_representations, base::kOmitEmpty));
  }
};
// Pairs with KV_JSON_DEFINE(PromptContext) in turn_dispatch.cpp; a new record here needs both
// lines.
KV_JSON_DECLARE(PromptContext);

// Which provider connection, credential and model the structured-evaluation
// tool uses.
struct SorvelAssistance {
  // None of these fields is marked kOmitEmpty, so a default record still writes all its keys, the
  // strings as "".
  std::string provider_connection_id;
  std::string credential_id;
  std::string authorization_revision;
  std::string provider_ref;
  std::string model_id;
  // Zero is the default and is written as 0, so the wire does not tell a revision of 0 from one
  // that was never set.
  std::int64_t selection_revision = 0;
  std::string sandbox_generation_id;

  bool operator==(const SorvelAssistance&) const = default;

  static constexpr auto JsonFields() {
    using T = SorvelAssistance;
    return base::JsonRecord(
        "runnerproto.SorvelAssistance",
        base::JsonField("provider_connection_id", &T::provider_connection_id),
        base::JsonField("credential_id", &T::credential_id),
        base::JsonField("authorization_revision", &T::authorization_revision),
        base::JsonField("provider_ref", &T::provider_ref),
        base::JsonField("model_id", &T::model_id),
        base::JsonField("selection_revision", &T::selection_revision),
        base::JsonField("sandbox_generation_id", &T::sandbox_generation_id));
  }
};
KV_JSON_DECLARE(SorvelAssistance);

// The structured-evaluation settings of a turn.
struct SorvelEvaluation {
  // Held by value, not as an optional: the key is written with a full object even when nothing in
  // it was set.
  SorvelAssistance assistance;
  std::string placeholder;

  bool operator==(const SorvelEvaluation&) const = default;

  static constexpr auto JsonFields() {
    using T = SorvelEvaluation;
    return base::JsonRecord("runnerproto.SorvelEvaluation",
                            base::JsonField("assistance", &T::assistance),
                            base::JsonField("placeholder", &T::placeholder));
  }
};
KV_JSON_DECLARE(SorvelEvaluation);

// A factory agent's identity and its instructions for the session.
struct FactoryAgent {
  std::string name;
  std::string instructions;

  bool operator==(const FactoryAgent&) const = default;

  static constexpr auto JsonFields() {
    using T = FactoryAgent;
    // Both keys are written even when empty. To send no agent at all, leave
    // DispatchTurn::factory_agent unset.
    return base::JsonRecord("runnerproto.FactoryAgent", base::JsonField("name", &T::name),
                            base::JsonField("instructions", &T::instructions));
  }
};
KV_JSON_DECLARE(FactoryAgent);

// How a direct-model turn reaches the LLM API. `protocol` is "openai",
// "anthropic" or "google".
struct LLMAdapterSpec {
  std::string provider;
  // Plain text with no check in this record: decoding into it does not limit the value to the
  // three words, so code that picks an adapter must handle others.
  std::string protocol;
  // The one optional key of this record: an empty URL is left out, while an empty provider or
  // protocol is written as "".
  std::string base_url;

  bool operator==(const LLMAdapterSpec&) const = default;

  static constexpr auto JsonFields() {
    using T = LLMAdapterSpec;
    return base::JsonRecord("runnerproto.LLMAdapterSpec",
                            base::JsonField("provider", &T::provider),
                            base::JsonField("protocol", &T::protocol),
                            base::JsonField("base_url", &T::base_url, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(LLMAdapterSpec);

// One agent turn handed to the runner. `dispatch_digest` is the engine's
// and opaque here: a re-sent dispatch is recognised by comparing it
// (without surrounding white space) with the durable receipt's.
// `byok_key` is the user's own API key: never log or store it.
struct DispatchTurn {
  // The same text as the record name in JsonFields(). Keep the two equal: this one marks the type
  // as a message, the other names the JSON record.
  static constexpr std::string_view kMessageType = "runnerproto.DispatchTurn";

  // This and dispatch_digest are the two fields ValidateDurableAdmission() requires. Decoding does
  // not demand them, so a turn read from JSON can still have them blank until that check is run.
  std::string turn_id;
  std::string dispatch_digest;
  std::string chat_id;
  std::string root_chat_id;
  std::string workspace_id;
  std::string account_id;
  // Unlike the ids above it, this one and snapshot_authority_id lose their key when empty.
  std::string user_id;
  std::string snapshot_authority_id;
  // scope and project are values, so a turn that sets neither still writes "scope":{} and
  // "project":{}.
  ExecutionScope scope;
  ProjectRef project;
  std::string provider;
  std::string model;
  // A std::map iterates in key order, so the order in which options were added has no effect on
  // equality or iteration.
  std::map<std::string, std::string> selected_config_values;
  std::string model_config_option_id;
  std::string selected_mode_id;
  // Declared without a flag, so the unset state is visible on the wire: unset gives
  // "messages":null, while an empty list gives "messages":[]. Do not fold the two together.
  std::optional<std::vector<llm::Message>> messages;
  // For this and the other kNullable fields an unset optional leaves its key out, and a null that
  // is read gives the unset state again. Absent and null therefore mean the same, unlike a
  // Tristate field.
  std::optional<PromptContext> prompt_context;
  // A plain vector with kOmitEmpty: no attachments and an empty list are one state, and the key
  // appears only when there is at least one.
  std::vector<AttachmentPayload> attachments;
  // Part of JsonFields(), so the encoded turn contains the key whenever it is set; the rule
  // against logging or storing it covers the encoded text too.
  std::string byok_key;
  std::optional<RemoteMCPBundle> remote_mcp;
  // Setting it to a default value is not the same as leaving it unset: the key then appears as
  // {"state":"","definitions":null}.
  std::optional<KelvaraTools> kelvara_tools;
  std::optional<SorvelEvaluation> sorvel_evaluation;
  std::string working_dir;
  std::string resume_acp_session_id;
  std::string provider_family;
  std::optional<ACPProviderSpec> acp_provider;
  std::optional<ACPConfigCacheProvenance> config_cache_provenance;
  std::optional<FactoryAgent> factory_agent;
  std::string session_context;
  std::optional<LLMAdapterSpec> llm_adapter;

  // Compares the whole record, byok_key included. Two dispatches with the same turn_id and digest
  // can be unequal here, so do not use this to recognise a re-sent turn.
  bool operator==(const DispatchTurn&) const = default;

  // Nothing when the turn id and the dispatch digest are non-blank, else
  // "turn dispatch requires turn_id and dispatch_digest". Nothing else is
  // checked at admission.
  base::Status ValidateDurableAdmission() const;

  static constexpr auto JsonFields() {
    using T = DispatchTurn;
    // Keys are written in this order, which the encoding test compares as exact text. The flag on
    // each entry decides what an empty member does: none writes it anyway, while kOmitEmpty and
    // kNullable leave it out.
    return base::JsonRecord(
        "runnerproto.DispatchTurn", base::JsonField("turn_id", &T::turn_id),
        base::JsonField("dispatch_digest", &T::dispatch_digest),
        base::JsonField("chat_id", &T::chat_id),
        base::JsonField("root_chat_id", &T::root_chat_id),
        base::JsonField("workspace_id", &T::workspace_id),
        base::JsonField("account_id", &T::account_id),
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("snapshot_authority_id", &T::snapshot_authority_id, base::kOmitEmpty),
        base::JsonField("scope", &T::scope), base::JsonField("project", &T::project),
        base::JsonField("provider", &T::provider), base::JsonField("model", &T::model),
        base::JsonField("selected_config_values", &T::selected_config_values,
                        base::kOmitEmpty),
        base::JsonField("model_config_option_id", &T::model_config_option_id,
                        base::kOmitEmpty),
        base::JsonField("selected_mode_id", &T::selected_mode_id, base::kOmitEmpty),
        base::JsonField("messages", &T::messages),
        base::JsonField("prompt_context", &T::prompt_context, base::kNullable),
        base::JsonField("attachments", &T::attachments, base::kOmitEmpty),
        base::JsonField("byok_key", &T::byok_key, base::kOmitEmpty),
        base::JsonField("remote_mcp", &T::remote_mcp, base::kNullable),
        base::JsonField("kelvara_tools", &T::kelvara_tools, base::kNullable),
        base::JsonField("sorvel_evaluation", &T::sorvel_evaluation, base::kNullable),
        base::JsonField("working_dir", &T::working_dir, base::kOmitEmpty),
        base::JsonField("resume_acp_session_id", &T::resume_acp_session_id, base::kOmitEmpty),
        base::JsonField("provider_family", &T::provider_family, base::kOmitEmpty),
        base::JsonField("acp_provider", &T::acp_provider, base::kNullable),
        base::JsonField("config_cache_provenance", &T::config_cache_provenance,
                        base::kNullable),
        base::JsonField("factory_agent", &T::factory_agent, base::kNullable),
        base::JsonField("session_context", &T::session_context, base::kOmitEmpty),
        base::JsonField("llm_adapter", &T::llm_adapter, base::kNullable));
  }
};
KV_JSON_DECLARE(DispatchTurn);

}  // namespace kelvara::runnerproto
