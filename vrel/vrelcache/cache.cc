/*
 * A mutex-guarded map from pointer keys to values of any type, plus the functions that attach a
 * shared cache to a context and find it again.
 */
#include "vrel/vrelcache/cache.h"

namespace vrelcache {

namespace {
// Only the address serves as the context key; the value 0 is never read.
const int kCacheKey = 0;
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  values_.reset();
}

void Cache::Store(const void* key, std::any value) {
  std::lock_guard lock(mu_);
  if (!values_) values_ = std::make_unique<std::unordered_map<const void*, std::any>>();
  (*values_)[key] = std::move(value);
}

std::optional<std::any> Cache::Load(const void* key) {
  std::lock_guard lock(mu_);
  if (!values_) return std::nullopt;
  auto it = values_->find(key);
  if (it == values_->end()) return std::nullopt;
  return it->second;
}

std::any Cache::LoadOrCreate(const void* key, const std::function<std::any()>& make) {
  std::lock_guard lock(mu_);
  if (!values_) values_ = std::make_unique<std::unordered_map<const void*, std::any>>();
  auto it = values_->find(key);
  if (it != values_->end()) return it->second;
  // If make throws, nothing is stored and the next call tries again.
  std::any v = make();
  (*values_)[key] = v;
  return v;
}

context::Context WithContext(const context::Context& ctx, std::shared_ptr<Cache> cache) {
  return context::WithValue(ctx, &kCacheKey, std::move(cache));
}

Cache* FromContext(const context::Context& ctx) {
  auto* c = ctx.ValueAs<std::shared_ptr<Cache>>(&kCacheKey);
  // The pointer is borrowed: the shared_ptr in the context keeps the cache alive.
  return c ? c->get() : nullptr;
}

}  // namespace vrelcache
