/*
 * Turns a command's JSON input schema into short help text. Help writes the heading, the rules
 * that name the tool and the arguments into the one string that SchemaHelp holds, then adds the
 * examples. Node and Branches call each other down the schema and share a line budget and a flag
 * for anything left out. Positional arguments and flags come first, so they get their lines before
 * the budget runs out.
 */
#include "cmd/kelvara/command_help.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/json_value.h"
#include "base/unicode.h"
#include "cmd/kelvara/command_arguments.h"
#include "device/enrollment.h"

namespace kelvara::cmd {
namespace {

using Object = base::JsonValue::Object;

constexpr int kArgumentLines = 140;
// The deepest level still printed, counted from 0, so a child at depth 7 is dropped. This also
// ends the walk of a schema that refers to itself.
constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxTextChars = 1600;
constexpr std::size_t kMaxLabelChars = 100;
constexpr std::size_t kMaxValueChars = 220;
constexpr std::size_t kMaxExamples = 8;
constexpr std::size_t kMaxExampleBytes = 8000;
constexpr std::size_t kMaxExamplesBytes = 10000;
constexpr std::size_t kMaxInlineExampleBytes = 240;

// Gives null for a missing value too, so the result of Member can be passed straight in. The
// pointer is into `v` and lives no longer than it.
const Object* ObjectOf(const base::JsonValue* v) {
  return v != nullptr && v->IsObject() ? &v->AsObject() : nullptr;
}

const base::JsonValue* Member(const Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

bool InRequired(const Object& holder, std::string_view name) {
  const base::JsonValue* required = Member(holder, "required");
  if (required == nullptr || !required->IsArray()) return false;
  return std::any_of(required->AsArray().begin(), required->AsArray().end(),
                     [&](const base::JsonValue& v) { return v.IsString() && v.AsString() == name; });
}

std::string EncodeValue(const base::JsonValue& v) { return v.Encode().value_or("null"); }

// Every run of white space as one space, none at either end.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (base::IsSpace(r.rune)) {
      // A run is only noted here and written before the next other character, which drops it at
      // the end; while `out` is empty it is not noted, which drops it at the start.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

std::string ClippedBlock(std::string_view text) { return Clip(text, kMaxTextChars); }

// Goes through JSON text because base::Decode reads text. A schema that fails on the way becomes
// an empty PropertySchema, so it still gets a line.
PropertySchema AsPropertySchema(const Object& schema) {
  auto text = base::JsonValue(schema).Encode();
  if (!text) return {};
  return base::Decode<PropertySchema>(*text).value_or(PropertySchema{});
}

class SchemaHelp {
 public:
  explicit SchemaHelp(Object root) : root_(std::move(root)) {}

  const Object& Root() const { return root_; }
  std::string& Text() { return text_; }
  bool CutShort() const { return cut_short_; }

  // Follows one $ref, to the root or to an object below it; a $ref of the target itself is not
  // followed in turn. A reference that is not local, or whose path meets anything but an object,
  // leaves the schema as it was.
  Object Resolve(const Object& schema) const {
    const base::JsonValue* ref = Member(schema, "$ref");
    if (ref == nullptr || !ref->IsString()) return schema;
    const std::string& target_ref = ref->AsString();
    const Object* target = nullptr;
    if (target_ref == "#") {
      target = &root_;
    } else if (target_ref.starts_with("#/")) {
      target = &root_;
      std::string_view rest = std::string_view(target_ref).substr(2);
      for (;;) {
        const std::size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        // The order matters: "~01" has to end as "~1", and replacing "~0" first would turn it into
        // "/".
        for (std::size_t at; (at = part.find("~1")) != std::string::npos;) part.replace(at, 2, "/");
        for (std::size_t at; (at = part.find("~0")) != std::string::npos;) part.replace(at, 2, "~");
        target = ObjectOf(Member(*target, part));
        if (target == nullptr) return schema;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    } else {
      return schema;
    }
    // Keys beside the $ref win over the target's, so a property can give a shared definition its
    // own description.
    Object merged = *target;
    for (const auto& [key, value] : schema) {
      if (key != "$ref") merged.insert_or_assign(key, value);
    }
    return merged;
  }

  // Writes one line for the schema, then its children one level deeper. A null `schema_in` counts
  // as an empty schema, so the name is still listed.
  void Node(const std::string& label, const Object* schema_in, bool required, int depth) {
    // Past either limit nothing is written, and the flag makes Help point to --schema once,
    // however many nodes were dropped.
    if (depth > kMaxDepth || budget_ <= 0) {
      cut_short_ = true;
      return;
    }
    --budget_;
    const Object schema = Resolve(schema_in != nullptr ? *schema_in : Object{});
    const PropertySchema typed = AsPropertySchema(schema);
    std::string value = typed.Kind();
    // Each step may replace the one before: an enum replaces the kind, a type list with "object"
    // replaces the enum, and a const replaces them all. After that, text is only appended.
    if (const base::JsonValue* e = Member(schema, "enum"); e != nullptr && e->IsArray() &&
                                                           !e->AsArray().empty()) {
      std::vector<std::string> texts;
      for (const base::JsonValue& v : e->AsArray()) texts.push_back(EncodeValue(v));
      value = JoinWords(texts, " or ");
    }
    if (const std::vector<std::string> types = typed.Types();
        std::find(types.begin(), types.end(), "object") != types.end()) {
      value = JoinWords(types, " or ") + ", as JSON";
    }
    if (const base::JsonValue* c = Member(schema, "const")) value = EncodeValue(*c);
    if (required) value += ", required";
    const base::JsonValue* min_items = Member(schema, "minItems");
    const base::JsonValue* max_items = Member(schema, "maxItems");
    if (min_items != nullptr && max_items != nullptr) {
      value += ", items " + EncodeValue(*min_items) + ".." + EncodeValue(*max_items);
    }
    for (const char* keyword :
         {"minLength", "maxLength", "minItems", "maxItems", "minimum", "maximum",
          "exclusiveMinimum", "exclusiveMaximum", "pattern", "format", "default", "uniqueItems",
          "minProperties", "maxProperties"}) {
      if (const base::JsonValue* v = Member(schema, keyword)) {
        value += std::string(", ") + keyword + "=" + EncodeValue(*v);
      }
    }
    if (const base::JsonValue* d = Member(schema, "description"); d != nullptr && d->IsString()) {
      value += ": " + CollapseSpace(d->AsString());
    }
    text_ += std::string(2 * static_cast<std::size_t>(depth + 1), ' ') +
             Clip(label, kMaxLabelChars) + ": " + Clip(value, kMaxValueChars) + "\n";

    // `props` and `child` point into the local `schema`, which outlives the calls below.
    if (const Object* props = ObjectOf(Member(schema, "properties"))) {
      for (const auto& [name, child] : *props) {
        Node(name, ObjectOf(&child), InRequired(schema, name), depth + 1);
      }
    }
    if (const Object* items = ObjectOf(Member(schema, "items"))) Node("[]", items, false, depth + 1);
    if (const Object* extra = ObjectOf(Member(schema, "additionalProperties"))) {
      Node("[key]", extra, false, depth + 1);
    }
    Branches(schema, depth + 1);
  }

  // Help calls this at depth 0 for the root, which has no line of its own; Node calls it one level
  // below its line. A list element that is not an object still takes a number and a line.
  void Branches(const Object& schema, int depth) {
    for (const char* keyword : {"oneOf", "anyOf", "allOf"}) {
      const base::JsonValue* list = Member(schema, keyword);
      if (list == nullptr || !list->IsArray()) continue;
      int n = 0;
      for (const base::JsonValue& element : list->AsArray()) {
        Node(std::string(keyword) + " " + std::to_string(++n), ObjectOf(&element), false, depth);
      }
    }
    for (const char* keyword : {"if", "then", "else", "not"}) {
      if (const Object* o = ObjectOf(Member(schema, keyword))) Node(keyword, o, false, depth);
    }
  }

 private:
  Object root_;
  std::string text_;
  int budget_ = kArgumentLines;
  bool cut_short_ = false;
};

std::optional<base::JsonValue> Decoded(const base::RawJSON& raw) {
  auto v = base::JsonValue::Parse(raw.text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an apostrophe added in
    // double quotes and a new quote opened: it's becomes 'it'"'"'s'.
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string HelpExamples(const Object& root, const ChatCommand& command) {
  const base::JsonValue* examples = Member(root, "examples");
  if (examples == nullptr || !examples->IsArray()) return "";
  std::vector<std::pair<std::string, std::optional<base::JsonValue>>> fixed;
  if (command.fixed) {
    for (const auto& [name, raw] : *command.fixed) fixed.emplace_back(name, Decoded(raw));
  }
  std::string out;
  std::size_t written = 0;
  for (const base::JsonValue& example : examples->AsArray()) {
    if (!example.IsObject()) continue;
    // The example must hold each fixed member with an equal value. A fixed value that did not
    // parse matches nothing, so then no example is shown.
    const bool qualifies = std::all_of(fixed.begin(), fixed.end(), [&](const auto& entry) {
      const base::JsonValue* member = Member(example.AsObject(), entry.first);
      return member != nullptr && entry.second && *member == *entry.second;
    });
    if (!qualifies) continue;
    auto encoded = example.Encode();
    if (!encoded) continue;
    // An example that does not fit is passed over without ending the list: after one of 9000
    // bytes, a small one is still shown.
    if (written == kMaxExamples || encoded->size() > kMaxExampleBytes ||
        out.size() + encoded->size() > kMaxExamplesBytes) {
      continue;
    }
    out += written == 0 ? "\nExamples:\n" : "\n";
    ++written;
    out += "kelvara " + JoinWords(command.Path()) + " --json ";
    // The encoding writes a line feed as a backslash and an n, which is what the search looks for.
    // Such an example, or one above 240 bytes, goes to standard input as an indented block; the
    // quotes round the delimiter keep the shell from expanding anything in it.
    if (encoded->find("\\n") == std::string::npos && encoded->size() <= kMaxInlineExampleBytes) {
      out += ShellQuoted(*encoded) + "\n";
    } else {
      out += "- <<'KELVARA_JSON'\n" + device::IndentJSON(*encoded, "  ") + "\nKELVARA_JSON\n";
    }
  }
  return out;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool NamesWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // A hit inside a longer word does not settle it: in "doc_edits doc_edit" the one at 0 is refused
  // for the s after it, and the one at 10 counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !WordChar(text[at - 1])) && (end == text.size() || !WordChar(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string RulesNaming(std::string_view instructions, std::string_view tool) {
  std::string_view rest = base::TrimSpace(instructions);
  std::vector<std::string> kept;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(". ");
    // The stop stays with its sentence and the space is dropped: for "Ab. Cd" `cut` is 2, the
    // piece takes 3 characters and `rest` moves on by 4.
    const std::size_t len = cut == std::string_view::npos ? rest.size() : cut + 1;
    const std::string_view piece = base::TrimSpace(rest.substr(0, len));
    if (NamesWord(piece, tool)) kept.emplace_back(piece);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 2);
  }
  return JoinWords(kept);
}

// A schema that does not parse to an object leaves the root empty, and the help then says that
// there are no arguments. `out` is the same string that Node appends to, so the order of the calls
// is the order of the text.
std::string Help(std::string_view instructions, const ChatCommand& command) {
  Object root;
  if (auto parsed = base::JsonValue::Parse(command.input_schema.text); parsed && parsed->IsObject()) {
    root = std::move(parsed->AsObject());
  }
  SchemaHelp help(std::move(root));
  std::string& out = help.Text();
  out += command.Usage() + "\n\n" + ClippedBlock(base::TrimSpace(command.description)) + "\n\n";
  if (const std::string rules = RulesNaming(instructions, command.tool); !rules.empty()) {
    out += "Rules: " + ClippedBlock(rules) + "\n\n";
  }
  out += "Arguments (required applies inside the containing object):\n";

  const Object* props = ObjectOf(Member(help.Root(), "properties"));
  // Holds whole flag paths, so a flag for body.text does not hide the property body, while a flag
  // for a top-level property takes the place of that property's line.
  std::set<std::string> shown;
  for (const std::string& name : command.Positional()) {
    help.Node("<" + name + ">", props != nullptr ? ObjectOf(Member(*props, name)) : nullptr,
              InRequired(help.Root(), name), 0);
    shown.insert(name);
  }
  if (command.flags) {
    for (const auto& [flag, path] : *command.flags) {
      const Object* holder = &help.Root();
      const Object* schema = nullptr;
      std::string last;
      std::string_view rest = path;
      // Goes down one property for each part of the path. For body.text the first round makes body
      // the holder and the second finds text and stops. If an earlier part has no schema, a dot is
      // left in `rest`, and the flag is listed with an empty schema and without "required".
      for (;;) {
        const std::size_t dot = rest.find('.');
        last = std::string(rest.substr(0, dot));
        const Object* holder_props = holder != nullptr ? ObjectOf(Member(*holder, "properties")) : nullptr;
        schema = holder_props != nullptr ? ObjectOf(Member(*holder_props, last)) : nullptr;
        if (dot == std::string_view::npos || schema == nullptr) break;
        holder = schema;
        rest.remove_prefix(dot + 1);
      }
      const bool complete = rest.find('.') == std::string_view::npos;
      // Asks the object that directly holds the member: text counts as required if body lists it,
      // even when body itself is optional.
      const bool required = complete && holder != nullptr && InRequired(*holder, last);
      help.Node("--" + flag + " (" + path + ")", complete ? schema : nullptr, required, 0);
      shown.insert(path);
    }
  }
  if (props != nullptr) {
    for (const auto& [name, child] : *props) {
      if (shown.contains(name) || (command.fixed && command.fixed->contains(name))) continue;
      help.Node("--" + name, ObjectOf(&child), InRequired(help.Root(), name), 0);
    }
  }
  help.Branches(help.Root(), 0);
  if (props == nullptr || props->empty()) out += "  It takes no arguments.\n";
  if (help.CutShort()) out += "  \u2026 More detail is available with --schema.\n";
  out += "\nGive all arguments as one JSON object: --json '<json>', or --json - from stdin.\n";
  out += "Full input/output schemas and all examples: kelvara " + JoinWords(command.Path()) +
         " --schema\n";
  out += HelpExamples(help.Root(), command);
  return out;
}

}  // namespace kelvara::cmd
