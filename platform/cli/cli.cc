/*
 * Turns typed flag registrations into text-parsing values and runs an argument list against a tree
 * of commands. A registration writes the default into the caller's storage, then wraps that
 * storage in a value object that later parses text straight into it. Execution has a fixed order:
 * join the process-wide flags into the root, walk down to the named command, parse the remaining
 * words, answer a help request, check the positional arguments, call the handler. Handlers find
 * flag values in that storage; only positional arguments are passed to them.
 */
#include "platform/cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace cli {

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Splits off sign and base prefix; returns the digits and the base.
std::string_view BaseDigits(std::string_view s, int* base) {
  *base = 10;
  // The callers have already removed any sign, so the prefix is looked for at the very start.
  // "0x10" gives "10" in base 16 and "010" gives "10" in base 8; a lone "0" fails the size test
  // and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      *base = 16;
      return s.substr(2);
    }
    if (p == 'o' || p == 'O') {
      *base = 8;
      return s.substr(2);
    }
    if (p == 'b' || p == 'B') {
      *base = 2;
      return s.substr(2);
    }
    *base = 8;
    return s.substr(1);
  }
  return s;
}

// Parses digits without a sign. The second parameter is the text as given, sign included, and
// serves only the error messages.
errs::Result<uint64_t> ParseMagnitude(std::string_view text, std::string_view whole) {
  int base = 10;
  std::string digits;
  for (char c : BaseDigits(text, &base)) {
    if (c != '_') digits += c;  // underscores are allowed between digits with a base prefix
  }
  // A bare "0x" leaves no digits. Underscores are already gone from digits, so the decimal case
  // must search the original text: "1_0" fails, while "0x_1_0" is read as "10" in base 16, giving
  // 16.
  if (digits.empty() || (base == 10 && text.find('_') != std::string_view::npos)) {
    return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(whole)));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(whole)));
  }
  // from_chars stops at the first character outside the base, so the end pointer must be checked
  // too: "12z" stops after 12, and "08" has no octal digit to start with.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(whole)));
  }
  return v;
}

// Adapts one caller-owned variable to the Value interface through two plain function pointers. No
// second copy is kept, so String shows what the variable holds at that moment.
template <class T>
class ScalarValue : public Value {
 public:
  using Parse = errs::Result<T> (*)(std::string_view);
  using Format = std::string (*)(const T&);
  ScalarValue(T* p, const char* type, Parse parse, Format format) : p_(p), type_(type), parse_(parse), format_(format) {}
  errs::Error Set(std::string_view text) override {
    auto v = parse_(text);
    // Returning before the assignment leaves the earlier value in place when the text is bad.
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return format_(*p_); }
  std::string Type() const override { return type_; }
  // The type label decides whether a flag may stand without an argument, so the spelling "bool"
  // must match the one BoolVar passes.
  bool IsBoolFlag() const override { return std::string_view(type_) == "bool"; }

 private:
  T* p_;
  const char* type_;
  Parse parse_;
  Format format_;
};

// Parses at 64 bits, then narrows: "2147483648" passes ParseInt and is refused by the range test
// before the cast could change it.
errs::Result<int> ParseInt32(std::string_view s) {
  auto v = ParseInt(s);
  if (!v) return errs::Unexpected(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX) return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(s)));
  return static_cast<int>(*v);
}

errs::Result<unsigned> ParseUint32(std::string_view s) {
  auto v = ParseUint(s);
  if (!v) return errs::Unexpected(v.error());
  if (*v > UINT32_MAX) return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(s)));
  return static_cast<unsigned>(*v);
}

// An empty list gives "[]", the exact text UsageLines compares with when it leaves out an empty
// default.
std::string FormatList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
  return s + "]";
}

// pflag's string slice: the first Set replaces the default, later ones append; each Set takes
// a comma-separated list.
class SliceValue : public Value {
 public:
  SliceValue(std::vector<std::string>* p, bool split) : p_(p), split_(split) {}
  errs::Error Set(std::string_view text) override {
    // "a,b" becomes two items when splitting and one item otherwise. Empty text gives no items
    // when splitting, but one empty item otherwise.
    std::vector<std::string> items = split_ ? SplitList(text) : std::vector<std::string>{std::string(text)};
    // From the default {x}, Set("a,b") leaves {a,b} and then Set("c") leaves {a,b,c}.
    if (!changed_) {
      *p_ = std::move(items);
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    changed_ = true;
    return {};
  }
  std::string String() const override { return FormatList(*p_); }
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }

 private:
  std::vector<std::string>* p_;
  bool split_;
  // Kept apart from Flag::changed because a value has no link to the flag that holds it.
  bool changed_ = false;
};

}  // namespace

