/*
 * Keeps one process-wide table of message factories and one of file descriptors behind a single
 * lock. Registration calls fill the tables and the find functions read them; each takes the lock
 * until it returns, so a lookup sees a registration entirely or not at all.
 */
#include "minwire/registry.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace minwire {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, MessageFactory, std::less<>> types;  // guarded by mu
  // Kept beside the map because the map iterates by name, while RegisteredTypes reports names in
  // the order they came.
  std::vector<std::string> order;                            // guarded by mu
  std::map<std::string, Span, std::less<>> files;            // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: registrations run from static init
  return *r;
}

}  // namespace

bool RegisterType(std::string_view full_name, MessageFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.types.find(full_name) != r.types.end()) {
    std::fprintf(stderr, "proto: duplicate proto type registered: %.*s\n", static_cast<int>(full_name.size()),
                 full_name.data());
    return false;
  }
  r.types.emplace(std::string(full_name), factory);
  r.order.emplace_back(full_name);
  return true;
}

void RegisterFile(std::string_view file_name, Span gz_descriptor) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry alone, so the first descriptor for a name stays and a repeat
  // is dropped silently. Only the view is stored.
  r.files.emplace(std::string(file_name), gz_descriptor);
}

MessageFactory FindType(std::string_view full_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(full_name);
  return it == r.types.end() ? nullptr : it->second;
}

std::optional<Span> FindFile(std::string_view file_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(file_name);
  if (it == r.files.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RegisteredTypes() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.order;
}

}  // namespace minwire
