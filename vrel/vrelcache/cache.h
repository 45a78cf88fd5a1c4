// Cache: values kept for the lifetime of one connection, carried in the connection's context.
//
// mu_ guards the map; the make function of LoadOrCreate runs under it and must not use the
// same cache.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/context/context.h"

namespace vrelcache {

class Cache {
 public:
  void Clear();
  void Store(const void* key, std::any value);
  // The stored value, or none.
  std::optional<std::any> Load(const void* key);
  std::any LoadOrCreate(const void* key, const std::function<std::any()>& make);

 private:
  std::mutex mu_;
  std::unique_ptr<std::unordered_map<const void*, std::any>> values_;  // made on first store
};

context::Context WithContext(const context::Context& ctx, std::shared_ptr<Cache> cache);
// The cache the context carries, or null.
Cache* FromContext(const context::Context& ctx);

}  // namespace vrelcache
