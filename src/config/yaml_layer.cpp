/*
 * Decodes one YAML text into the system configuration, on top of what the record already holds.
 * DecodeLayer parses the text into nodes and hands the root to a Decoder. Its section methods give
 * Struct a table of keys and callbacks, and Mapping walks the node's keys and runs the matching
 * callback, which ends in Int, Bool, Float or String. Values of the wrong kind are collected as
 * messages so that they can be reported together, while a Fatal stops the decoding at once. Keys
 * that are absent, unknown or null-valued leave the record as it was.
 */
#include "config/yaml_layer.h"

#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/strconv.h"

namespace kelvara::config {
namespace {

// The decoder follows the YAML 1.2 core schema, as the configuration's
// documented reader does, not yaml-cpp's YAML 1.1 conversions: each plain
// scalar is resolved here from its text.
enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kTimestamp, kOther };

// Only the member that matches `kind` carries a value. For a string nothing is copied here;
// callers read the text from the node itself. The tag serves the error messages and the comparison
// with an explicit tag.
struct Scalar {
  Kind kind = Kind::kString;
  std::string tag;  // short form, "!!int"
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double real = 0;
};

// A failure that ends decoding at once (the reader's fatal errors).
struct Fatal {
  std::string text;
};

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// Turns "tag:yaml.org,2002:int" into "!!int"; a tag without that prefix, such as "!custom", comes
// back unchanged.
std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kLongTagPrefix)) {
    return "!!" + tag.substr(kLongTagPrefix.size());
  }
  return tag;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits in a row from position i. An i at or past the end gives 0, so callers need no
// bounds check of their own before calling.
size_t Digits(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i - start;
}

// YYYY-M-D, optionally followed by a time after "T", "t" or a space.
bool IsTimestamp(std::string_view s) {
  // The year needs exactly four digits: "12024-1-2" fails because five are counted.
  if (Digits(s, 0) != 4 || s.size() < 5 || s[4] != '-') return false;
  size_t i = 5;
  size_t n = Digits(s, i);
  if (n < 1 || n > 2) return false;
  i += n;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  n = Digits(s, i);
  if (n < 1 || n > 2) return false;
  i += n;
  if (i == s.size()) return true;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
  ++i;
  n = Digits(s, i);
  // Of the time, only one or two hour digits and the colon are looked at: "2024-01-02 10:30"
  // passes and "2024-01-02 10" does not.
  if (n < 1 || n > 2 || i + n >= s.size() || s[i + n] != ':') return false;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = Digits(s, i);
    if (n == 0) return false;
    i += n;
  } else {
    size_t n = Digits(s, i);
    if (n == 0) return false;
    i += n;
    if (i < s.size() && s[i] == '.') {
      ++i;
      i += Digits(s, i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t n = Digits(s, i);
    if (n == 0) return false;
    i += n;
  }
  return i == s.size();
}

std::optional<double> ParseFloatText(std::string_view s) {
  // std::from_chars takes a leading minus but not a leading plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up. A number too large for a double, such as 1e999, also ends
  // here, and ResolvePlain then leaves it a string.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Starts from a string and changes the kind only when the text is recognised, so "yes" and "1.2.3"
// both come out as "!!str".
Scalar ResolvePlain(const std::string& text) {
  Scalar s;
  if (text == "true" || text == "True" || text == "TRUE") {
    s.kind = Kind::kBool;
    s.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    s.kind = Kind::kBool;
  } else if (text == ".inf" || text == ".Inf" || text == ".INF" ||
             text == "+.inf" || text == "+.Inf" || text == "+.INF") {
    s.kind = Kind::kFloat;
    s.real = std::numeric_limits<double>::infinity();
  } else if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    s.kind = Kind::kFloat;
    s.real = -std::numeric_limits<double>::infinity();
  } else if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    s.kind = Kind::kFloat;
    s.real = std::numeric_limits<double>::quiet_NaN();
  } else if (!text.empty() &&
             (IsDigit(text[0]) || text[0] == '-' || text[0] == '+' ||
              text[0] == '.')) {
    // The date test comes before the number tests, so that a date written into an integer field is
    // reported as "!!timestamp" and not as "!!str".
    if (IsTimestamp(text)) {
      s.kind = Kind::kTimestamp;
    } else {
      // Underscores may group digits: 1_000 is read as 1000. They are removed only for the number
      // tests; a string field still gets the text as written.
      std::string plain;
      for (char c : text) {
        if (c != '_') plain += c;
      }
      // The order matters: the signed type is tried first, the unsigned one catches values above
      // its maximum such as 9223372036854775808, and only then is the text read as a real number.
      // Tried earlier, the real number would take plain integers and lose digits of large ones.
      if (auto i = base::ParseInt(plain, 0, 64)) {
        s.kind = Kind::kInt;
        s.integer = *i;
      } else if (auto u = base::ParseUint(plain, 0, 64)) {
        s.kind = Kind::kUint;
        // The shape is checked first because std::from_chars would also accept words such as
        // "-inf", which are plain strings here; only the dotted spellings above mean infinity.
        s.unsigned_integer = *u;
      } else if (IsFloatText(plain)) {
        if (auto f = ParseFloatText(plain)) {
          s.kind = Kind::kFloat;
          s.real = *f;
        }
      }
    }
  }
  // Indexed by Kind, so the entries must keep the order of the enum. The signed and unsigned kinds
  // share "!!int".
  static const char* const kTags[] = {"!!null", "!!bool",  "!!int",
                                      "!!int",  "!!float", "!!str",
                                      "!!timestamp", ""};
  s.tag = kTags[static_cast<int>(s.kind)];
  return s;
}

