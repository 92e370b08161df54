/*
 * Defines named flags and parses argument lists into them, storing converted text through the
 * pointer held by each value object. The built-in definition methods go through Adopt, which keeps
 * ownership, while Var hands the caller's object straight to Define; both paths fill formal_.
 * Parse copies its arguments into args_ and calls ParseOne until the flags end or one fails, then
 * drops the consumed words and applies the error policy. Parse and Set both record successfully
 * set flags in actual_, whose pointers refer to entries of formal_. A flag has to be defined
 * before the parse that mentions it.
 */
#include "base/flag.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/quote.h"
#include "base/strconv.h"

namespace kelvara::base {
namespace {

// The errors Go's flag package reports for a value that does not parse.
const Error& ErrParse() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const Error* e = new Error("parse error");
  return *e;
}

const Error& ErrValueRange() {
  static const Error* e = new Error("value out of range");
  return *e;
}

// Go's numError: a strconv failure becomes "parse error" or "value out of
// range".
Error NumError(const Error& err) {
  // An error of neither kind is passed on unchanged, so its own text reaches the user.
  if (Is(err, ErrRange())) return ErrValueRange();
  if (Is(err, ErrSyntax())) return ErrParse();
  return err;
}

// Each kind points at its variable: the caller's, or `own_` for the
// pointer-returning definitions.
class BoolValue : public FlagValue {
 public:
  // Writing the default here means that merely defining a flag overwrites the caller's variable.
  // With a null p the pointer refers into this very object, so a copy would still point at the
  // original's own_.
  BoolValue(bool* p, bool v) : p_(p != nullptr ? p : &own_) { *p_ = v; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    auto v = ParseBool(text);
    *p_ = v.value_or(false);  // Go stores false on failure too.
    // The variable has been overwritten by now, so a failed Set does not preserve the earlier
    // value.
    if (!v) return Unexpected(ErrParse());
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }
  bool* ptr() const { return p_; }

 private:
  bool own_ = false;
  bool* p_;
};

class StringValue : public FlagValue {
 public:
  StringValue(std::string* p, std::string v) : p_(p != nullptr ? p : &own_) {
    *p_ = std::move(v);
  }
  std::string String() const override { return *p_; }
  // Any text is accepted, including the empty one from "-s=". The view is copied because the
  // variable must outlive the argument it came from.
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() const { return p_; }

 private:
  std::string own_;
  std::string* p_;
};

// int64_t or uint64_t, read with base 0 as Go's int and uint flags are.
template <typename T>
class IntegerValue : public FlagValue {
 public:
  IntegerValue(T* p, T v) : p_(p != nullptr ? p : &own_) { *p_ = v; }
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override {
    Result<T> v = Parse(text);
    if (v) {
      *p_ = *v;
      return Ok();
    }
    // Go keeps what the parser returned: 0, or the bound on overflow.
    *p_ = 0;
    // The sign in the text picks the bound: for int, "-99999999999999999999" stores the minimum
    // and "9223372036854775808" the maximum. Unsigned values get their maximum, and a syntax error
    // leaves the 0 stored above.
    if (Is(v.error(), ErrRange())) {
      *p_ = std::is_signed_v<T> && text.starts_with('-')
                ? std::numeric_limits<T>::min()
                : std::numeric_limits<T>::max();
    }
    return Unexpected(NumError(v.error()));
  }
  std::string TypeName() const override {
    return std::is_signed_v<T> ? "int" : "uint";
  }
  // Must match what String() gives for zero, because PrintDefaults compares the two as text to
  // decide whether to show a default.
  std::string ZeroString() const override { return "0"; }
  T* ptr() const { return p_; }

 private:
  static Result<T> Parse(std::string_view text) {
    // Chosen at compile time, so each instantiation contains just the parser for its own
    // signedness.
    if constexpr (std::is_signed_v<T>) {
      return ParseInt(text, 0, 64);
    } else {
      return ParseUint(text, 0, 64);
    }
  }

