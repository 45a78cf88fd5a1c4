// The contract every kvstore::Store keeps, as one suite of checks that each store's tests run
// against a fresh, empty store.
#pragma once

#include <functional>
#include <memory>

#include "private/kvstore/kvstore.h"

namespace kvstoretest {

struct StoreTraits {
  // The embedded store counts a stored empty value as none; Redis keeps it.
  bool empty_value_is_none = false;
  // The embedded store walks keys in ascending order; Redis in its scan order.
  bool sorted_range = false;
  // The store's own error class around failures of its operations ("boltdb"), if any.
  const errs::Class* wrap_class = nullptr;
};

// Makes a new, empty store; called once per check.
using Factory = std::function<std::shared_ptr<kvstore::Store>()>;

// Runs every check with gtest assertions.
void RunContract(const Factory& make, const StoreTraits& traits);

}  // namespace kvstoretest