int Line(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

// Resolves a scalar node (plain, quoted or with an explicit tag).
Scalar Resolve(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp marks an untagged plain scalar with "?" and a quoted one with "!". So 5 is a number
  // while "5" in quotes is a string, which an integer field refuses.
  if (tag == "?") return ResolvePlain(text);
  Scalar s;
  s.kind = Kind::kString;
  s.tag = "!!str";
  if (tag == "!" || tag.empty()) return s;
  const std::string short_tag = ShortTag(tag);
  if (short_tag == "!!str") return s;
  if (short_tag == "!!int" || short_tag == "!!float" || short_tag == "!!bool" ||
      short_tag == "!!null" || short_tag == "!!timestamp") {
    Scalar r = ResolvePlain(text);
    if (r.kind == Kind::kUint) r.tag = "!!int";
    // An explicit "!!float" may stand before an integer: `!!float 3` becomes 3.0. The opposite is
    // not converted, so `!!int 5.5` keeps the tag "!!float" and fails the comparison below.
    if (short_tag == "!!float" && r.kind == Kind::kInt) {
      r.kind = Kind::kFloat;
      r.real = static_cast<double>(r.integer);
      r.tag = "!!float";
    } else if (short_tag == "!!float" && r.kind == Kind::kUint) {
      r.kind = Kind::kFloat;
      r.real = static_cast<double>(r.unsigned_integer);
      r.tag = "!!float";
    }
    if (r.tag != short_tag) {
      throw Fatal{fmt::format("yaml: cannot decode {} `{}` as a {}", r.tag,
                              text, short_tag)};
    }
    return r;
  }
  // A tag outside the known set keeps its short form. Number and bool fields then report it as a
  // type error, while a string field takes the text.
  s.kind = Kind::kOther;
  s.tag = short_tag;
  return s;
}

// A quoted "<<" carries the tag "!" and is therefore an ordinary key, not a merge.
bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || ShortTag(key.Tag()) == "!!merge");
}

// Decodes nodes into the configuration record, collecting errors of values
// of the wrong kind the way the documented reader reports them.
class Decoder {
 public:
  using FieldDecoder = std::function<void(const YAML::Node&)>;
  // One known key and the action that stores its value. The key is only a view; the tables below
  // use string literals, which outlive it.
  struct Field {
    std::string_view key;
    FieldDecoder decode;
  };