  T own_ = 0;
  T* p_;
};
using IntValue = IntegerValue<int64_t>;
using UintValue = IntegerValue<uint64_t>;

class DurationValue : public FlagValue {
 public:
  DurationValue(Duration* p, Duration v) : p_(p != nullptr ? p : &own_) {
    *p_ = v;
  }
  std::string String() const override { return p_->String(); }
  Status Set(std::string_view text) override {
    auto v = ParseDuration(text);
    *p_ = v.value_or(Duration());
    // Unlike the integer kinds, every failure is reported as a parse error, and the variable is
    // left at a zero duration.
    if (!v) return Unexpected(ErrParse());
    return Ok();
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
  Duration* ptr() const { return p_; }

 private:
  Duration own_;
  Duration* p_;
};

// Keeps no variable: each Set goes straight to the callback, whose status becomes the result.
// String() is empty and equals the inherited ZeroString(), so no default is printed. The callback
// must not be an empty std::function, since calling one throws.
class FuncValue : public FlagValue {
 public:
  FuncValue(std::function<Status(std::string_view)> fn, bool is_bool)
      : fn_(std::move(fn)), is_bool_(is_bool) {}
  std::string String() const override { return ""; }
  Status Set(std::string_view text) override { return fn_(text); }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  std::function<Status(std::string_view)> fn_;
  bool is_bool_;
};

// Scans left to right and resumes after each match in the input, so inserted text is not searched
// again and `to` may contain `from`. With "\n" replaced by "\n    \t", "a\nb" becomes "a\n
// \tb". `from` must not be empty, or the search would stay at the same position forever.
std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out += s.substr(start, pos - start);
    out += to;
  }
  out += s.substr(start);
  return out;
}

}  // namespace

// Parse compares against this one shared instance to give a help request its own exit status.
const Error& ErrHelp() {
  static const Error* e = new Error("flag: help requested");
  return *e;
}

// Uses the first pair of back quotes: "set relative `path` for local imports" yields "path" and
// "set relative path for local imports". A lone back quote is left in the text and the type name
// is used. An empty pair yields an empty name, so no word is shown after the flag.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      // Built before the return, because name is moved from there.
      std::string unquoted = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(unquoted)};
    }
  }
  return {flag.value->TypeName(), usage};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr) {}

void FlagSet::Define(FlagValue* value, std::string name, std::string usage) {
  // ParseOne strips leading dashes and cuts the name at '=', so names containing them in these
  // places could not be matched on a command line.
  if (name.starts_with('-')) {
    Panic("flag " + Quote(name) + " begins with -");
  }
  if (name.find('=') != std::string::npos) {
    Panic("flag " + Quote(name) + " contains =");
  }
  if (formal_.contains(name)) {
    Panic(name_.empty() ? "flag redefined: " + name
                        : name_ + " flag redefined: " + name);
  }
  // Taken at definition time, so usage keeps showing the original default after the flag is set.
  // For a custom value this is whatever it holds at this moment.
  std::string def_value = value->String();
  // A separate copy for the key, since name is moved into the Flag within the same call and
  // argument evaluation order is unspecified.
  std::string key = name;
  formal_.emplace(std::move(key),
                  Flag{.name = std::move(name),
                       .usage = std::move(usage),
                       .value = value,
                       .def_value = std::move(def_value)});
}

void FlagSet::Panic(const std::string& message) {
  Output() << message << '\n';
  // Repeats the message on std::cerr when output goes elsewhere, so even a silenced set says why
  // the process aborts.
  if (output_ != &std::cerr) std::cerr << message << '\n';
  std::abort();
}

// The raw pointer is taken before ownership moves. Growing owned_values_ moves the unique_ptrs but
// not the objects, so pointers held by flags and callers stay valid.
FlagValue* FlagSet::Adopt(std::unique_ptr<FlagValue> value, std::string name,
                          std::string usage) {
  FlagValue* raw = value.get();
  Define(raw, std::move(name), std::move(usage));
  owned_values_.push_back(std::move(value));
  return raw;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  // The null pointer selects the value's internal variable. The downcast is sound because Adopt
  // returns the same object it was given; the other pointer-returning definitions work the same
  // way.
  return static_cast<BoolValue*>(
             Adopt(std::make_unique<BoolValue>(nullptr, value),
                   std::move(name), std::move(usage)))
      ->ptr();
}

