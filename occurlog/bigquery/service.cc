#include "occurlog/bigquery/service.h"

#include <mutex>

namespace bigquery {

const errs::Class kNotFound("bigquery: not found");

const Descriptor::Field* Descriptor::Find(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

namespace {

std::mutex factory_mu;

ServiceFactory& Factory() {
  static auto* f = new ServiceFactory{
      [](const context::Context&, const std::string& project,
         const ClientOption&) -> errs::Result<std::unique_ptr<Service>> {
        return errs::Unexpected(
            errs::Newf("bigquery: no BigQuery client in this build; cannot connect to project {}", project));
      },
      [](const context::Context&, const std::string& project,
         const ClientOption&) -> errs::Result<std::unique_ptr<WriteService>> {
        return errs::Unexpected(
            errs::Newf("bigquery: no Storage Write client in this build; cannot connect to project {}", project));
      }};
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