  // Keeps a reference, so `written` must outlive the decoder.
  explicit Decoder(ExplicitValues& written) : written_(written) {}

  const std::vector<std::string>& errors() const { return errors_; }

  // The callbacks capture the record and the decoder by reference. That holds because Struct runs
  // them before it returns and keeps none of them.
  void Config(const YAML::Node& n, SystemConfig& c) {
    Struct(n, "config.SystemConfig",
           {{"version", [&](const YAML::Node& v) { Int(v, c.version); }},
            {"http", [&](const YAML::Node& v) { HTTP(v, c.http); }},
            {"acp", [&](const YAML::Node& v) { ACP(v, c.acp); }},
            {"streaming", [&](const YAML::Node& v) { Streaming(v, c.streaming); }},
            {"permissions",
             [&](const YAML::Node& v) {
               Struct(v, "config.PermsConfig",
                      {{"request_timeout", IntField(c.permissions.request_timeout)}});
             }},
            {"mcp", [&](const YAML::Node& v) { MCP(v, c.mcp); }},
            {"external_api",
             [&](const YAML::Node& v) {
               Struct(v, "config.ExtAPIConfig",
                      {{"models_dev_timeout",
                        IntField(c.external_api.models_dev_timeout)}});
             }},
            {"auth_session", [&](const YAML::Node& v) { Auth(v, c.auth_session); }},
            {"latency_diagnostics",
             [&](const YAML::Node& v) { Latency(v, c.latency_diagnostics); }},
            {"source_control",
             [&](const YAML::Node& v) { SourceControl(v, c.source_control); }}});
  }

 private:
  void HTTP(const YAML::Node& n, HTTPConfig& c) {
    Struct(n, "config.HTTPConfig",
           {{"read_timeout", IntField(c.read_timeout)},
            {"idle_timeout", IntField(c.idle_timeout)}});
  }

  void ACP(const YAML::Node& n, ACPConfig& c) {
    Struct(n, "config.ACPConfig",
           {{"initialize_timeout", IntField(c.initialize_timeout)},
            {"session_startup_idle_timeout",
             IntField(c.session_startup_idle_timeout)},
            {"capability_request_timeout", IntField(c.capability_request_timeout)},
            {"permission_request_timeout", IntField(c.permission_request_timeout)},
            {"terminal_wait_timeout", IntField(c.terminal_wait_timeout)},
            {"terminal_output_max_bytes", IntField(c.terminal_output_max_bytes)},
            {"prompt_timeout", IntField(c.prompt_timeout)},
            {"prompt_idle_timeout", IntField(c.prompt_idle_timeout)},
            {"prompt_absolute_timeout", IntField(c.prompt_absolute_timeout)},
            {"idle_timeout",
             [&](const YAML::Node& v) {
               // Noted only when a value was really stored. A null or mistyped entry therefore
               // does not count as an explicit setting.
               if (Int(v, c.idle_timeout)) written_.acp_idle_timeout = c.idle_timeout;
             }},
            {"event_buffer_size", IntField(c.event_buffer_size)},
            {"debug_buffer_size", IntField(c.debug_buffer_size)},
            {"debug_buffer_max_bytes", IntField(c.debug_buffer_max_bytes)},
            {"debug_message_buffer", IntField(c.debug_message_buffer)},
            {"jsonrpc", [&](const YAML::Node& v) {
               Struct(v, "config.JSONRPCConfig",
                      {{"incoming_buffer", IntField(c.jsonrpc.incoming_buffer)},
                       {"error_buffer", IntField(c.jsonrpc.error_buffer)}});
             }}});
  }