void FlagSet::BoolVar(bool* p, std::string name, bool value,
                      std::string usage) {
  Adopt(std::make_unique<BoolValue>(p, value), std::move(name),
        std::move(usage));
}

std::string* FlagSet::String(std::string name, std::string value,
                             std::string usage) {
  return static_cast<StringValue*>(
             Adopt(std::make_unique<StringValue>(nullptr, std::move(value)),
                   std::move(name), std::move(usage)))
      ->ptr();
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value,
                        std::string usage) {
  Adopt(std::make_unique<StringValue>(p, std::move(value)), std::move(name),
        std::move(usage));
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  return static_cast<IntValue*>(
             Adopt(std::make_unique<IntValue>(nullptr, value),
                   std::move(name), std::move(usage)))
      ->ptr();
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value,
                     std::string usage) {
  Adopt(std::make_unique<IntValue>(p, value), std::move(name),
        std::move(usage));
}

uint64_t* FlagSet::Uint(std::string name, uint64_t value, std::string usage) {
  return static_cast<UintValue*>(
             Adopt(std::make_unique<UintValue>(nullptr, value),
                   std::move(name), std::move(usage)))
      ->ptr();
}

void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t value,
                      std::string usage) {
  Adopt(std::make_unique<UintValue>(p, value), std::move(name),
        std::move(usage));
}

Duration* FlagSet::Duration(std::string name, base::Duration value,
                            std::string usage) {
  return static_cast<DurationValue*>(
             Adopt(std::make_unique<DurationValue>(nullptr, value),
                   std::move(name), std::move(usage)))
      ->ptr();
}

void FlagSet::DurationVar(base::Duration* p, std::string name,
                          base::Duration value, std::string usage) {
  Adopt(std::make_unique<DurationValue>(p, value), std::move(name),
        std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> fn) {
  Adopt(std::make_unique<FuncValue>(std::move(fn), false), std::move(name),
        std::move(usage));
}

void FlagSet::BoolFunc(std::string name, std::string usage,
                       std::function<Status(std::string_view)> fn) {
  // The true argument makes ParseOne pass "true" for a bare name and leave the next word alone;
  // "-g=false" still passes "false".
  Adopt(std::make_unique<FuncValue>(std::move(fn), true), std::move(name),
        std::move(usage));
}

// Skips owned_values_, so the set never deletes the object. The pointer must not be null, because
// Define calls String() on it at once.
void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  Define(value, std::move(name), std::move(usage));
}

std::string FlagSet::Arg(size_t i) const {
  return i < args_.size() ? args_[i] : std::string();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Unexpected(Error("no such flag -" + std::string(name)));
  }
  // A failure returns the value's bare error: nothing is printed, the ErrorHandling policy is not
  // applied and the flag is not recorded as set.
  KV_RETURN_IF_ERROR(it->second.value->Set(value));
  // Map entries do not move when others are inserted, so the stored pointer stays valid. Keying by
  // name makes a repeated flag count once in NFlag.
  actual_[it->first] = &it->second;
  return Ok();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::SetOutput(std::ostream* out) { output_ = out; }

std::ostream& FlagSet::Output() {
  // A stream without a buffer discards its writes, so callers can print without checking for
  // silence.
  return output_ != nullptr ? *output_ : null_output_;
}

void FlagSet::SetUsage(std::function<void()> usage) {
  usage_ = std::move(usage);
}

