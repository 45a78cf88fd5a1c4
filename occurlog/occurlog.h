// Event telemetry: code emits named events with typed tags through a Scope, and the registry hands
// each event to every attached Destination. Destinations never report failures to the emitter.
//
// Destinations are attached during start-up, before events are emitted (AddDestination takes a
// lock all the same, so a late attachment is safe). Events are shared read-only between the
// destinations that receive them.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "occurlog/pb/pb.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace occurlog {

struct Event {
  std::string Name;
  std::vector<std::string> Scope;
  timeutil::Time Timestamp;
  std::vector<pb::Tag> Tags;
};

using EventList = std::vector<std::shared_ptr<const Event>>;

class Destination {
 public:
  virtual ~Destination() = default;
  // Runs until ctx ends.
  virtual void Run(const context::Context& ctx) = 0;
  virtual void Submit(const EventList& events) = 0;
};

class Scope;

class Registry {
 public:
  void AddDestination(std::shared_ptr<Destination> d);
  Scope ScopeNamed(std::vector<std::string> name);
  // Emits one event to every destination in attachment order.
  void Emit(std::shared_ptr<const Event> ev) const;
  size_t Destinations() const;

 private:
  mutable std::mutex mu_;  // guards destinations_
  std::vector<std::shared_ptr<Destination>> destinations_;
};

class Scope {
 public:
  Scope(Registry* reg, std::vector<std::string> name) : reg_(reg), name_(std::move(name)) {}
  void Event(std::string name, std::vector<pb::Tag> tags = {}) const;
  const std::vector<std::string>& Name() const { return name_; }

 private:
  Registry* reg_;
  std::vector<std::string> name_;
};

// The process-wide registry.
Registry& Default();

// The package of the calling code: the directory of its source file relative to the tree, or
// "unknown". A package directly at the top gives "/" and its name.
std::string CallerPackage(std::source_location loc = std::source_location::current());
// The scope of the process-wide registry named after the calling package.
Scope Package(std::source_location loc = std::source_location::current());

// A deep copy of a tag (tags hold their timestamp by pointer).
pb::Tag CopyTag(const pb::Tag& t);

}  // namespace occurlog