// The sign comes off first because a base prefix follows it: "-0x10" is -16. The original text is
// passed along for error messages.
errs::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s, text);
  if (!m) return errs::Unexpected(m.error());
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus and
  // refused without one.
  if (neg ? *m > uint64_t(INT64_MAX) + 1 : *m > uint64_t(INT64_MAX)) {
    return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(text)));
  }
  // Negating as unsigned avoids signed overflow. For the magnitude 2^63 the result is again 2^63,
  // which casts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - *m) : static_cast<int64_t>(*m);
}

// Only a plus is stripped. A minus reaches from_chars, which takes none for an unsigned type, so
// "-1" is an error and not a wrapped number.
errs::Result<uint64_t> ParseUint(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseMagnitude(s, text);
}

errs::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(s)));
}

errs::Result<double> ParseFloat(std::string_view s) {
  std::string z(s);
  // strtod would skip leading white space and accept " 1". Empty text must also stop here, because
  // the end check below would pass for it and give 0.
  if (z.empty() || std::isspace(static_cast<unsigned char>(z[0]))) {
    return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(s)));
  }
  char* end = nullptr;
  // strtod never clears errno, so an ERANGE left by an earlier call would make a good number fail.
  errno = 0;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return errs::Unexpected(errs::Newf("parsing {}: invalid syntax", Quote(s)));
  if (errno == ERANGE) return errs::Unexpected(errs::Newf("parsing {}: value out of range", Quote(s)));
  return v;
}

// Each comma ends an item, so "a," gives a and an empty item. Empty text is handled before the
// loop, which would otherwise return one empty item for it.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t i = text.find(',', start);
    out.emplace_back(text.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// The typed registrations and Var all end here. The storage must already hold its default, and the
// text must be read before the value is moved into the flag. Registering a name again replaces the
// flag in this set only.
void FlagSet::VarShared(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  f->def_value = value->String();
  f->value = std::move(value);
  flags_[f->name] = f;
}

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  // The empty deleter lets a caller-owned object be held by shared_ptr without being freed along
  // with the last flag.
  VarShared(std::shared_ptr<Value>(value, [](Value*) {}), name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  // The assignment above must come first, since VarShared reads the default back through the
  // value. Lambdas without captures convert to the function pointers ScalarValue stores.
  VarShared(std::make_shared<ScalarValue<bool>>(p, "bool", &ParseBool,
                                                [](const bool& v) { return std::string(v ? "true" : "false"); }),
            name, usage);
}

void FlagSet::DurationVar(timeutil::Duration* p, std::string_view name, timeutil::Duration def, std::string_view usage) {
  *p = def;
  VarShared(std::make_shared<ScalarValue<timeutil::Duration>>(
                p, "duration", &timeutil::ParseDuration,
                [](const timeutil::Duration& v) { return timeutil::FormatDuration(v); }),
            name, usage);
}

void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  VarShared(std::make_shared<ScalarValue<double>>(p, "float64", &ParseFloat,
                                                  [](const double& v) { return fmt::format("{}", v); }),
            name, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  VarShared(std::make_shared<ScalarValue<int64_t>>(p, "int64", &ParseInt,
                                                   [](const int64_t& v) { return std::to_string(v); }),
            name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  VarShared(
      std::make_shared<ScalarValue<int>>(p, "int", &ParseInt32, [](const int& v) { return std::to_string(v); }),
      name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  VarShared(std::make_shared<ScalarValue<uint64_t>>(p, "uint64", &ParseUint,
                                                    [](const uint64_t& v) { return std::to_string(v); }),
            name, usage);
}

void FlagSet::UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage) {
  *p = def;
  VarShared(std::make_shared<ScalarValue<unsigned>>(p, "uint", &ParseUint32,
                                                    [](const unsigned& v) { return std::to_string(v); }),
            name, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  // Text is taken as it comes, so this parser cannot fail and an empty string is a valid value.
  VarShared(std::make_shared<ScalarValue<std::string>>(
                p, "string", [](std::string_view s) -> errs::Result<std::string> { return std::string(s); },
                [](const std::string& v) { return v; }),
            name, usage);
}

void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name, std::vector<std::string> def,
                             std::string_view usage) {
  *p = std::move(def);
  VarShared(std::make_shared<SliceValue>(p, true), name, usage);
}

void FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name, std::vector<std::string> def,
                             std::string_view usage) {
  *p = std::move(def);
  VarShared(std::make_shared<SliceValue>(p, false), name, usage);
}

errs::Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return errs::Newf("flag {} does not exist", Quote(name));
  // The flag object is shared, so this hides it in every set it has been joined into.
  f->hidden = true;
  return {};
}

