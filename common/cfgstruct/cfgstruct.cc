/*
 * Turns described configuration structs into command-line flags. BindDescribed folds the options
 * into one State and passes a Binder to the describe callback; the Binder builds each field's key,
 * picks the default for the active mode, registers the flag and records its value in the Binding.
 * Nested records and arrays use child Binders that share the flag set, state and binding, and the
 * first error stops further registration. Some settings are needed before flags are parsed and are
 * read straight from the argument list, so SetArgs must run before the functions that look there.
 */
#include "common/cfgstruct/cfgstruct.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/strfmt/strfmt.h"

#include "common/version/version.h"

namespace cfgstruct {

namespace {

std::string Quote(std::string_view s) { return strfmt::Quote(s); }

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts "max-import" but not "MaxImport" or "-x". A dot is refused too, because dots in keys
// come from prefixes.
bool ValidFlagName(std::string_view n) {
  if (n.empty() || !IsLower(n[0])) return false;
  for (char c : n) {
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

// The merged options of one bind. test takes precedence over dev, and with neither set the release
// defaults apply; vars supplies the names used in leaf defaults.
struct State {
  bool dev = false;
  bool test = false;
  bool setup = false;
  std::map<std::string, std::string> vars;
  std::string prefix;
};

// Walks one record, registering flags.
class Binder : public Fields {
 public:
  // setup_field is true when an enclosing record or array is marked setup, so the mark reaches
  // everything nested inside it.
  Binder(FlagSet& flags, const State& st, Binding& out, std::string prefix, bool setup_field)
      : flags_(flags), st_(st), out_(out), prefix_(std::move(prefix)), setup_field_(setup_field) {}

  // The first failure. Callbacks return at once while it is set, and parents copy it from their
  // children, so the caller finds it on the outermost Binder.
  errs::Error err;

 protected:
  // Binds a field that brings its own cli::Value. Its default text goes to Set exactly as written,
  // without the variable expansion that OnLeaf performs.
  void OnValue(std::string_view name, const Tags& tags, std::shared_ptr<cli::Value> value) override {
    if (err || tags.noflag) return;
    auto key = Key(name, tags);
    if (!key) return;
    bool setup = setup_field_ || tags.setup;
    if (setup && !st_.setup) return;
    auto def = Default(*key, tags);
    if (!def) return;
    // An internal value gets no flag but is still listed in the Binding under its key, so Find can
    // reach it. Since nothing applies a default to it, a nonempty one is an error.
    if (tags.internal) {
      if (!def->empty()) err = errs::New("unapplicable default value set for internal flag: " + *key);
      out_.fields.emplace_back(*key, value);
      return;
    }
    if (auto e = value->Set(*def)) {
      err = errs::Newf("invalid default value for {}: {}, {}", *key, Quote(*def), e);
      return;
    }
    flags_.VarShared(value, *key, tags.help);
    out_.fields.emplace_back(*key, value);
    Annotate(*key, tags, setup, false);
  }

  // An embedded record adds no level to the key, so its fields look like the parent's own;
  // otherwise a field "b" inside record "a" becomes "a.b".
  void OnRecord(std::string_view name, const Tags& tags, bool embedded,
                const std::function<void(Fields&)>& describe) override {
    if (err || tags.noflag) return;
    bool setup = setup_field_ || tags.setup;
    if (setup && !st_.setup) return;
    std::string prefix = prefix_;
    if (!embedded) {
      auto key = Key(name, tags);
      if (!key) return;
      prefix = *key + ".";
    }
    Binder child(flags_, st_, out_, prefix, setup);
    describe(child);
    err = child.err;
  }

  // Each element gets its index as a key level, padded with zeros to the digit count of n so that
  // keys sort in numeric order: with n = 12, the third element of "a" has the prefix "a.02.".
  void OnArray(std::string_view name, const Tags& tags, size_t n,
               const std::function<void(size_t, Fields&)>& describe) override {
    if (err || tags.noflag) return;
    bool setup = setup_field_ || tags.setup;
    if (setup && !st_.setup) return;
    auto key = Key(name, tags);
    if (!key) return;
    int width = static_cast<int>(std::to_string(n).size());
    for (size_t j = 0; j < n && !err; j++) {
      Binder child(flags_, st_, out_, fmt::format("{}.{:0{}}.", *key, j, width), setup);
      describe(j, child);
      err = child.err;
    }
  }

  // Binds a plain variable. The alternative held by leaf decides how the default text is parsed; a
  // default that does not parse sets err and leaves the flag unregistered.
  void OnLeaf(std::string_view name, const Tags& tags, Leaf leaf) override {
    if (err || tags.noflag) return;
    auto key = Key(name, tags);
    if (!key) return;
    bool setup = setup_field_ || tags.setup;
    if (setup && !st_.setup) return;
    auto def_raw = Default(*key, tags);
    if (!def_raw) return;
    // Unlike OnValue, this adds nothing to the Binding: an internal leaf is left untouched.
    if (tags.internal) {
      if (!def_raw->empty()) err = errs::New("unapplicable default value set for internal flag: " + *key);
      return;
    }
    // A variable that no option defined expands to nothing.
    std::string def = Expand(*def_raw, [this](std::string_view v) {
      auto it = st_.vars.find(std::string(v));
      return it == st_.vars.end() ? std::string() : it->second;
    });
    auto bad = [&] { err = errs::Newf("invalid default value for {}: {}", *key, Quote(def)); };
    const std::string& help = tags.help;
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) {
            auto v = cli::ParseBool(def);
            v ? flags_.BoolVar(p, *key, *v, help) : bad();
          } else if constexpr (std::is_same_v<T, int>) {
            // The parser's result can be wider than int, so the range is checked before the
            // narrowing cast; the unsigned case below does the same.
            auto v = cli::ParseInt(def);
            (v && *v >= INT32_MIN && *v <= INT32_MAX) ? flags_.IntVar(p, *key, static_cast<int>(*v), help) : bad();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            auto v = cli::ParseInt(def);
            v ? flags_.Int64Var(p, *key, *v, help) : bad();
          } else if constexpr (std::is_same_v<T, unsigned>) {
            auto v = cli::ParseUint(def);
            (v && *v <= UINT32_MAX) ? flags_.UintVar(p, *key, static_cast<unsigned>(*v), help) : bad();
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            auto v = cli::ParseUint(def);
            v ? flags_.Uint64Var(p, *key, *v, help) : bad();
          } else if constexpr (std::is_same_v<T, double>) {
            auto v = cli::ParseFloat(def);
            v ? flags_.Float64Var(p, *key, *v, help) : bad();
          } else if constexpr (std::is_same_v<T, std::string>) {
            flags_.StringVar(p, *key, def, help);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // Strings and lists have no failure branch. The final else covers the one remaining
            // alternative, a duration.
            flags_.StringSliceVar(p, *key, cli::SplitList(def), help);
          } else {
            auto v = timeutil::ParseDuration(def);
            v ? flags_.DurationVar(p, *key, *v, help) : bad();
          }
        },
        leaf);
    // Has to precede the Lookup, whose result is dereferenced: after a failed parse there is no
    // flag under this key.
    if (err) return;
    out_.fields.emplace_back(*key, flags_.Lookup(*key)->value);
    Annotate(*key, tags, setup, true);
  }

