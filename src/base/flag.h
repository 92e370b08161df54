// Go's flag package: a set of named command-line flags parsed with Go's
// rules, error texts and usage output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kelvara::base {

// Go's flag.ErrHelp: returned by Parse for -h or -help when no such flag is
// defined; the usage has been printed.
const Error& ErrHelp();  // "flag: help requested"

// The value behind a flag (Go's flag.Value). Custom kinds implement it and
// pass it to FlagSet::Var.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Parses and stores the text. The error text follows "invalid value ...:"
  // in Parse's error.
  virtual Status Set(std::string_view text) = 0;
  // True for flags given as a bare -name, which means Set("true").
  virtual bool IsBoolFlag() const { return false; }
  // The word PrintDefaults shows after the name when the usage has no
  // back-quoted name ("" for boolean flags).
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }
  // String() of the kind's zero value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // True when PrintDefaults shows the default quoted (string flags).
  virtual bool QuoteDefault() const { return false; }
};

// One defined flag (Go's flag.Flag).
struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;
  std::string def_value;  // the value's String() when it was defined
};

// What Parse does on a malformed command line (Go's flag.ErrorHandling).
enum class ErrorHandling {
  kContinueOnError,  // return the error
  kExitOnError,      // exit the process: status 0 for help, else 2
  kPanicOnError,     // abort the process
};

// A set of flags parsed from one argument list (Go's flag.FlagSet).
// Definitions are the program's own, so a bad name or a redefinition aborts
// with the message printed (Go panics there). Not thread-safe.
class FlagSet {
 public:
  explicit FlagSet(std::string name,
                   ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. The pointer-returning forms own the variable for the life
  // of the set; the *Var forms store into the caller's variable.
  bool* Bool(std::string name, bool value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value,
                 std::string usage);
  // Integers are read with base 0 ("0x10", "0o17", "017", "1_000").
  int64_t* Int(std::string name, int64_t value, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  uint64_t* Uint(std::string name, uint64_t value, std::string usage);
  void UintVar(uint64_t* p, std::string name, uint64_t value,
               std::string usage);
  // Durations are read with ParseDuration ("1m30s"). (The type is spelled
  // base::Duration in here because this member takes the plain name.)
  base::Duration* Duration(std::string name, base::Duration value,
                           std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration value,
                   std::string usage);
  // fn is called with each value given (Go's flag.Func).
  void Func(std::string name, std::string usage,
            std::function<Status(std::string_view)> fn);
  // As Func, but given as a bare -name too, which passes "true".
  void BoolFunc(std::string name, std::string usage,
                std::function<Status(std::string_view)> fn);
  // A custom value, which must outlive the set.
  void Var(FlagValue* value, std::string name, std::string usage);

  // Parses the arguments (without the program name). Stops at the first
  // non-flag word, at a lone "-", and after "--". On error the message and
  // the usage are written to the output; what follows depends on the
  // ErrorHandling. Returns ErrHelp for an undefined -h/-help.
  Status Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }

  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining word; empty when out of range.
  std::string Arg(size_t i) const;
  // How many flags have been set.
  size_t NFlag() const { return actual_.size(); }

  // Sets a defined flag as if given on the command line. Fails with
  // "no such flag -name" or the value's own error.
  Status Set(std::string_view name, std::string_view value);
  // The flag of that name; nullptr when not defined.
  const Flag* Lookup(std::string_view name) const;
  // The flags that have been set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where messages and usage go; nullptr silences them. Default std::cerr.
  void SetOutput(std::ostream* out);
  // The output stream (a discarding stream when silenced).
  std::ostream& Output();
  // Replaces the usage printer; nullptr restores the default ("Usage of
  // name:" and PrintDefaults).
  void SetUsage(std::function<void()> usage);
  // Calls the usage printer.
  void Usage();
  // One entry per defined flag, in name order, in Go's layout.
  void PrintDefaults();

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }

 private:
  // Parses the flag at args_[pos] and advances pos past what it used;
  // false with no error when the flags ended.
  Result<bool> ParseOne(size_t& pos);
  // Prints the message and the usage; returns the error.
  Error Fail(std::string message);
  void Define(FlagValue* value, std::string name, std::string usage);
  // Defines a flag whose value the set owns; returns the value.
  FlagValue* Adopt(std::unique_ptr<FlagValue> value, std::string name,
                   std::string usage);
  void DefaultUsage();
  [[noreturn]] void Panic(const std::string& message);

  std::string name_;
  ErrorHandling handling_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  std::ostream* output_;
  std::ostream null_output_{nullptr};
  std::function<void()> usage_;
  // The values of the built-in kinds, which also hold the variables of the
  // pointer-returning definitions.
  std::vector<std::unique_ptr<FlagValue>> owned_values_;
};

// Go's flag.UnquoteUsage: the back-quoted name in the usage and the usage
// without the quotes; without quotes, the value's TypeName().
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace kelvara::base
