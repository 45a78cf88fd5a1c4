// A small command-line framework: a tree of commands with long flags.
//
// Flags are "--name value", "--name=value", and for truth-value flags "--name" alone; "--" ends
// the flags. A command's own flags (Flags) apply to it alone; its persistent flags
// (PersistentFlags) apply to it and every sub-command. A Flag is shared (shared_ptr) so that one
// flag can be joined into several sets (the process-wide set is joined into the root command).
//
// Not thread-safe: a command tree is built and executed on one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"

namespace cli {

// The value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  virtual errs::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
  // Truth-value flags may be given without a value.
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // the value's text at registration
  std::shared_ptr<Value> value;
  bool changed = false;  // set from the command line or by FlagSet::Set
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> annotations;
};

// Parsers shared by flag values and configuration defaults.
// Integers: base from the prefix ("0x", "0o"/leading "0", "0b", else decimal), optional sign.
errs::Result<int64_t> ParseInt(std::string_view text);
errs::Result<uint64_t> ParseUint(std::string_view text);
// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False.
errs::Result<bool> ParseBool(std::string_view text);
errs::Result<double> ParseFloat(std::string_view text);
// The comma-separated items of a list value (no trimming; "" gives no items).
std::vector<std::string> SplitList(std::string_view text);

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each stores the default into the storage at once. Storage must outlive the set.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void DurationVar(timeutil::Duration* p, std::string_view name, timeutil::Duration def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void StringSliceVar(std::vector<std::string>* p, std::string_view name, std::vector<std::string> def,
                      std::string_view usage);
  void StringArrayVar(std::vector<std::string>* p, std::string_view name, std::vector<std::string> def,
                      std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage);
  // Registers a value object the caller keeps alive.
  void Var(Value* value, std::string_view name, std::string_view usage);
  void VarShared(std::shared_ptr<Value> value, std::string_view name, std::string_view usage);

  errs::Error MarkHidden(std::string_view name);
  errs::Error SetAnnotation(std::string_view name, std::string_view key, std::vector<std::string> values);

  Flag* Lookup(std::string_view name) const;
  // Sets from text and marks the flag changed.
  errs::Error Set(std::string_view name, std::string_view text);
  // Adds the flags of `other` whose names are not taken here (the flags are shared).
  void AddFlagSet(const FlagSet& other);
  void Add(std::shared_ptr<Flag> flag);

  // In name order.
  std::vector<Flag*> All() const;
  // Usage lines of the flags that are not hidden.
  std::string FlagUsages() const;

 private:
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
};

class Command;

// State a framework above the command tree keeps for one command (the process frame keeps its
// bound records, settings and run context here; it is the only user). The command owns it, so it
// ends with the tree.
class Attachment {
 public:
  virtual ~Attachment() = default;
};

using RunE = std::function<errs::Error(Command& cmd, const std::vector<std::string>& args)>;
// Checks the positional arguments before the command runs.
using PositionalArgs = std::function<errs::Error(Command& cmd, const std::vector<std::string>& args)>;
// "accepts at most %d arg(s), received %d"
PositionalArgs MaximumNArgs(int n);
// "accepts %d arg(s), received %d"
PositionalArgs ExactArgs(int n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs RangeArgs(int min, int max);
using Run = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  explicit Command(std::string use, std::string short_text = {}) : use_(std::move(use)), short_(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word of the use line.
  std::string Name() const;
  void SetName(std::string name) { use_ = std::move(name); }
  const std::string& Short() const { return short_; }
  std::string CommandPath() const;

  std::map<std::string, std::string>& Annotations() { return annotations_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }

  RunE& RunEFn() { return run_e_; }
  Run& RunFn() { return run_; }
  void SetRunE(RunE fn) { run_e_ = std::move(fn); }
  void SetRun(Run fn) { run_ = std::move(fn); }
  void SetArgs(PositionalArgs fn) { args_ = std::move(fn); }
  // A failing run (or argument check) of this command or any sub-command prints no usage text.
  void SetSilenceUsage(bool on) { silence_usage_ = on; }

  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // The flag of this name that applies to this command: its own, then its persistent ones,
  // then the persistent flags of its ancestors.
  Flag* LookupFlag(std::string_view name);
  // Every flag that applies to this command, each name once (the nearest wins).
  std::vector<Flag*> AllFlags();

  std::string UsageString();

  // The command's attachment, or nullptr; set replaces (and destroys) the previous one.
  Attachment* GetAttachment() const { return attachment_.get(); }
  void SetAttachment(std::unique_ptr<Attachment> a) { attachment_ = std::move(a); }

  // Parses args (without the program name), finds the command, runs it. Help (--help) prints
  // the usage to `out`. Failures print "Error: <text>" and the usage (or "Run '<path> --help'
  // for usage." for an unknown command) to `err` and are returned.
  errs::Error Execute(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

 private:
  errs::Error ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional, bool* help);

  std::string use_;
  std::string short_;
  PositionalArgs args_;
  bool silence_usage_ = false;
  std::map<std::string, std::string> annotations_;
  RunE run_e_;
  Run run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  std::unique_ptr<Attachment> attachment_;  // last: it may point at the flags above
};

// The framework's process-wide flag set; Execute joins it into the root command's persistent
// flags (names the root already has stay the root's).
FlagSet& CommandLine();

}  // namespace cli