  void Streaming(const YAML::Node& n, StreamingConfig& c) {
    Struct(n, "config.StreamingConfig",
           {{"turn_inbox_buffer_size", IntField(c.turn_inbox_buffer_size)},
            {"turn_downstream_buffer_size",
             IntField(c.turn_downstream_buffer_size)},
            {"workspace_subscriber_buffer",
             IntField(c.workspace_subscriber_buffer)},
            {"turn_subscriber_buffer", IntField(c.turn_subscriber_buffer)},
            {"acp_event_buffer_size", IntField(c.acp_event_buffer_size)},
            {"jsonrpc_incoming_buffer", IntField(c.jsonrpc_incoming_buffer)},
            {"jsonrpc_error_buffer", IntField(c.jsonrpc_error_buffer)}});
  }

  void MCP(const YAML::Node& n, MCPConfig& c) {
    Struct(n, "config.MCPConfig",
           {{"max_file_size", IntField(c.max_file_size)},
            {"max_output_size", IntField(c.max_output_size)},
            {"max_search_results", IntField(c.max_search_results)},
            {"max_list_results", IntField(c.max_list_results)},
            {"command_timeout", IntField(c.command_timeout)},
            {"approval_timeout", IntField(c.approval_timeout)},
            {"tool_request_timeout", IntField(c.tool_request_timeout)}});
  }

  void Auth(const YAML::Node& n, AuthSessionConfig& c) {
    Struct(n, "config.AuthSessionConfig",
           {{"browser_cookie_name", StringField(c.browser_cookie_name)},
            {"browser_cookie_max_age", IntField(c.browser_cookie_max_age)}});
  }

  void Latency(const YAML::Node& n, LatencyDiagnosticsConfig& c) {
    Struct(n, "config.LatencyDiagnosticsConfig",
           {{"enabled",
             [&](const YAML::Node& v) {
               // Keeps a written false apart from a missing key, since ApplyDefaults turns both
               // into true.
               if (Bool(v, c.enabled)) written_.latency_enabled = c.enabled;
             }},
            {"max_spans", IntField(c.max_spans)},
            {"max_age_seconds", IntField(c.max_age_seconds)},
            {"sentry_sample_rate", [&](const YAML::Node& v) {
               if (Float(v, c.sentry_sample_rate)) {
                 written_.latency_sentry_sample_rate = c.sentry_sample_rate;
               }
             }}});
  }

  void SourceControl(const YAML::Node& n, SourceControlConfig& c) {
    Struct(n, "config.SourceControlConfig",
           {{"github",
             [&](const YAML::Node& v) {
               GitHubAppConfig& g = c.github;
               Struct(v, "config.GitHubAppConfig",
                      {{"app_id", StringField(g.app_id)},
                       {"client_id", StringField(g.client_id)},
                       {"client_secret", StringField(g.client_secret)},
                       {"private_key_path", StringField(g.private_key_path)},
                       {"callback_url", StringField(g.callback_url)}});
             }},
            {"app_base_url", StringField(c.app_base_url)},
            {"state_secret", StringField(c.state_secret)}});
  }

  // Binds one field by reference for the length of the Struct call. The result of Int is dropped,
  // as these keys need no note in ExplicitValues.
  FieldDecoder IntField(int64_t& out) {
    return [this, &out](const YAML::Node& v) { Int(v, out); };
  }
  FieldDecoder StringField(std::string& out) {
    return [this, &out](const YAML::Node& v) { String(v, out); };
  }

