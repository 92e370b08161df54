/*
 * Validates a compaction record and describes its JSON keys. Validate checks the id, then the
 * status, then the token counts, and returns at the first failure, so a record with several faults
 * reports one reason. The table of meanings is kept by hand apart from JsonFields, so a key added
 * there needs an entry here too.
 */
#include "runnerproto/compaction.h"

#include "base/unicode.h"
#include "runnerproto/validation_errors.h"
#include "runnerproto/wire_text.h"

namespace kelvara::runnerproto {

namespace {

constexpr std::size_t kMaxCompactionIDLength = 128;

// An absent count is not negative, so it passes.
bool Negative(const std::optional<WireInt64>& n) { return n.has_value() && n->value < 0; }

}  // namespace

base::Status Compaction::Validate() const {
  // The limit counts characters, not bytes: 128 two-byte characters (256 bytes) pass.
  if (!base::ValidUTF8(id) || id.empty() || CharacterCount(id) > kMaxCompactionIDLength) {
    return base::Unexpected(MakeInvalidCompactionError("id must contain 1 to 128 characters"));
  }
  if (HasControlCharacter(id)) {
    return base::Unexpected(MakeInvalidCompactionError("id contains a control character"));
  }
  if (status != kCompactionInProgress && status != kCompactionCompleted &&
      status != kCompactionFailed && status != kCompactionCancelled) {
    return base::Unexpected(MakeInvalidCompactionError("status is not declared"));
  }
  if (Negative(tokens_before) || Negative(tokens_after)) {
    return base::Unexpected(MakeInvalidCompactionError("a token count is negative"));
  }
  return base::Ok();
}

const std::map<std::string_view, std::string_view>& Compaction::WireFieldMeanings() {
  static const std::map<std::string_view, std::string_view> meanings = {
      {"id", "identity of the compaction, 1 to 128 characters"},
      {"status", "in_progress, completed, failed or cancelled"},
      {"tokens_before", "tokens of the context before the compaction, when reported"},
      {"tokens_after", "tokens of the context after the compaction, when reported"},
  };
  return meanings;
}

KV_JSON_DEFINE(Compaction);

}  // namespace kelvara::runnerproto