// A custom printer that wants the flag list should call PrintDefaults, since calling Usage from it
// would recurse.
void FlagSet::Usage() {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  for (const auto& [key, flag] : formal_) {
    std::string line = "  -" + flag.name;
    // Here name is the placeholder word for the argument, not the flag's name. It is usually empty
    // for booleans, which keeps "  -b" at four bytes and its usage on the same line.
    auto [name, usage] = UnquoteUsage(flag);
    if (!name.empty()) {
      line += ' ';
      line += name;
    }
    // A one-letter boolean keeps its usage on the same line; otherwise four
    // spaces before the tab align with both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    // An integer default of "27" differs from "0" and is shown, while an empty string default is
    // not.
    if (flag.def_value != flag.value->ZeroString()) {
      line += " (default ";
      line += flag.value->QuoteDefault() ? Quote(flag.def_value)
                                         : flag.def_value;
      line += ')';
    }
    Output() << line << '\n';
  }
}

// Used for errors that carry a message; the help path calls Usage directly and so prints no
// message.
Error FlagSet::Fail(std::string message) {
  Output() << message << '\n';
  Usage();
  return Error(std::move(message));
}

// True means one flag was consumed and set, so the caller should continue. False means the flags
// ended, and an error means the current one failed.
Result<bool> FlagSet::ParseOne(size_t& pos) {
  if (pos >= args_.size()) return false;
  const std::string s = args_[pos];
  // A lone "-", an empty word and a word without a dash end the flags without being consumed, so
  // they stay first in Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++pos;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" leaves "-x" here and is rejected. pos has not moved yet, so the malformed word remains
  // in Args(); errors found further down drop it.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Unexpected(Fail("bad flag syntax: " + s));
  }
  ++pos;

  bool has_value = false;
  std::string value;
  // Splits at the first '=': "s=x=y" gives the name "s" and the value "x=y". "s=" gives an empty
  // value that still counts as present.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked after the lookup, so a defined help flag behaves like any other. The value is
    // already cut off, so "-h=1" asks for help too.
    if (name == "help" || name == "h") {
      Usage();
      return Unexpected(ErrHelp());
    }
    return Unexpected(Fail("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    // A boolean never takes the next word: "-b false" leaves "false".
    if (has_value) {
      if (auto st = flag.value->Set(value); !st) {
        return Unexpected(Fail("invalid boolean value " + Quote(value) +
                               " for -" + name + ": " + st.error().Text()));
      }
    } else if (auto st = flag.value->Set("true"); !st) {
      return Unexpected(Fail("invalid boolean flag " + name + ": " +
                             st.error().Text()));
    }
  } else {
    // The next word is taken whatever it looks like: "-s -b" stores "-b" in s. It stays consumed
    // even if the value then rejects it.
    if (!has_value && pos < args_.size()) {
      value = args_[pos++];
      has_value = true;
    }
    if (!has_value) {
      return Unexpected(Fail("flag needs an argument: -" + name));
    }
    if (auto st = flag.value->Set(value); !st) {
      return Unexpected(Fail("invalid value " + Quote(value) + " for flag -" +
                             name + ": " + st.error().Text()));
    }
  }
  // Reached after a successful Set, so a flag whose value failed is not recorded by that attempt.
  actual_[it->first] = &flag;
  return true;
}

// Marks the set as parsed even if an error follows. Values and actual_ are not reset, so a second
// call builds on the first, while args_ is replaced.
Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_ = arguments;
  size_t pos = 0;
  Result<bool> seen;
  while ((seen = ParseOne(pos)).has_value() && *seen) {
  }
  // Done before the error check, so Args() holds the unread words after a failure as well: "-b="
  // followed by "z" leaves "z".
  args_.erase(args_.begin(), args_.begin() + static_cast<ptrdiff_t>(pos));
  if (seen.has_value()) return Ok();

  const Error err = seen.error();
  switch (handling_) {
    case ErrorHandling::kContinueOnError:
      break;
    case ErrorHandling::kExitOnError:
      // std::exit does not return, so control cannot fall into the next case.
      std::exit(err.SameAs(ErrHelp()) ? 0 : 2);
    case ErrorHandling::kPanicOnError:
      std::cerr << "panic: " << err.Text() << '\n';
      std::abort();
  }
  return Unexpected(err);
}

}  // namespace kelvara::base
