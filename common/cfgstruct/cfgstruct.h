// Binding of configuration records to command-line flags.
//
// A configuration record describes its fields in a member function
//
//   void Describe(cfgstruct::Fields& f) {
//     f.Field("ListenAddress", ListenAddress, {.help = "address to listen on", .def = ":15781",
//                                              .test_default = "$HOST:0"});
//     f.Field("TLS", TLS);            // nested record: keys "tls.*"
//     f.Embed(Common);                // embedded record: no prefix of its own
//   }
//
// The name is the field's name; its key is derived from it (lower-case words joined by "-",
// nested records prefixed by their key and "."). Binding registers one flag per field whose
// storage is the field itself, so parsed flags and decoded settings write straight into the
// record. Supported field types: bool, int, int64_t, unsigned, uint64_t, double, std::string,
// std::vector<std::string>, timeutil::Duration, records, std::array of records, and flag values
// (cli::Value subclasses, or any type with Set/String/Type). Anything else fails to compile.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/cli/cli.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/timeutil/timeutil.h"

namespace cfgstruct {

using FlagSet = cli::FlagSet;

// The description of one field. An absent default differs from an empty one.
struct Tags {
  std::string help{};
  std::optional<std::string> def{};            // default
  std::optional<std::string> release_default{};  // releaseDefault
  std::optional<std::string> dev_default{};    // devDefault
  std::optional<std::string> test_default{};    // testDefault
  std::string flagname{};  // overrides the derived name
  std::string source{};  // "any" or "flag"
  bool noprefix = false;
  bool noflag = false;
  bool setup = false;
  bool internal = false;
  bool hidden = false;
  bool deprecated = false;
  bool user = false;
  bool basic_help = false;
  bool path = false;  // read, changes nothing
};

// A type usable as a flag value without deriving from cli::Value.
template <class T>
concept FlagValueLike = requires(T& t, const T& ct, std::string_view s) {
  { t.Set(s) } -> std::convertible_to<errs::Error>;
  { ct.String() } -> std::convertible_to<std::string>;
  std::string(ct.Type());  // std::string or std::string_view
};

class Fields;

template <class T>
concept Record = requires(T& t, Fields& f) { t.Describe(f); };

template <class T>
struct IsRecordArray : std::false_type {};
template <class T, size_t N>
  requires Record<T>
struct IsRecordArray<std::array<T, N>> : std::true_type {};

// Storage of a plain field.
using Leaf = std::variant<bool*, int*, int64_t*, unsigned*, uint64_t*, double*, std::string*,
                          std::vector<std::string>*, timeutil::Duration*>;

template <class T>
inline constexpr bool kIsLeaf = std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
                                std::is_same_v<T, unsigned> || std::is_same_v<T, uint64_t> ||
                                std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                                std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, timeutil::Duration>;

// The visitor a record's Describe receives.
class Fields {
 public:
  virtual ~Fields() = default;

  template <class T>
  void Field(std::string_view name, T& field, const Tags& tags = {}) {
    if constexpr (std::is_base_of_v<cli::Value, T>) {
      OnValue(name, tags, std::shared_ptr<cli::Value>(&field, [](cli::Value*) {}));
    } else if constexpr (FlagValueLike<T>) {
      OnValue(name, tags, std::make_shared<Adapter<T>>(&field));
    } else if constexpr (Record<T>) {
      OnRecord(name, tags, false, [&field](Fields& f) { field.Describe(f); });
    } else if constexpr (IsRecordArray<T>::value) {
      OnArray(name, tags, field.size(), [&field](size_t i, Fields& f) { field[i].Describe(f); });
    } else {
      static_assert(kIsLeaf<T>, "invalid field type");
      OnLeaf(name, tags, Leaf(&field));
    }
  }

  // An embedded record: its fields take the parent's prefix.
  template <class T>
    requires Record<T>
  void Embed(T& record, const Tags& tags = {}) {
    OnRecord("", tags, true, [&record](Fields& f) { record.Describe(f); });
  }