 private:
  // Gives the full key, or sets err and returns nullopt. Only an explicit flagname is validated; a
  // name derived by KeyName is used as it is. noprefix drops all outer levels, and for a record
  // the nested keys then start from that shorter name.
  std::optional<std::string> Key(std::string_view name, const Tags& tags) {
    std::string n;
    if (!tags.flagname.empty()) {
      if (!ValidFlagName(tags.flagname)) {
        err = errs::Newf(
            "invalid flag name {} for field {}: must begin with a lowercase letter followed by zero or more "
            "lowercase letters, numbers, or hyphens",
            Quote(tags.flagname), name);
        return std::nullopt;
      }
      n = tags.flagname;
    } else {
      n = KeyName(name);
    }
    return tags.noprefix ? n : prefix_ + n;
  }

  // The default of the active mode; fails when only another mode's default is given.
  std::optional<std::string> Default(const std::string& key, const Tags& t) {
    struct Named {
      const char* name;
      const std::optional<std::string>* v;
    };
    const Named rel{"releaseDefault", &t.release_default}, dev{"devDefault", &t.dev_default},
        test{"testDefault", &t.test_default}, def{"default", &t.def};
    std::vector<Named> order, others;
    // Test mode falls back to the dev default before the general one, while dev mode never looks
    // at the test default.
    if (st_.test) {
      order = {test, dev, def};
      others = {rel};
    } else if (st_.dev) {
      order = {dev, def};
      others = {rel, test};
    } else {
      order = {rel, def};
      others = {dev, test};
    }
    // Presence counts, not content: an explicit empty default is returned and ends the search.
    for (const auto& n : order) {
      if (n.v->has_value()) return **n.v;
    }
    // Nothing matched the active mode. If only another mode has a default, the bind fails instead
    // of quietly using an empty value; in release mode a lone devDefault reports "releaseDefault"
    // missing but "devDefault" defined. With no default at all the result is the empty string.
    for (const auto& n : others) {
      if (n.v->has_value()) {
        err = errs::Newf("{} missing but {} defined for {}", Quote(order[0].name), Quote(n.name), key);
        return std::nullopt;
      }
    }
    return std::string();
  }

