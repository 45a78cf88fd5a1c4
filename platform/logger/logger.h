// A structured logger: a message plus typed key/value fields, named child loggers, levels and
// an adjustable level shared by a logger tree.
//
// Logger is a cheap, copyable, immutable handle over a Core, the sink that encodes and writes
// entries. The encoders ("console", "json", ...) are Cores; the logger itself only filters by
// level and assembles the entry. Every method is thread-safe when the Core is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errs/errs.h"

namespace logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);
// Accepts the names above in any case; "warning" is taken for "warn".
std::optional<Level> ParseLevel(std::string_view text);

struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                             errs::Error, std::chrono::system_clock::time_point>;
  std::string key;
  Value value;
};

inline Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline Field Uint(std::string key, uint64_t value) { return {std::move(key), value}; }
inline Field Float(std::string key, double value) { return {std::move(key), value}; }
inline Field Bool(std::string key, bool value) { return {std::move(key), value}; }
inline Field Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), value}; }
inline Field Time(std::string key, std::chrono::system_clock::time_point value) {
  return {std::move(key), value};
}
// The error under the key "error".
inline Field Err(errs::Error err) { return {"error", std::move(err)}; }
inline Field NamedError(std::string key, errs::Error err) { return {std::move(key), std::move(err)}; }

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;  // "" for the root, "a.b" for a child b of a child a
  std::string_view message;
  std::source_location caller;
  // The program counter of the call site (the return address of the logging call); 0 when
  // unknown.
  uintptr_t pc = 0;
};

// The sink of a logger tree.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // `context` holds the fields added with Logger::With, `fields` those of the call.
  virtual void Write(const Entry& entry, std::span<const Field> context, std::span<const Field> fields) = 0;
  virtual void Sync() {}
};

// A level that can be changed while loggers use it; copies share one value.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::Info) : level_(std::make_shared<std::atomic<int8_t>>(int8_t(level))) {}
  Level Get() const { return Level(level_->load(std::memory_order_relaxed)); }
  void Set(Level level) { level_->store(int8_t(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return int8_t(level) >= level_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<int8_t>> level_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // A child whose name is this one's name, ".", and `name` (or `name` alone at the root).
  Logger Named(std::string_view name) const;
  // A child whose entries carry `fields` before the fields of each call.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const { return core_ && core_->Enabled(level); }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<Core>& GetCore() const { return core_; }

  // The logging calls are inlined into the caller, so that the call site's program counter is
  // the return address of LogAt; the empty asm after the call keeps it from being a tail call.
  [[gnu::always_inline]] void Log(Level level, std::string_view message, std::initializer_list<Field> fields = {},
                                  std::source_location caller = std::source_location::current()) const {
    LogAt(level, message, fields, caller);
    asm volatile("");
  }
  [[gnu::always_inline]] void Debug(std::string_view message, std::initializer_list<Field> fields = {},
                                    std::source_location caller = std::source_location::current()) const {
    LogAt(Level::Debug, message, fields, caller);
    asm volatile("");
  }
  [[gnu::always_inline]] void Info(std::string_view message, std::initializer_list<Field> fields = {},
                                   std::source_location caller = std::source_location::current()) const {
    LogAt(Level::Info, message, fields, caller);
    asm volatile("");
  }
  [[gnu::always_inline]] void Warn(std::string_view message, std::initializer_list<Field> fields = {},
                                   std::source_location caller = std::source_location::current()) const {
    LogAt(Level::Warn, message, fields, caller);
    asm volatile("");
  }
  [[gnu::always_inline]] void Error(std::string_view message, std::initializer_list<Field> fields = {},
                                    std::source_location caller = std::source_location::current()) const {
    LogAt(Level::Error, message, fields, caller);
    asm volatile("");
  }
  // Writes at fatal level and syncs. It does not end the process: the caller decides how.
  [[gnu::always_inline]] void Fatal(std::string_view message, std::initializer_list<Field> fields = {},
                                    std::source_location caller = std::source_location::current()) const {
    LogAt(Level::Fatal, message, fields, caller);
    Sync();
  }

  void Sync() const {
    if (core_) core_->Sync();
  }

 private:
  [[gnu::noinline]] void LogAt(Level level, std::string_view message, std::initializer_list<Field> fields,
                               std::source_location caller) const;

  std::shared_ptr<Core> core_;
  std::string name_;
  std::shared_ptr<const std::vector<Field>> context_;
};

// A logger that discards everything.
inline Logger Nop() { return Logger(); }

// A simple line encoder for development and tests:
// "<RFC 3339 time>\t<LEVEL>\t<name>\t<message>\t{"key": value, ...}". The logger construction of
// the programs provides the full set of encoders.
std::shared_ptr<Core> NewConsoleCore(AtomicLevel level, std::FILE* out);
inline Logger NewConsole(AtomicLevel level, std::FILE* out = stderr) {
  return Logger(NewConsoleCore(std::move(level), out));
}

// Text of a field value as the console encoder prints it (strings unquoted).
std::string FieldText(const Field::Value& value);

}  // namespace logger
