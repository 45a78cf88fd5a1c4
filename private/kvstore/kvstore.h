// The small key/value interface the revocation database is written against, and the error
// classes every store shares.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace kvstore {

// Keys and values are byte strings; std::string compares them bytewise and unsigned, a proper
// prefix first.
using Key = std::string;
using Value = std::string;

extern const errs::Class kErrEmptyKey;      // "empty key", no text
extern const errs::Class kErrKeyNotFound;   // "key not found", the key quoted
extern const errs::Class kErrValueChanged;  // "value changed", the key quoted

errs::Error EmptyKey();
errs::Error KeyNotFound(std::string_view key);
errs::Error ValueChanged(std::string_view key);

// Walk callback; key and value are valid only during the call.
using RangeFunc = std::function<errs::Error(const context::Context&, std::string_view key, std::string_view value)>;

// A key/value store. Implementations are safe for use from any number of threads.
class Store {
 public:
  virtual ~Store() = default;

  virtual errs::Error Close() = 0;
  // One atomic step; an absent (nullopt) value differs from an empty one:
  //   stored == old (both given)      -> new stored, or the key deleted when new is absent
  //   stored differs, or old absent   -> "value changed"
  //   nothing stored, old given       -> "key not found"
  //   nothing stored, old absent      -> new stored when given, else nothing written
  virtual errs::Error CompareAndSwap(const context::Context& ctx, const Key& key, const std::optional<Value>& old_value,
                                     const std::optional<Value>& new_value) = 0;
  // Deleting a missing key succeeds.
  virtual errs::Error Delete(const context::Context& ctx, const Key& key) = 0;
  // A missing key fails with an error of class "key not found".
  virtual errs::Result<Value> Get(const context::Context& ctx, const Key& key) = 0;
  virtual errs::Error Put(const context::Context& ctx, const Key& key, const Value& value) = 0;
  // Calls fn for each key and value, stopping at its first error.
  virtual errs::Error Range(const context::Context& ctx, const RangeFunc& fn) = 0;
};

}  // namespace kvstore
