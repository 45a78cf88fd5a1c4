/*
 * Carries an event from the emitting code to the attached destinations. A Scope stamps it with its
 * own name and the current time and passes it to its Registry, which submits the same object to
 * each destination on the caller's thread. Package picks a scope on the default registry from the
 * caller's source path.
 */
#include "occurlog/occurlog.h"

#include <string_view>

namespace occurlog {

void Registry::AddDestination(std::shared_ptr<Destination> d) {
  std::lock_guard lock(mu_);
  destinations_.push_back(std::move(d));
}

Scope Registry::ScopeNamed(std::vector<std::string> name) { return Scope(this, std::move(name)); }

void Registry::Emit(std::shared_ptr<const Event> ev) const {
  // The list is copied so that Submit runs without mu_. A destination that blocks then does not
  // hold up AddDestination or other emitters.
  std::vector<std::shared_ptr<Destination>> dests;
  {
    std::lock_guard lock(mu_);
    if (destinations_.empty()) return;
    dests = destinations_;
  }
  EventList list{std::move(ev)};
  for (const auto& d : dests) d->Submit(list);
}

size_t Registry::Destinations() const {
  std::lock_guard lock(mu_);
  return destinations_.size();
}

void Scope::Event(std::string name, std::vector<pb::Tag> tags) const {
  // Inside Scope the plain name Event means this method, so the type needs its namespace.
  auto ev = std::make_shared<occurlog::Event>();
  ev->Name = std::move(name);
  ev->Scope = name_;
  ev->Timestamp = timeutil::Time::Now();
  ev->Tags = std::move(tags);
  reg_->Emit(std::move(ev));
}

Registry& Default() {
  // Allocated once and not destroyed, so scopes can still emit during program exit.
  static auto* reg = new Registry();
  return *reg;
}

std::string CallerPackage(std::source_location loc) {
  std::string_view file = loc.file_name();
  if (file.empty()) return "unknown";
  // The tree's root is where this file's own directory starts.
  std::string_view self = std::source_location::current().file_name();
  // Must match this file's path in the tree. If it does not, root stays empty and the caller's
  // path is used uncut.
  constexpr std::string_view kSelf = "occurlog/occurlog.cc";
  std::string_view root = self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  // With root "/src/", "/src/occurlog/pb/pb.cc" becomes "occurlog/pb/pb.cc", and the result is
  // "occurlog/pb".
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return "unknown";
  std::string_view dir = file.substr(0, slash);
  if (dir.find('/') == std::string_view::npos) return "/" + std::string(dir);
  return std::string(dir);
}

// loc must be passed on, or CallerPackage would report this file instead of the caller's.
Scope Package(std::source_location loc) { return Default().ScopeNamed({CallerPackage(loc)}); }

pb::Tag CopyTag(const pb::Tag& t) {
  pb::Tag out;
  out.Key = t.Key;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, pb::Tag_Timestamp>) {
          pb::Tag_Timestamp ts;
          // The pointer is a unique_ptr and cannot be copied, so the timestamp is cloned. A null
          // pointer stays null in the copy.
          if (v.Timestamp) ts.Timestamp = std::make_unique<pb::Timestamp>(*v.Timestamp);
          out.Value = std::move(ts);
        } else {
          out.Value = v;
        }
      },
      t.Value);
  return out;
}

}  // namespace occurlog
