/*
 * Keeps one process-wide ServiceFactory, built from the default REST options on first use, and
 * looks up descriptor fields by name.
 */
#include "occurlog/bigquery/service.h"

#include <mutex>

#include "occurlog/bigquery/rest.h"

namespace bigquery {

const errs::Class kNotFound("bigquery: not found");

const Descriptor::Field* Descriptor::Find(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

namespace {

std::mutex factory_mu;

// The reference reaches the shared object itself, so callers hold factory_mu while they use it.
ServiceFactory& Factory() {
  static auto* f = new ServiceFactory(RestServiceFactory(DefaultRestOptions()));
  return *f;
}

}  // namespace

ServiceFactory SetServiceFactory(ServiceFactory f) {
  std::lock_guard lock(factory_mu);
  ServiceFactory prev = Factory();
  Factory() = std::move(f);
  return prev;
}

ServiceFactory CurrentServiceFactory() {
  std::lock_guard lock(factory_mu);
  return Factory();
}

}  // namespace bigquery