  // Needs the flag to be registered already, since annotations are attached by key.
  void Annotate(const std::string& key, const Tags& t, bool setup, bool basic_help_allowed) {
    // Does nothing once err is set, so the calls below can follow one another without checks and
    // the first error is the one kept.
    auto set = [&](const char* k, std::vector<std::string> v) {
      if (err) return;
      if (auto e = flags_.SetAnnotation(key, k, std::move(v))) {
        err = errs::Newf("unable to set {} annotation for {}: {}", k, key, e);
      }
    };
    if (setup) set("setup", {"true"});
    if (t.user) set("user", {"true"});
    if (basic_help_allowed && t.basic_help) set("basic-help", {"true"});
    if (t.hidden) set("hidden", {"true"});
    if (t.deprecated) set("deprecated", {"true"});
    if (!t.source.empty()) {
      if (t.source != "any" && t.source != "flag") {
        err = errs::Newf("invalid source annotation {} for {}: must be one of [\"any\" \"flag\"]", Quote(t.source),
                         key);
        return;
      }
      set("source", {t.source});
    }
    if (err) return;
    // Deprecated flags are hidden as well, in addition to carrying their own annotation.
    if (t.hidden || t.deprecated) {
      if (auto e = flags_.MarkHidden(key)) err = errs::Newf("mark hidden failed {}: {}", key, e);
    }
  }

  FlagSet& flags_;
  const State& st_;
  Binding& out_;
  std::string prefix_;
  bool setup_field_;
};

// Filled on first use from the process's own command line, where each argument ends in a NUL byte.
// Empty arguments are kept, and the program name is the first entry. If the file cannot be read
// the list is empty. The vector is never freed, so it stays usable during process exit.
std::vector<std::string>& ArgsStorage() {
  static std::vector<std::string>* args = [] {
    auto* v = new std::vector<std::string>();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      v->push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  return *args;
}

}  // namespace

// Linear search by full key; nullptr when absent. The pointer is borrowed from the shared value
// that the Binding holds.
cli::Value* Binding::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v.get();
  }
  return nullptr;
}