 protected:
  virtual void OnValue(std::string_view name, const Tags& tags, std::shared_ptr<cli::Value> value) = 0;
  virtual void OnRecord(std::string_view name, const Tags& tags, bool embedded,
                        const std::function<void(Fields&)>& describe) = 0;
  virtual void OnArray(std::string_view name, const Tags& tags, size_t n,
                       const std::function<void(size_t, Fields&)>& describe) = 0;
  virtual void OnLeaf(std::string_view name, const Tags& tags, Leaf leaf) = 0;

 private:
  template <class T>
  class Adapter : public cli::Value {
   public:
    explicit Adapter(T* p) : p_(p) {}
    errs::Error Set(std::string_view text) override { return p_->Set(text); }
    std::string String() const override { return p_->String(); }
    std::string Type() const override { return std::string(p_->Type()); }

   private:
    T* p_;
  };
};

// Options of one binding, applied in order.
struct BindOption {
  std::optional<bool> dev{};
  std::optional<bool> test{};
  std::optional<bool> setup{};
  std::function<void(std::map<std::string, std::string>&)> vars{};
  std::string prefix{};
};

BindOption UseDevDefaults();
BindOption UseReleaseDefaults();
BindOption UseTestDefaults();
BindOption ConfigVar(std::string_view name, std::string value);
BindOption ConfDir(std::string_view path);
BindOption IdentityDir(std::string_view path);
BindOption Prefix(std::string_view prefix);
BindOption SetupCommand();

// Where each bound field lives, by key, for decoding settings into the record. Internal fields
// are listed too (they have no flag but can be set from files).
struct Binding {
  std::vector<std::pair<std::string, std::shared_ptr<cli::Value>>> fields;
  cli::Value* Find(std::string_view key) const;
};

namespace internal {
errs::Result<Binding> BindDescribed(FlagSet& flags, const std::function<void(Fields&)>& describe,
                                    const std::vector<BindOption>& opts);
[[noreturn]] void Die(const errs::Error& err);
}  // namespace internal

// Binds the record; declaration errors are returned.
template <Record T>
errs::Result<Binding> TryBind(FlagSet& flags, T& config, const std::vector<BindOption>& opts = {}) {
  return internal::BindDescribed(flags, [&config](Fields& f) { config.Describe(f); }, opts);
}

// Binds the record; a declaration error stops the program with its message.
template <Record T>
Binding Bind(FlagSet& flags, T& config, const std::vector<BindOption>& opts = {}) {
  auto b = TryBind(flags, config, opts);
  if (!b) internal::Die(b.error());
  return std::move(*b);
}

// The key name of a field name: "PeerCAWhitelistPath" -> "peer-ca-whitelist-path".
std::string KeyName(std::string_view field_name);

// Shell-style $NAME / ${NAME} expansion; unknown names become empty.
std::string Expand(std::string_view text, const std::function<std::string(std::string_view)>& lookup);
std::string ExpandEnv(std::string_view text);
// Lexical path cleaning; "" becomes ".".
std::string CleanPath(std::string_view path);

// The raw argument list the early lookups scan (program name first). Defaults to the
// process's own command line; programs set it from main before binding.
void SetArgs(std::vector<std::string> args);
const std::vector<std::string>& Args();

std::string FindFlagEarly(std::string_view name);
std::string DefaultsType();
// Registers the persistent flag "defaults" and returns the option of the chosen mode; an
// unsupported mode stops the program with "unsupported defaults value %q".
BindOption DefaultsFlag(cli::Command& cmd);
errs::Result<BindOption> TryDefaultsFlag(cli::Command& cmd);
void SetupFlag(const logger::Logger& log, cli::Command& cmd, std::string* dest, std::string_view name,
               std::string_view def, std::string_view usage);
void SetBoolAnnotation(FlagSet& flags, std::string_view name, std::string_view key, bool value);

}  // namespace cfgstruct