errs::Error FlagSet::SetAnnotation(std::string_view name, std::string_view key, std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return errs::Newf("no such flag -{}", name);
  f->annotations[std::string(key)] = std::move(values);
  return {};
}

Flag* FlagSet::Lookup(std::string_view name) const {
  // The map's transparent comparison searches by string_view without building a string. The result
  // is a borrowed pointer, valid only while something still owns the flag.
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

errs::Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (!f) return errs::Newf("no such flag -{}", name);
  // Refused text returns before the mark is set, so a failed call does not count as a change.
  if (auto err = f->value->Set(text)) return err;
  f->changed = true;
  return {};
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& [name, flag] : other.flags_) {
    // Names already present win, so joining the same set again adds nothing and Execute can be run
    // repeatedly.
    if (!flags_.contains(name)) flags_[name] = flag;
  }
}

void FlagSet::Add(std::shared_ptr<Flag> flag) {
  std::string name = flag->name;
  // Unlike AddFlagSet, this replaces a flag already held under the name.
  flags_[name] = std::move(flag);
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& [name, flag] : flags_) out.push_back(flag.get());
  return out;
}

namespace {

// Builds both columns first to learn the widest left one, then pads. Hidden flags are skipped
// before measuring. Beside "--name string" (19 characters with its indent), "--verbose" (15) is
// followed by 4 + 3 spaces.
std::string UsageLines(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    std::string left = "      --" + f->name;
    std::string type = f->value->Type();
    if (type == "stringSlice") type = "strings";
    if (type != "bool") left += " " + type;
    std::string right = f->usage;
    bool quote = type == "string";
    // False, an empty string and an empty string slice are left out as defaults. Numbers are
    // always shown, so an int default of 0 reads "(default 0)".
    if (!(type == "bool" && f->def_value == "false") && !(type == "string" && f->def_value.empty()) &&
        !(type == "strings" && f->def_value == "[]")) {
      right += " (default " + (quote ? Quote(f->def_value) : f->def_value) + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : lines) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

}  // namespace

std::string FlagSet::FlagUsages() const { return UsageLines(All()); }

std::string Command::Name() const {
  auto sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The back pointer does not own; the parent owns the child. The returned pointer survives later
  // growth of the vector because it refers to the heap object, not to the slot.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

Flag* Command::LookupFlag(std::string_view name) {
  // Local flags are looked up on this command alone. The walk upwards sees only persistent ones,
  // so a local flag of the root is unknown to its sub-commands.
  if (Flag* f = flags_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::AllFlags() {
  std::map<std::string, Flag*> seen;
  // emplace keeps the first entry for a name, so the visiting order decides which flag wins and
  // must match LookupFlag. The map also gives name order.
  for (Flag* f : flags_.All()) seen.emplace(f->name, f);
  for (Command* c = this; c; c = c->parent_) {
    for (Flag* f : c->persistent_.All()) seen.emplace(f->name, f);
  }
  std::vector<Flag*> out;
  for (auto& [n, f] : seen) out.push_back(f);
  return out;
}

std::string Command::UsageString() {
  std::string s = "Usage:\n";
  if (run_e_ || run_) s += "  " + CommandPath() + " [flags]\n";
  if (!children_.empty()) s += "  " + CommandPath() + " [command]\n";
  if (!children_.empty()) {
    s += "\nAvailable Commands:\n";
    // Names are padded to at least 11 columns plus one space, so "sub" is followed by 9 spaces.
    size_t w = 11;
    for (auto& c : children_) w = std::max(w, c->Name().size());
    for (auto& c : children_) s += "  " + c->Name() + std::string(w - c->Name().size() + 1, ' ') + c->Short() + "\n";
  }
  std::string flags = UsageLines(AllFlags());
  if (!flags.empty()) s += "\nFlags:\n" + flags;
  if (!children_.empty()) s += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return s;
}

// Writes each flag's value as it is met, so an error part way leaves the earlier flags set.
// Positional words may stand between flags.
errs::Error Command::ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional,
                                bool* help) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional->insert(positional->end(), args.begin() + i + 1, args.end());
      return {};
    }
    // Help is recognised before any flag lookup. Parsing goes on afterwards, so a bad flag later
    // in the list is still an error.
    if (a == "-h" || a == "--help") {
      *help = true;
      continue;
    }
    if (!a.starts_with("--")) {
      // A lone "-" is positional. Longer words with one dash are refused, even "-5", unless a
      // preceding flag has taken them as its value.
      if (a.size() > 1 && a[0] == '-') return errs::Newf("unknown shorthand flag: '{}' in {}", a[1], a);
      positional->push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // The optional tells "--name=", an empty value, from "--name", where the value is still to be
    // found.
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = LookupFlag(name);
    if (!f) return errs::Newf("unknown flag: --{}", name);
    if (!value) {
      // A truth-value flag never takes the next word: in "--verbose false", false becomes
      // positional. Other flags take the next word even if it starts with dashes.
      if (f->value->IsBoolFlag()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return errs::Newf("flag needs an argument: --{}", name);
      }
    }
    if (auto err = f->value->Set(*value)) {
      return errs::Newf("invalid argument {} for \"--{}\" flag: {}", Quote(*value), name, err);
    }
    f->changed = true;
  }
  return {};
}

errs::Error Command::Execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Command* root = Root();
  // This must come before the walk and the parsing, since both look flags up.
  root->persistent_.AddFlagSet(CommandLine());