  void TypeError(const YAML::Node& n, const std::string& tag,
                 std::string_view type) {
    std::string value;
    // Sequences and mappings have no text to quote. A scalar longer than 10 bytes is cut to its
    // first 7: "abcdefghijkl" is shown as `abcdefg...`.
    if (tag != "!!seq" && tag != "!!map") {
      const std::string& text = n.Scalar();
      value = text.size() > 10 ? " `" + text.substr(0, 7) + "...`"
                               : " `" + text + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}",
                                  Line(n), tag, value, type));
  }

  // Reports a sequence or mapping where a scalar belongs; true when `n` is a
  // scalar (or null) and decoding may go on.
  bool ExpectScalar(const YAML::Node& n, std::string_view type) {
    if (n.IsSequence()) {
      TypeError(n, "!!seq", type);
      return false;
    }
    if (n.IsMap()) {
      TypeError(n, "!!map", type);
      return false;
    }
    // A null node gets this far and gives false without an error, so the caller leaves its field
    // unchanged.
    return n.IsScalar();
  }

  // Each returns true when it stored a value.
  bool Int(const YAML::Node& n, int64_t& out) {
    if (!ExpectScalar(n, "int64")) return false;
    Scalar s = Resolve(n);
    switch (s.kind) {
      case Kind::kInt:
        out = s.integer;
        return true;
      case Kind::kUint:
        // A number beyond the signed range, such as 18446744073709551615, must become a type error
        // and not wrap to a negative value.
        if (s.unsigned_integer <=
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out = static_cast<int64_t>(s.unsigned_integer);
          return true;
        }
        break;
      case Kind::kFloat:
        // A real number is cut to its integer part, as the documented
        // reader does; one outside the 64-bit range is refused.
        if (s.real >= -0x1p63 && s.real < 0x1p63) {
          out = static_cast<int64_t>(s.real);
          return true;
        }
        break;
      case Kind::kNull:
        return false;
      default:
        break;
    }
    TypeError(n, s.tag, "int64");
    return false;
  }

  bool Bool(const YAML::Node& n, bool& out) {
    if (!ExpectScalar(n, "bool")) return false;
    Scalar s = Resolve(n);
    if (s.kind == Kind::kBool) {
      out = s.boolean;
      return true;
    }
    // Like the Go decoder, a typed bool also takes the YAML 1.1 words.
    if (s.kind == Kind::kString) {
      static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      // These words are strings to Resolve, so they are accepted in quotes too. A quoted "true" is
      // not in the lists and is reported as "!!str".
      const std::string& text = n.Scalar();
      for (std::string_view w : kTrue) {
        if (text == w) {
          out = true;
          return true;
        }
      }
      for (std::string_view w : kFalse) {
        if (text == w) {
          out = false;
          return true;
        }
      }
    }
    if (s.kind != Kind::kNull) TypeError(n, s.tag, "bool");
    return false;
  }

  bool Float(const YAML::Node& n, double& out) {
    if (!ExpectScalar(n, "float64")) return false;
    Scalar s = Resolve(n);
    switch (s.kind) {
      case Kind::kInt:
        out = static_cast<double>(s.integer);
        return true;
      case Kind::kUint:
        out = static_cast<double>(s.unsigned_integer);
        return true;
      case Kind::kFloat:
        out = s.real;
        return true;
      case Kind::kNull:
        return false;
      default:
        TypeError(n, s.tag, "float64");
        return false;
    }
  }

  bool String(const YAML::Node& n, std::string& out) {
    if (!ExpectScalar(n, "string")) return false;
    Scalar s = Resolve(n);
    if (s.kind == Kind::kNull) return false;
    // Stores the text as written, whatever kind it resolved to: 0042 stays "0042" and true stays
    // "true".
    out = n.Scalar();
    return true;
  }

  // Decodes one section, checking that the node is a mapping before Mapping reads its keys. The
  // type name appears only in error messages.
  void Struct(const YAML::Node& n, std::string_view type,
              std::vector<Field> fields) {
    // An empty document or a section without a value is no error and changes nothing.
    if (n.IsNull() || !n.IsDefined()) return;
    if (n.IsSequence()) {
      TypeError(n, "!!seq", type);
      return;
    }
    if (n.IsScalar()) {
      Scalar s = Resolve(n);
      if (s.kind != Kind::kNull) TypeError(n, s.tag, type);
      return;
    }
    Mapping(n, type, fields, {});
  }

  // Decodes the members of a mapping; `skip` holds the keys of the mapping
  // that merged `n` in, which win over it.
  void Mapping(const YAML::Node& n, std::string_view type,
               const std::vector<Field>& fields,
               const std::set<std::string>& skip) {
    // Belongs to this one mapping. A merged mapping gets a fresh list, so a field set by one
    // merged map and again by the next is not a duplicate.
    std::vector<bool> done(fields.size(), false);
    std::optional<YAML::Node> merge;
    std::set<std::string> own_keys;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // The iterator hands out temporaries: keep copies of the handles.
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (IsMergeKey(key)) {
        // Held back until the loop ends, because the mapping's own keys must all be known first;
        // they win wherever the "<<" stands.
        merge = value;
        continue;
      }
      if (key.IsSequence() || key.IsMap()) {
        TypeError(key, key.IsMap() ? "!!map" : "!!seq", "string");
        continue;
      }
      if (!key.IsScalar()) continue;
      const std::string& name = key.Scalar();
      // Recorded before the skip test and whatever the value is, so that a null or unknown key
      // also hides the same key in a merged map. Hiding covers the whole value: an own "acp"
      // section keeps out all of a merged "acp", not just the members both have.
      own_keys.insert(name);
      if (skip.contains(name)) continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != name) continue;
        // The first value stays and the repeat is reported. Repeats of unknown keys find no field
        // and pass silently.
        if (done[i]) {
          errors_.push_back(fmt::format("line {}: field {} already set in type {}",
                                        Line(key), name, type));
        } else {
          done[i] = true;
          fields[i].decode(value);
        }
        break;
      }
    }
    if (!merge) return;
    // An anchor merged into itself would never end.
    if (++merge_depth_ > kMaxMergeDepth) throw Fatal{"yaml: merge of an anchor into itself"};
    // The set grows on the way down, so a map merged by a merged map is hidden by the keys of both
    // levels above it.
    std::set<std::string> merged_skip = skip;
    merged_skip.insert(own_keys.begin(), own_keys.end());
    if (merge->IsMap()) {
      Mapping(*merge, type, fields, merged_skip);
    } else if (merge->IsSequence() && merge->size() > 0) {
      // Earlier maps win over later ones.
      for (size_t i = merge->size(); i-- > 0;) {
        const YAML::Node element = (*merge)[i];
        if (!element.IsMap()) throw Fatal{kMergeWantsMap};
        Mapping(element, type, fields, merged_skip);
      }
    } else {
      // A null, a scalar or an empty sequence after "<<" ends here.
      throw Fatal{kMergeWantsMap};
    }
    // The counter measures how deep merges are nested, not how many there are, so merges side by
    // side do not add up. A throw skips this line, but the decoder is then given up anyway.
    --merge_depth_;
  }

  static constexpr int kMaxMergeDepth = 100;
  static constexpr const char* kMergeWantsMap =
      "yaml: map merge requires map or sequence of maps as the value";

  ExplicitValues& written_;
  std::vector<std::string> errors_;
  int merge_depth_ = 0;
};

}  // namespace

// Decodes a text into `config` and notes explicitly written values in `written`. A syntax error is
// found before either is touched. After a type error or a Fatal, both may already hold part of the
// text's values, so a failed result must not be taken to mean an unchanged record.
base::Status DecodeLayer(std::string_view text, SystemConfig& config,
                         ExplicitValues& written) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Decoder decoder(written);
    decoder.Config(root, config);
    if (!decoder.errors().empty()) {
      std::string message = "yaml: unmarshal errors:";
      for (const std::string& e : decoder.errors()) {
        message += "\n  ";
        message += e;
      }
      return base::Unexpected(std::move(message));
    }
    return base::Ok();
  } catch (const Fatal& fatal) {
    // Fatal does not derive from std::exception, so it needs its own handler.
    return base::Unexpected(fatal.text);
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception and must be caught before it, or the position
    // would be lost. Its line also counts from 0.
    if (e.mark.is_null()) return base::Unexpected("yaml: " + e.msg);
    return base::Unexpected(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Unexpected(std::string("yaml: ") + e.what());
  }
}

}  // namespace kelvara::config
