/*
 * Holds a JSON value of any shape as a tree: it is built from parsed nodes, queried, and written
 * back through JsonWriter. Conversion, writing and destruction each keep their own stack or work
 * list instead of recursing, so the nesting depth of a value does not use up the call stack.
 * Numbers live either as a double or as their source text, according to the JsonNumberMode used
 * when reading. Text held as a number is checked only when it is written.
 */
#include "base/json_value.h"

#include "base/json.h"

namespace kelvara::base {

namespace {

// The JSON number grammar (Go's isValidNumber).
bool IsValidNumber(std::string_view s) {
  // i moves over the text one part at a time, and the text is valid only if it ends exactly at n.
  // For "01" the zero is taken alone, i stays at 1 and n is 2, so the result is false.
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (n == 0) return false;
  if (s[i] == '-') {
    if (++i == n) return false;
  }
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (digit(i)) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    // At least one digit must follow the point, and likewise the exponent below, so "1." and "1e+"
    // fail.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Sets `slot` to the scalar value of `node`, or to an empty container of
// its kind (true is returned for containers, whose children come later).
bool MakeValue(JsonNodeRef node, JsonValue& slot, JsonNumberMode mode,
               json_detail::DecodeState& s) {
  switch (node.Kind()) {
    case JsonKind::kNull:
      slot = JsonValue();
      return false;
    case JsonKind::kFalse:
      slot = JsonValue(false);
      return false;
    case JsonKind::kTrue:
      slot = JsonValue(true);
      return false;
    case JsonKind::kNumber: {
      if (mode == JsonNumberMode::kText) {
        slot = JsonValue::NumberText(std::string(node.Raw()));
        return false;
      }
      double d;
      // A failed number is recorded in s and its slot becomes null, so the walk goes on to the
      // end; FromNode turns the record into an error.
      if (!json_detail::ParseFloatText(node.Raw(), d)) {
        s.NumberError<double>(node);
        slot = JsonValue();
        return false;
      }
      slot = JsonValue(d);
      return false;
    }
    case JsonKind::kString:
      slot = JsonValue(std::string(node.String()));
      return false;
    case JsonKind::kArray: {
      JsonValue::Array a;
      a.reserve(node.Size());  // element addresses stay put while filling
      slot = JsonValue(std::move(a));
      return true;
    }
    case JsonKind::kObject:
      slot = JsonValue(JsonValue::Object());
      return true;
  }
  return false;
}

// Converts a parsed value without recursion: a stack of the containers
// being filled, in tape order.
void FromNodeInto(JsonNodeRef root, JsonValue& out, JsonNumberMode mode,
                  json_detail::DecodeState& s) {
  // Both iterator pairs are set for either kind of container, but only the pair that fits the
  // node's kind is used.
  struct Frame {
    JsonValue* target;
    JsonNodeRef node;
    JsonNodeRef::ElementIterator ei, ee;
    JsonNodeRef::MemberIterator mi, me;
  };
  std::vector<Frame> stack;
  auto push = [&](JsonValue* target, JsonNodeRef node) {
    auto elems = node.Elements();
    auto members = node.Members();
    stack.push_back(Frame{target, node, elems.begin(), elems.end(), members.begin(), members.end()});
  };
  if (MakeValue(root, out, mode, s)) push(&out, root);
  while (!stack.empty()) {
    // f refers into the stack, so it must not be used after the push at the end of the loop, which
    // can move the frames. That is why the iterators are advanced first. slot points into the tree
    // instead, and stays good because a child is finished and popped before its parent gets
    // another entry.
    Frame& f = stack.back();
    JsonValue* slot;
    JsonNodeRef child = f.node;
    if (f.node.Kind() == JsonKind::kArray) {
      if (f.ei == f.ee) {
        stack.pop_back();
        continue;
      }
      child = *f.ei;
      ++f.ei;
      JsonValue::Array& arr = f.target->AsArray();
      arr.emplace_back();
      slot = &arr.back();
    } else {
      if (f.mi == f.me) {
        stack.pop_back();
        continue;
      }
      JsonNodeRef::Member m = *f.mi;
      ++f.mi;
      child = m.value;
      // A repeated key is reset to null before it is filled, so the last value replaces the
      // earlier one and nothing is merged: {"a":{"x":1},"a":{"y":2}} keeps only y.
      auto [it, inserted] = f.target->AsObject().insert_or_assign(std::string(m.key), JsonValue());
      slot = &it->second;
    }
    if (MakeValue(child, *slot, mode, s)) push(slot, child);
  }
}

}  // namespace

// Takes the text as it is; WriteScalar refuses it later if it is not a number.
JsonValue JsonValue::NumberText(std::string text) {
  JsonValue v;
  v.v_ = Literal{std::move(text)};
  return v;
}

JsonValue::Type JsonValue::GetType() const {
  // The cases follow the order of the alternatives in v_, as do those in WriteScalar. Index 2 is a
  // double and 3 a Literal, and both count as numbers.
  switch (v_.index()) {
    case 0: return Type::kNull;
    case 1: return Type::kBool;
    case 2:
    case 3: return Type::kNumber;
    case 4: return Type::kString;
    case 5: return Type::kArray;
    default: return Type::kObject;
  }
}

double JsonValue::AsDouble() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // The value must be a number: std::get throws for any other type. A literal that cannot be
  // parsed reads as 0.
  const auto& lit = std::get<Literal>(v_);
  double d = 0;
  if (!json_detail::ParseFloatText(lit.text, d)) return 0;
  return d;
}

const std::string* JsonValue::NumberLiteral() const {
  if (const auto* l = std::get_if<Literal>(&v_)) return &l->text;
  return nullptr;
}

// Null means either that the key is missing or that this is not an object. The pointer refers into
// the object.
const JsonValue* JsonValue::Find(std::string_view key) const {
  const auto* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Result<JsonValue> JsonValue::FromNode(JsonNodeRef node, JsonNumberMode mode) {
  json_detail::DecodeState s(false);
  JsonValue v;
  FromNodeInto(node, v, mode, s);
  if (s.Saved()) return Unexpected(*s.Saved());
  return v;
}

Result<JsonValue> JsonValue::Parse(std::string_view text, JsonNumberMode mode) {
  // The document lives only for this call, which is enough because keys, strings and number texts
  // are copied into the tree.
  KV_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  return FromNode(doc.Root(), mode);
}

JsonValue::~JsonValue() {
  auto* arr = std::get_if<Array>(&v_);
  auto* obj = std::get_if<Object>(&v_);
  // This early return ends the recursion: values destroyed further down have had their containers
  // emptied first.
  if ((arr == nullptr || arr->empty()) && (obj == nullptr || obj->empty())) return;
  std::vector<JsonValue> work;
  auto detach = [&work](JsonValue& v) {
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (JsonValue& e : *a) {
        // Nested containers move to the work list and scalars die in clear(). For [[1],[2]] both
        // inner arrays are queued, then emptied one by one, so no destructor has to go deeper.
        if (e.IsArray() || e.IsObject()) work.push_back(std::move(e));
      }
      a->clear();
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (auto& [k, e] : *o) {
        if (e.IsArray() || e.IsObject()) work.push_back(std::move(e));
      }
      o->clear();
    }
  };
  detach(*this);
  while (!work.empty()) {
    JsonValue v = std::move(work.back());
    work.pop_back();
    detach(v);
  }
}

Status JsonValue::WriteScalar(JsonWriter& w) const {
  switch (v_.index()) {
    case 0:
      w.Null();
      return Ok();
    case 1:
      w.Bool(std::get<bool>(v_));
      return Ok();
    case 2:
      return w.Float(std::get<double>(v_));
    case 3: {
      const std::string& t = std::get<Literal>(v_).text;
      // An empty literal is written as 0. Other text must pass the grammar check, because Verbatim
      // writes it unchanged; "01" gives an error that quotes it.
      if (t.empty()) {
        w.Verbatim("0");
        return Ok();
      }
      if (!IsValidNumber(t)) {
        std::string q;
        AppendJsonString(q, t);
        return Unexpected("json: invalid number literal " + q);
      }
      w.Verbatim(t);
      return Ok();
    }
    default:
      // Only strings may get here, since Write handles arrays and objects before it calls
      // WriteScalar.
      w.String(std::get<std::string>(v_));
      return Ok();
  }
}

Status JsonValue::Write(JsonWriter& w) const {
  struct Frame {
    const Array* arr;
    std::size_t index;
    const Object* obj;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and pushes it.
  auto visit = [&](const JsonValue& v) -> Status {
    if (const auto* a = std::get_if<Array>(&v.v_)) {
      w.BeginArray();
      stack.push_back(Frame{a, 0, nullptr, {}});
      return Ok();
    }
    if (const auto* o = std::get_if<Object>(&v.v_)) {
      w.BeginObject();
      stack.push_back(Frame{nullptr, 0, o, o->begin()});
      return Ok();
    }
    return v.WriteScalar(w);
  };
  KV_RETURN_IF_ERROR(visit(*this));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.arr != nullptr) {
      if (f.index == f.arr->size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      // The index moves on before visit, whose push can move the frames and leave f dangling; e
      // refers into the tree and is not affected. The object branch advances its iterator first
      // for the same reason.
      const JsonValue& e = (*f.arr)[f.index++];
      KV_RETURN_IF_ERROR(visit(e));
    } else {
      if (f.it == f.obj->end()) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      const auto& [k, e] = *f.it;
      ++f.it;
      w.Key(k);
      KV_RETURN_IF_ERROR(visit(e));
    }
  }
  return Ok();
}

Result<std::string> JsonValue::Encode() const {
  std::string out;
  JsonWriter w(out);
  // An error can leave half a document in out, which is dropped here; a direct caller of Write
  // keeps what was written so far.
  KV_RETURN_IF_ERROR(Write(w));
  return out;
}

namespace json_detail {

bool ReadJsonValue(JsonNodeRef node, JsonValue& v, DecodeState& s) {
  // Returns true even if a number failed to parse; that error is left in s.
  FromNodeInto(node, v, JsonNumberMode::kFloat64, s);
  return true;
}

}  // namespace json_detail

}  // namespace kelvara::base