  // Descend through leading words that name sub-commands, skipping flags and their values.
  Command* cmd = root;
  std::vector<std::string> rest;
  bool descending = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (descending && !a.starts_with("-")) {
      auto it = std::find_if(cmd->children_.begin(), cmd->children_.end(),
                             [&](const auto& c) { return c->Name() == a; });
      if (it != cmd->children_.end()) {
        cmd = it->get();
        continue;
      }
      // The first word that names no child ends the descent for good, so a later word equal to a
      // command name stays an argument.
      descending = false;
    }
    if (a == "--") descending = false;
    rest.push_back(a);
    // Keeps a flag's separate value from being tried as a command: in "--name x sub", x travels
    // with --name and sub is still found. The lookup uses the command reached so far.
    if (descending && a.starts_with("--") && a.find('=') == std::string::npos && i + 1 < args.size()) {
      Flag* f = cmd->LookupFlag(a.substr(2));
      if (f && !f->value->IsBoolFlag()) rest.push_back(args[++i]);
    }
  }

  bool silence = false;
  for (Command* c = cmd; c != nullptr; c = c->parent_) silence = silence || c->silence_usage_;
  // The error line is printed even when usage is silenced, and so is the hint for an unknown
  // command.
  auto fail = [&](const errs::Error& e, bool unknown_command) {
    fmt::print(err, "Error: {}\n", e);
    if (unknown_command) {
      fmt::print(err, "Run '{} --help' for usage.\n", cmd->CommandPath());
    } else if (!silence) {
      fmt::print(err, "{}\n", cmd->UsageString());
    }
    return e;
  };

  std::vector<std::string> positional;
  bool help = false;
  if (auto e = cmd->ParseFlags(rest, &positional, &help)) return fail(e, false);
  // A root with sub-commands takes no positional arguments: they would be misspelt commands.
  if (!help && cmd == root && !root->children_.empty() && !positional.empty()) {
    return fail(errs::Newf("unknown command {} for {}", Quote(positional[0]), Quote(cmd->CommandPath())), true);
  }
  // Help, or a command with no handler, is a success. It is settled before the argument check, so
  // help works with any number of positional arguments.
  if (help || (!cmd->run_e_ && !cmd->run_)) {
    fmt::print(out, "{}{}", cmd->short_.empty() ? "" : cmd->short_ + "\n\n", cmd->UsageString());
    return {};
  }
  if (cmd->args_) {
    if (auto e = cmd->args_(*cmd, positional)) return fail(e, false);
  }
  // When both handlers are set, the one that can return an error is used and the other is ignored.
  if (cmd->run_e_) {
    if (auto e = cmd->run_e_(*cmd, positional)) return fail(e, false);
    return {};
  }
  cmd->run_(*cmd, positional);
  return {};
}

PositionalArgs MaximumNArgs(int n) {
  // The limit is captured by value because the returned function outlives this call.
  return [n](Command&, const std::vector<std::string>& args) -> errs::Error {
    if (static_cast<int>(args.size()) > n) return errs::Newf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> errs::Error {
    if (static_cast<int>(args.size()) != n) return errs::Newf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

// Both ends are included: with 1 and 2, one or two arguments pass, none or three fail.
PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> errs::Error {
    const int got = static_cast<int>(args.size());
    if (got < min || got > max) return errs::Newf("accepts between {} and {} arg(s), received {}", min, max, got);
    return {};
  };
}

FlagSet& CommandLine() {
  // Created on first use, so registration works during static initialisation in any order. It is
  // never destroyed, so it stays usable while the program exits.
  static FlagSet* set = new FlagSet();
  return *set;
}

}  // namespace cli
