// A small expression language evaluated against an environment of named functions, named values
// and operator overrides. Configuration texts (placement and grouping definitions) are written
// in it.
//
// Syntax (blanks, tabs, carriage returns and line feeds separate tokens):
//
//   expr    := and { "||" and }
//   and     := cmp { "&&" cmp }
//   cmp     := primary [ ( "==" | "!=" | "<" | "<=" | ">" | ">=" ) primary ]
//   primary := literal | name | name "(" [ expr { "," expr } ] ")" | "(" expr ")"
//   name    := letter or "_", then letters, digits and "_"
//   literal := "text"   with the escapes \" \\ \n \r \t and \xHH
//            | `text`   raw: no escapes, may span lines
//            | integer  decimal digits with an optional leading "-": a 64-bit integer
//            | float    digits with a fraction ".digits" and/or an exponent "e[+-]digits", an
//                       optional leading "-": a 64-bit float
//
// "&&" binds tighter than "||", and both group from the left; comparisons do not chain.
//
// A name followed by "(" calls the environment's function of that name: the arguments are
// evaluated left to right and converted to the function's parameter kinds (Signature); a bare
// name gives the environment's value of that name. "&&", "||" and the comparisons are looked up
// in the environment first; an operator the environment does not define is built in:
//   - "&&", "||": on two booleans, evaluated from the left and stopping once the result is known;
//   - "==", "!=": equal kinds compare by content (integers and floats compare as numbers); values
//     of different kinds are not equal; objects are equal only to themselves;
//   - "<", "<=", ">", ">=": numbers as numbers, texts and byte strings bytewise; other kinds fail.
// With an override both operands are evaluated and handed to it.
//
// Limits: a text longer than kMaxLength bytes, or nested deeper than kMaxDepth (parentheses,
// calls and operator chains all count), is refused before anything is evaluated, so no text can
// exhaust the stack.
//
// Errors of the evaluator itself (syntax, unknown names, argument conversion) are of class
// "expression" and name the byte offset where parsing or evaluation stopped; an error returned
// by an environment function is returned unchanged.
//
// Everything here is immutable once built; one Env may be used from several threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errs/errs.h"

namespace expr {

extern const errs::Class kError;  // "expression"

inline constexpr size_t kMaxLength = 1 << 20;
inline constexpr int kMaxDepth = 256;

using Bytes = std::vector<uint8_t>;

// A value of a type the language does not know (filters, attributes, ...), shared immutably.
class Object {
 public:
  virtual ~Object() = default;
  // How messages name the type.
  virtual std::string_view TypeName() const = 0;
};

// An Object holding one value of type T under a given type name.
template <class T>
class Box final : public Object {
 public:
  Box(std::string_view type_name, T value) : type_name_(type_name), value_(std::move(value)) {}
  const T& Get() const { return value_; }
  std::string_view TypeName() const override { return type_name_; }

 private:
  std::string_view type_name_;
  T value_;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, std::shared_ptr<const Object>>;

  // Nil.
  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: values convert implicitly, like literals
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT
  template <std::derived_from<Object> T>
  Value(std::shared_ptr<T> obj) : v_(std::shared_ptr<const Object>(std::move(obj))) {}  // NOLINT

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Float() const { return std::get_if<double>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Bytes* ByteString() const { return std::get_if<Bytes>(&v_); }
  const Object* Obj() const {
    const auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? p->get() : nullptr;
  }
  // The object as a T, or nullptr when the value is no T.
  template <class T>
  const T* Get() const {
    return dynamic_cast<const T*>(Obj());
  }
  template <class T>
  std::shared_ptr<const T> Share() const {
    const auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? std::dynamic_pointer_cast<const T>(*p) : nullptr;
  }

  // "<nil>", "bool", "int64", "float64", "string", "[]uint8", or the object's type name.
  std::string_view TypeName() const;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Operator symbols.
enum class Op { Eq, Ne, Lt, Le, Gt, Ge, And, Or };
// "==", "!=", "<", "<=", ">", ">=", "&&", "||".
std::string_view OpSymbol(Op op);

// What a function parameter takes; the evaluator converts each argument before the call.
struct Param {
  enum class Kind {
    Text,    // a text
    Int,     // a 64-bit integer
    Float,   // a 64-bit float; an integer is converted
    Any,     // any value, unchanged
    Object,  // a value for which `accepts` holds, unchanged
  };
  Kind kind = Kind::Any;
  // For Kind::Object: the type's name in messages and the test of a value.
  std::string_view type_name;
  bool (*accepts)(const Value&) = nullptr;

  static Param Text() { return {Kind::Text, "string", nullptr}; }
  static Param Int() { return {Kind::Int, "int64", nullptr}; }
  static Param Float() { return {Kind::Float, "float64", nullptr}; }
  static Param Any() { return {Kind::Any, "any", nullptr}; }
  template <class T>
  static Param Of(std::string_view type_name) {
    return {Kind::Object, type_name, [](const Value& v) { return v.Get<T>() != nullptr; }};
  }
};

struct Signature {
  std::vector<Param> params;
  // Set for functions taking any number of further arguments of this kind.
  std::optional<Param> variadic;
};

using Args = std::span<const Value>;
using Func = std::function<errs::Result<Value>(Args args)>;

class Env;
// An operator override: called with the environment and both operand values.
using OpFunc = std::function<errs::Result<Value>(const Env& env, const Value& left, const Value& right)>;

// An environment key: a name or an operator symbol.
using Key = std::variant<std::string, Op>;

// Names and operator symbols mapped to functions or values, in definition order. A later
// definition of a key replaces the earlier one in place. Built once, then only read.
class Env {
 public:
  struct Function {
    Signature signature;
    Func fn;
  };
  using Entry = std::variant<Function, OpFunc, Value>;

  Env() = default;
  explicit Env(size_t capacity) { entries_.reserve(capacity); }

  void Define(std::string name, Signature signature, Func fn);
  void DefineOp(Op op, OpFunc fn);
  void DefineValue(std::string name, Value value);

  const Entry* Find(std::string_view name) const;
  const OpFunc* FindOp(Op op) const;

  size_t size() const { return entries_.size(); }
  // The keys in definition order.
  std::vector<Key> Keys() const;

 private:
  void Put(Key key, Entry entry);
  std::vector<std::pair<Key, Entry>> entries_;
};

// Parses and evaluates `text` against `env`.
errs::Result<Value> Eval(std::string_view text, const Env& env);

// Evaluates the operation `left op right` of two values: the environment's override of op when
// it has one, else the built-in operator.
errs::Result<Value> EvalBinary(Op op, const Value& left, const Value& right, const Env& env);

}  // namespace expr