// The mode options set both dev and test, so a later one fully replaces an earlier one.
BindOption UseDevDefaults() { return {.dev = true, .test = false}; }
BindOption UseReleaseDefaults() { return {.dev = false, .test = false}; }
BindOption UseTestDefaults() { return {.dev = false, .test = true}; }
BindOption SetupCommand() { return {.setup = true}; }
BindOption Prefix(std::string_view prefix) { return {.prefix = std::string(prefix)}; }

// Names are stored in upper case, and look-up is exact, so a default has to write $CONFDIR and not
// $confdir. Setting the same name again replaces its value.
BindOption ConfigVar(std::string_view name, std::string value) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {.vars = [upper, value](std::map<std::string, std::string>& m) { m[upper] = value; }};
}

// Environment variables are expanded before cleaning, so that separators and ".." coming from
// their values are normalised too.
BindOption ConfDir(std::string_view path) { return ConfigVar("CONFDIR", CleanPath(ExpandEnv(path))); }
BindOption IdentityDir(std::string_view path) { return ConfigVar("IDENTITYDIR", CleanPath(ExpandEnv(path))); }

namespace internal {

errs::Result<Binding> BindDescribed(FlagSet& flags, const std::function<void(Fields&)>& describe,
                                    const std::vector<BindOption>& opts) {
  State st;
  // The build type is only the starting point; any mode option below overrides it.
  st.dev = !version::Build().Release;
  // Options apply in order and the last one wins. A field that an option leaves unset changes
  // nothing, so SetupCommand does not disturb the chosen mode.
  for (const auto& o : opts) {
    if (o.vars) o.vars(st.vars);
    if (o.dev) st.dev = *o.dev;
    if (o.test) st.test = *o.test;
    if (o.setup) st.setup = *o.setup;
    if (!o.prefix.empty()) {
      std::string p = o.prefix;
      // Prefix("a") and Prefix("a.") both end up as "a.".
      if (p.back() == '.') p.pop_back();
      st.prefix = p + ".";
    }
  }
  Binding out;
  Binder b(flags, st, out, st.prefix, false);
  describe(b);
  if (b.err) return errs::Unexpected(b.err);
  return out;
}

void Die(const errs::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::exit(1);
}

}  // namespace internal

// Derives a flag name from a field name: lower case, with '_' turned into '-' and a dash between
// words. Names shorter than two characters have no word boundary to look for.
std::string KeyName(std::string_view name) {
  std::string out;
  if (name.size() < 2) {
    for (char c : name) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  for (size_t i = 0; i < name.size(); i++) {
    out += name[i] == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    char a = name[i];
    char b = i + 1 < name.size() ? name[i + 1] : '\0';
    char c = i + 2 < name.size() ? name[i + 2] : '\0';
    // A word ends where lower case meets upper case, or before the last capital of a run that is
    // followed by a lower-case letter. "MaxImport" gives "max-import" and "TLSConfig" gives
    // "tls-config", while "TLS" stays one word.
    if ((IsLower(a) && IsUpper(b)) || (IsUpper(a) && IsUpper(b) && IsLower(c))) out += '-';
  }
  return out;
}

// Replaces $NAME and ${NAME} with what lookup returns. Replacement text is not scanned again, so a
// value containing '$' is kept literally.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A '$' at the very end has no name after it and is copied as it stands.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {  // "${" without end: dropped like the shell form
        return out;
      }
      out += lookup(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t j = i + 1;
    auto name_char = [](char c) { return c == '_' || IsDigit(c) || IsLower(c) || IsUpper(c); };
    while (j < s.size() && name_char(s[j])) j++;
    // No name character follows, as in "$/": the '$' is kept and scanning resumes at the next
    // character.
    if (j == i + 1) {
      out += s[i];
      continue;
    }
    out += lookup(s.substr(i + 1, j - i - 1));
    // The loop's own increment then moves to the first character after the name.
    i = j - 1;
  }
  return out;
}

