/*
 * Builds one JSON arguments object from command-line words, letting the input schema decide
 * whether a flag's text is quoted as a string or used as JSON. A single pass over the words stores
 * flag and positional values, already encoded, in one map, while a whole-object JSON source is
 * only set aside. After the pass that source is merged in and the command's fixed values go last,
 * so clashes show up wherever the words stood. The schema helpers at the top answer what a
 * property admits, and an empty schema admits everything. The first refusal ends the parse.
 */
#include "cmd/kelvara/command_arguments.h"

#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "cmd/kelvara/command_output.h"

namespace kelvara::cmd {

KV_JSON_DEFINE(PropertySchema);

namespace {

std::optional<std::string> AsString(const base::RawJSON& raw) {
  auto s = base::Decode<std::string>(raw.text);
  if (!s) return std::nullopt;
  return *s;
}

bool Valid(std::string_view text) { return base::JsonDocument::Parse(text).has_value(); }

std::string QuoteJSON(std::string_view text) {
  std::string out;
  base::AppendJsonString(out, text);
  return out;
}

// An absent list and an empty one both count as 0, so "enum": [] restricts nothing.
template <typename T>
std::size_t SizeOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

// Reduces both spellings of "type" to a list: "string" gives {"string"}, and a list of names comes
// back as it is. A missing type or another shape gives an empty list, which callers read as no
// type stated.
std::vector<std::string> PropertySchema::Types() const {
  if (type.empty()) return {};
  if (auto one = AsString(type)) return {*one};
  if (auto list = base::Decode<std::vector<std::string>>(type.text)) return *list;
  return {};
}

// A union test: a match in the type list or in one branch is enough, so type "boolean" with an
// anyOf branch of type "string" accepts both. Names are compared exactly, so "number" does not
// match "integer". A schema with just an enum accepts no type name here, even if its values are
// strings; AcceptsOnlyStrings covers that case.
bool PropertySchema::Accepts(std::string_view type_name) const {
  if (type.empty() && SizeOf(enum_values) == 0 && SizeOf(any_of) == 0 && SizeOf(one_of) == 0) {
    return true;
  }
  for (const std::string& t : Types()) {
    if (t == type_name) return true;
  }
  for (const auto* branches : {&any_of, &one_of}) {
    if (!*branches) continue;
    for (const PropertySchema& branch : **branches) {
      if (branch.Accepts(type_name)) return true;
    }
  }
  return false;
}

// Flag uses this to decide whether the next word belongs to the flag, so a mixed type such as
// ["boolean","null"] must give false.
bool PropertySchema::AcceptsOnlyBooleans() const {
  return Types() == std::vector<std::string>{"boolean"} && SizeOf(any_of) == 0 &&
         SizeOf(one_of) == 0;
}

bool PropertySchema::AcceptsOnlyStrings() const {
  const std::vector<std::string> types = Types();
  if (types == std::vector<std::string>{"string"}) return true;
  // Past this point the enum is known to be present and non-empty, which the dereference in the
  // loop relies on. One non-string value, as in ["a",1], makes the answer false.
  if (!types.empty() || SizeOf(any_of) != 0 || SizeOf(one_of) != 0 || SizeOf(enum_values) == 0) {
    return false;
  }
  for (const base::RawJSON& value : *enum_values) {
    if (!AsString(value)) return false;
  }
  return true;
}

// The first of enum, branches and type that has content supplies the whole text, so an enum hides
// the type beside it. The enum ["a",1] reads "a or 1", because non-string values keep their JSON
// text.
std::string PropertySchema::Kind() const {
  std::vector<std::string> parts;
  if (SizeOf(enum_values) != 0) {
    for (const base::RawJSON& value : *enum_values) parts.push_back(AsString(value).value_or(value.text));
    return JoinWords(parts, " or ");
  }
  if (SizeOf(any_of) != 0 || SizeOf(one_of) != 0) {
    for (const auto* branches : {&any_of, &one_of}) {
      if (!*branches) continue;
      for (const PropertySchema& branch : **branches) parts.push_back(branch.Kind());
    }
    return JoinWords(parts, " or ");
  }
  const std::vector<std::string> types = Types();
  if (types.empty()) return "any JSON value";
  for (const std::string& t : types) {
    // The names come from a map and so are sorted: an object with b and a reads "object {a, b}, as
    // JSON".
    if (t == "object" && properties && !properties->empty()) {
      std::vector<std::string> names;
      for (const auto& [name, _] : *properties) names.push_back(name);
      parts.push_back("object {" + JoinWords(names, ", ") + "}");
    } else {
      parts.push_back(t);
    }
  }
  std::string kind = JoinWords(parts, " or ");
  if (kind.find("object") != std::string::npos || kind.find("array") != std::string::npos) {
    kind += ", as JSON";
  }
  return kind;
}

SchemaProperties TopProperties(const base::RawJSON& input_schema) {
  struct Root {
    std::optional<SchemaProperties> properties;
    static constexpr auto JsonFields() {
      return base::JsonRecord("main.inputSchema", base::JsonField("properties", &Root::properties));
    }
  };
  auto root = base::Decode<Root>(input_schema.text);
  // Decoding is all or nothing: one property that is no schema object, as in {"a":true}, leaves
  // the whole map empty.
  if (!root || !root->properties) return {};
  return std::move(*root->properties);
}

// Splits at the first dot only, so "a.b.c" looks for the key "b.c" inside a. A failed lookup gives
// an empty schema, not an error, and FlagValue then takes any JSON value or plain text.
PropertySchema PropertyAt(const SchemaProperties& properties, std::string_view path) {
  const std::size_t dot = path.find('.');
  // Without a dot the position is npos, and substr(0, npos) is the whole path.
  auto parent = properties.find(std::string(path.substr(0, dot)));
  if (parent == properties.end()) return {};
  if (dot == std::string_view::npos) return parent->second;
  if (!parent->second.properties) return {};
  auto child = parent->second.properties->find(std::string(path.substr(dot + 1)));
  if (child == parent->second.properties->end()) return {};
  // Nested properties are kept as raw JSON and decoded on demand, so a malformed one affects just
  // its own lookup.
  return base::Decode<PropertySchema>(child->second.text).value_or(PropertySchema{});
}

// The order of the tests settles ambiguous text. For a string property 5 becomes "5"; for
// ["number","string"] 5 stays a number while abc becomes "abc"; for a number abc is refused. Valid
// JSON passes with its own type, which is not compared with the schema here.
base::Result<std::string> FlagValue(std::string_view flag, std::string_view value, bool has_value,
                                    const PropertySchema& schema) {
  if (has_value) {
    if (schema.AcceptsOnlyStrings()) return QuoteJSON(value);
    if (Valid(value)) return std::string(value);
    if (schema.Accepts("string")) return QuoteJSON(value);
    // The doubled braces are fmt's escape for literal ones.
    return base::Unexpected(MakeCommandRefusal(fmt::format(
        "--{} takes a JSON value, for example --{} '{{\"key\":\"value\"}}'.", flag, flag)));
  }
  // A bare flag means true wherever a boolean is admitted, which includes an empty schema.
  if (schema.Accepts("boolean")) return std::string("true");
  return base::Unexpected(MakeCommandRefusal(fmt::format("--{} needs a value.", flag)));
}

namespace {

using Arguments = std::map<std::string, base::RawJSON>;

base::Error GivenTwice(std::string_view path) {
  return MakeCommandRefusal(fmt::format("The argument {} is given twice.", path));
}

// Holds the state of one Parse call, which does not reset it, so each parse needs a new object.
// The command and the reader are borrowed and must outlive the parser.
class ArgumentParser {
 public:
  ArgumentParser(const ChatCommand& command, Reader* in)
      : command_(command), in_(in), properties_(TopProperties(command.input_schema)) {
    if (command.flags) {
      // Visited in name order, so the first flag of a property names it.
      for (const auto& [flag, path] : *command.flags) reverse_flags_.emplace(path, flag);
    }
  }

