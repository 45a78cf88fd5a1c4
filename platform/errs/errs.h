// Error values: classes, wrapping, joining, RPC codes and recorded call stacks.
//
// An Error is an immutable, cheaply copied value; the default-constructed Error means "no error"
// and tests false. Errors are tested by class membership (Class::Has) or by identity with a
// sentinel (Is), never by text. Error and Result are [[nodiscard]] and the build treats a dropped
// one as an error: a caller handles it or discards it with a cast to void and a reason.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/compat/expected.h"

namespace errs {

class Class;

class [[nodiscard]] Error {
 public:
  Error() = default;

  explicit operator bool() const { return rep_ != nullptr; }

  // The message: "class: text" for class errors, the joined texts for a group.
  const std::string& Text() const;
  // The class this error itself carries (not its causes), or nullptr.
  const Class* GetClass() const;
  // The wrapped cause, or no error.
  Error Cause() const;
  // The members of an error made by Combine; empty for any other error.
  std::span<const Error> Joined() const;
  // The RPC code attached to this error itself by WithCode (not found on its causes).
  std::optional<uint64_t> OwnCode() const;
  // The name given with the code by WithNamedCode; empty otherwise.
  const std::string& CodeName() const;
  // The detailed form the tools print on a failed run: for an error of a named class, its text
  // and then the call stack recorded where it was made, each frame as "\n\t<function>:<line>";
  // for any other error its text alone.
  std::string Detailed() const;

  // Identity: two errors are the same error when they share one value (sentinels).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend class Class;
  friend Error New(std::string text);
  friend Error WithCause(std::string text, Error cause);
  friend Error Combine(std::span<const Error> errors);
  friend Error WithCode(Error err, uint64_t code);
  friend Error WithNamedCode(Error err, uint64_t code, std::string name);
  friend std::optional<uint64_t> FindCode(const Error& err);
  friend bool Is(const Error& err, const Error& target);
  friend bool HasClass(const Error& err, const Class& cls);
};

// A value or an error: std::expected with its whole interface, as a class of its own because an
// alias cannot carry [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
};

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// A named error class. Classes are static objects compared by address.
class Class {
 public:
  explicit constexpr Class(std::string_view name) : name_(name) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  std::string_view Name() const { return name_; }

  // "name: text", or "name" alone for an empty text; records the call stack.
  Error New(std::string text) const;
  template <class... Args>
  Error Newf(fmt::format_string<Args...> format, Args&&... args) const {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  // Puts the error in this class; no error, or an error already of this class, is returned as
  // it is. The cause stays reachable, with its own class.
  Error Wrap(Error cause) const;
  // True when the error or any error in its chain carries this class.
  bool Has(const Error& err) const;

 private:
  std::string_view name_;
};

// A plain error with the given text.
Error New(std::string text);
template <class... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}
// An error with a complete text that keeps `cause` as its cause (the "%w" of a format).
// No cause gives a plain error.
Error WithCause(std::string text, Error cause);
// The common form: "<context>: <cause text>", keeping the cause. No cause gives no error.
Error Wrap(std::string_view context, const Error& cause);
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// Joins errors into one: the empty ones are dropped; none gives no error, one gives that error
// unchanged, several give a group whose text joins theirs with "; ".
Error Combine(std::span<const Error> errors);
inline Error Combine(std::initializer_list<Error> errors) {
  return Combine(std::span<const Error>(errors.begin(), errors.size()));
}

// Attaches an RPC status code; the text is unchanged. No error gives no error.
Error WithCode(Error err, uint64_t code);
// WithCode that also records a name for the code (rpcstatus's named status errors).
Error WithNamedCode(Error err, uint64_t code, std::string name);
// The first code found walking the chain (causes and joined members), if any.
std::optional<uint64_t> FindCode(const Error& err);

// True when `target` is `err` or anywhere in its chain (causes and joined members).
bool Is(const Error& err, const Error& target);
bool HasClass(const Error& err, const Class& cls);

// The shared end-of-stream sentinel, text "EOF".
const Error& Eof();

}  // namespace errs

template <>
struct fmt::formatter<errs::Error> : fmt::formatter<std::string_view> {
  auto format(const errs::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? std::string_view(err.Text()) : "<nil>", ctx);
  }
};