// An unset variable becomes an empty string. The name is copied because getenv needs a terminated
// string.
std::string ExpandEnv(std::string_view text) {
  return Expand(text, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

// Normalises a path by its text alone, without touching the file system, so symbolic links are not
// considered. "/a/b/../c//" becomes "/a/c", and an empty path or result becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // ".." removes the preceding element. With none left to remove, a relative path keeps it, so
      // "a/../../b" gives "../b", while a rooted path drops it, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// Replaces the whole list, so references obtained from Args() see the new contents.
void SetArgs(std::vector<std::string> args) { ArgsStorage() = std::move(args); }
const std::vector<std::string>& Args() { return ArgsStorage(); }

// Finds a flag's value before parsing, as "--name=value" or as "--name value"; the first match
// wins. An absent flag and an empty value both give "", and a bare flag in last place counts as
// absent.
std::string FindFlagEarly(std::string_view name) {
  const auto& args = Args();
  std::string eq = "--" + std::string(name) + "=";
  std::string bare = "--" + std::string(name);
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].starts_with(eq)) return args[i].substr(eq.size());
    if (args[i] == bare && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

// The value given on the command line is lowercased but not validated here; without one, the build
// type decides.
std::string DefaultsType() {
  std::string d = FindFlagEarly("defaults");
  if (!d.empty()) {
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return d;
  }
  return version::Build().Release ? "release" : "dev";
}

// Registers --defaults on the command and turns the mode into a bind option. The mode comes from
// the raw arguments because defaults are needed while flags are still being registered.
errs::Result<BindOption> TryDefaultsFlag(cli::Command& cmd) {
  std::string mode = DefaultsType();
  static std::string* storage = new std::string();  // the flag's storage lives for the process
  auto& flags = cmd.PersistentFlags();
  // Lets the function be called more than once for the same command without defining the flag
  // twice.
  if (!flags.Lookup("defaults")) {
    flags.StringVar(storage, "defaults", mode, "determines which set of configuration defaults to use. can either be 'dev' or 'release'");
    (void)flags.SetAnnotation("defaults", "source", {"flag"});
  }
  if (mode == "dev") return UseDevDefaults();
  if (mode == "release") return UseReleaseDefaults();
  if (mode == "test") return UseTestDefaults();
  // Quotes the value as typed, not the lowercased mode.
  return errs::Unexpected(errs::Newf("unsupported defaults value {}", Quote(FindFlagEarly("defaults"))));
}

// For callers that cannot go on without a mode: an unsupported value prints the error and ends the
// process with status 1.
BindOption DefaultsFlag(cli::Command& cmd) {
  auto o = TryDefaultsFlag(cmd);
  if (!o) internal::Die(o.error());
  return *o;
}

// Fills *dest at once, from the raw arguments or else from def, so the caller can use it before
// flags are parsed. dest must outlive the command's flags, which keep writing through it.
void SetupFlag(const logger::Logger& log, cli::Command& cmd, std::string* dest, std::string_view name,
               std::string_view def, std::string_view usage) {
  std::string early = FindFlagEarly(name);
  *dest = early.empty() ? std::string(def) : early;
  // A separate copy, so that the default being registered does not refer to the string the flag
  // itself writes to.
  std::string value = *dest;
  cmd.PersistentFlags().StringVar(dest, name, value, usage);
  // A failed annotation is only logged; the flag and *dest remain usable.
  if (cmd.PersistentFlags().SetAnnotation(name, "setup", {"true"})) {
    log.Error("Failed to set 'setup' annotation", {logger::String("flag", std::string(name))});
  }
}

// Stores the text "true" or "false"; a failure to annotate is deliberately ignored.
void SetBoolAnnotation(FlagSet& flags, std::string_view name, std::string_view key, bool value) {
  (void)flags.SetAnnotation(name, key, {value ? "true" : "false"});
}

}  // namespace cfgstruct