  base::Result<std::string> Parse(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word == "-") {
        KV_RETURN_IF_ERROR(TakeSource("-"));
      } else if (word == "--json") {
        if (i + 1 >= words.size()) {
          return base::Unexpected(
              MakeCommandRefusal("--json needs a JSON object, or - to read it from stdin."));
        }
        // The word after --json is taken whatever it looks like, even if it starts with "--".
        KV_RETURN_IF_ERROR(TakeSource(words[++i]));
      } else if (word.starts_with("--json=")) {
        KV_RETURN_IF_ERROR(TakeSource(std::string_view(word).substr(7)));
      } else if (word.size() > 2 && word.starts_with("--")) {
        KV_RETURN_IF_ERROR(Flag(words, i));
      } else {
        KV_RETURN_IF_ERROR(Positional(word));
      }
    }
    // Merging waits for the last word so that a name given both ways is refused in either order.
    // Fixed values follow because they are compared with what the merge brought in.
    KV_RETURN_IF_ERROR(MergeSource());
    KV_RETURN_IF_ERROR(ApplyFixed());
    return base::Encode(args_);
  }

 private:
  // The check for an earlier source comes before any read, so a second source is refused without
  // touching stdin. A null reader yields empty text, which MergeSource then has to decode.
  base::Status TakeSource(std::string_view source) {
    if (source_) {
      return base::Unexpected(
          MakeCommandRefusal("Give a command's arguments as one JSON object, once."));
    }
    if (source != "-") {
      source_ = std::string(source);
      return base::Ok();
    }
    std::string data;
    char buf[64 << 10];
    while (in_ != nullptr) {
      auto n = in_->Read(buf);
      // The size is tested before appending: exactly kMaxStdinArguments bytes pass and one more is
      // refused. A failed read is caught first, so *n is not evaluated for it.
      if (!n || data.size() + *n > kMaxStdinArguments) {
        return base::Unexpected(MakeCommandRefusal("The arguments on stdin could not be read."));
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    source_ = std::move(data);
    return base::Ok();
  }

  // Takes i by reference and advances it when the next word is used as the value, so that Parse
  // skips that word.
  base::Status Flag(const std::vector<std::string>& words, std::size_t& i) {
    const std::string_view text = std::string_view(words[i]).substr(2);
    // The first "=" splits, so --a=b=c has the value b=c. With --text= the value is present but
    // empty, unlike a bare --text.
    const std::size_t eq = text.find('=');
    const std::string name(text.substr(0, eq));
    bool has_value = eq != std::string_view::npos;
    std::string value = has_value ? std::string(text.substr(eq + 1)) : std::string();

    std::string path;
    const std::string* mapped = nullptr;
    if (command_.flags) {
      if (auto it = command_.flags->find(name); it != command_.flags->end()) mapped = &it->second;
    }
    // The flag table comes first. A property that has a differently named flag is refused with a
    // pointer to that flag, a fixed one is refused as set by the command, and only then may a
    // schema property be used under its own name.
    if (mapped != nullptr) {
      path = *mapped;
    } else if (auto rev = reverse_flags_.find(name); rev != reverse_flags_.end()) {
      return base::Unexpected(MakeCommandRefusal(
          fmt::format("{} takes {} as --{}.", command_.Usage(), name, rev->second)));
    } else if (command_.fixed && command_.fixed->contains(name)) {
      return base::Unexpected(
          MakeCommandRefusal(fmt::format("{} sets {} itself.", command_.Usage(), name)));
    } else if (!properties_.contains(name)) {
      return base::Unexpected(MakeCommandRefusal(
          fmt::format("{} has no argument {}. Run `{} --help` for its arguments.",
                      command_.Usage(), name, command_.Usage())));
    } else {
      path = name;
    }
    const PropertySchema schema = PropertyAt(properties_, path);
    // A following word that starts with "--" is left to be parsed by itself, but -5 can be a
    // value. A boolean-only flag takes just true or false, so in "--urgent yes" the word yes
    // becomes a positional.
    if (!has_value && i + 1 < words.size() && !words[i + 1].starts_with("--")) {
      const std::string& next = words[i + 1];
      if (!schema.AcceptsOnlyBooleans() || next == "true" || next == "false") {
        value = next;
        has_value = true;
        ++i;
      }
    }
    KV_ASSIGN_OR_RETURN(std::string encoded, FlagValue(name, value, has_value, schema));
    return Set(path, std::move(encoded));
  }

  // Positional words become JSON strings without a look at the schema. A flag does not use up a
  // slot: after "--text a", the word b still goes to text if that is the first positional, and Set
  // refuses it as given twice.
  base::Status Positional(const std::string& word) {
    const auto& positional = command_.Positional();
    if (next_positional_ >= positional.size()) {
      return base::Unexpected(MakeCommandRefusal(
          fmt::format("Run it as {}: {} is one word too many. Quote a value that has spaces.",
                      command_.Usage(), base::Quote(word))));
    }
    return Set(positional[next_positional_++], QuoteJSON(word));
  }

  // Duplicates are judged by full path, so meta.a and meta.b can both be set. For a dotted path
  // the parent is decoded, extended and encoded again: {"a":"x"} plus meta.b = 2 gives
  // {"a":"x","b":2}.
  base::Status Set(const std::string& path, std::string value) {
    if (!given_.insert(path).second) return base::Unexpected(GivenTwice(path));
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos) {
      args_[path] = base::RawJSON(std::move(value));
      return base::Ok();
    }
    const std::string parent = path.substr(0, dot);
    Arguments object;
    if (auto it = args_.find(parent); it != args_.end()) {
      auto decoded = base::Decode<std::optional<Arguments>>(it->second.text);
      if (!decoded) {
        return base::Unexpected(
            MakeCommandRefusal(fmt::format("The argument {} is not an object.", parent)));
      }
      // A parent that is JSON null counts as absent, and the child starts a new object.
      if (*decoded) object = std::move(**decoded);
    }
    object[path.substr(dot + 1)] = base::RawJSON(std::move(value));
    KV_ASSIGN_OR_RETURN(std::string encoded, base::Encode(object));
    args_[parent] = base::RawJSON(std::move(encoded));
    return base::Ok();
  }

  // Names are compared at the top level and objects are not combined, so {"meta":{}} clashes with
  // an earlier --meta-a.
  base::Status MergeSource() {
    if (!source_) return base::Ok();
    auto decoded = base::Decode<std::optional<Arguments>>(*source_);
    if (!decoded || !*decoded) {
      const std::string why = decoded ? "it is null" : decoded.error().Text();
      return base::Unexpected(MakeCommandRefusal(
          "A command's arguments are one JSON object, for example '{\"text\":\"Review the billing "
          "tables\"}'; these are not (" +
          why + "). Inside a JSON string a new line is written \\n."));
    }
    for (auto& [name, value] : **decoded) {
      if (args_.contains(name)) return base::Unexpected(GivenTwice(name));
      args_[name] = std::move(value);
    }
    return base::Ok();
  }

  // A caller may repeat a fixed value but not change it. Parsed values are compared, not text, so
  // spacing makes no difference; a side that does not parse counts as different.
  base::Status ApplyFixed() {
    if (!command_.fixed) return base::Ok();
    for (const auto& [name, value] : *command_.fixed) {
      if (auto it = args_.find(name); it != args_.end()) {
        auto given = base::JsonValue::Parse(it->second.text);
        auto fixed = base::JsonValue::Parse(value.text);
        if (!given || !fixed || !(*given == *fixed)) {
          return base::Unexpected(
              MakeCommandRefusal(fmt::format("{} sets {} itself.", command_.Usage(), name)));
        }
      }
      args_[name] = value;
    }
    return base::Ok();
  }

  const ChatCommand& command_;
  Reader* in_;
  SchemaProperties properties_;
  std::map<std::string, std::string> reverse_flags_;  // property path -> flag
  Arguments args_;
  // Full dotted paths set by words, while args_ is keyed by top-level name.
  std::set<std::string> given_;
  std::size_t next_positional_ = 0;
  // Being set marks a source as given, even when its text is empty.
  std::optional<std::string> source_;
};

}  // namespace

base::Result<std::string> CommandArguments(const std::vector<std::string>& words, Reader* stdin_reader,
                                           const ChatCommand& command) {
  return ArgumentParser(command, stdin_reader).Parse(words);
}

}  // namespace kelvara::cmd
