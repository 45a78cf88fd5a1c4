// Encoders, outputs and construction of configured loggers on the logger base.
//
// An Encoder turns one entry into one line; it is immutable after construction and shared by
// every child of a logger. EncoderCore is the logger::Core that filters by level, encodes, and
// writes each line whole to every output (one mutex per output). Encoders and output schemes
// are registered by name in process-wide registries ("console" and "json" are built in).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/logger/logger.h"

namespace logenc {

// Which keys an encoder writes (an empty key leaves the element out) and in which forms.
struct EncoderConfig {
  std::string message_key;
  std::string level_key;
  std::string time_key;
  std::string name_key;
  std::string caller_key;
  std::string function_key;
  std::string stacktrace_key;
  std::string line_ending = "\n";
  // The level's text; nullopt writes the platform's lower-case name.
  std::function<std::optional<std::string>(logger::Level)> encode_level;
  bool development = false;  // adds "<key>Verbose" for errors with a detailed form
};

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::optional<std::string> CapitalLevel(logger::Level level);
// RFC 3339 with whole seconds and the local zone offset ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);
// The last directory, the file name and the line: "process/exec.cc:42".
std::string ShortCaller(const std::source_location& loc);

// What an encoder gets besides the entry.
struct EntryExtras {
  bool caller = false;     // write the call site
  std::string_view stack;  // empty: no stack trace
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void EncodeEntry(const logger::Entry& entry, const EntryExtras& extras, std::span<const logger::Field> context,
                           std::span<const logger::Field> fields, std::string* out) const = 0;
};

// The JSON encoder, usable by wrappers: `tail` holds (key, raw JSON value) pairs written after
// the fields.
class JSONEncoder : public Encoder {
 public:
  explicit JSONEncoder(EncoderConfig cfg, bool spaced = false) : cfg_(std::move(cfg)), spaced_(spaced) {}
  void EncodeEntry(const logger::Entry& entry, const EntryExtras& extras, std::span<const logger::Field> context,
                   std::span<const logger::Field> fields, std::string* out) const override;
  void EncodeWithTail(const logger::Entry& entry, const EntryExtras& extras, std::span<const logger::Field> context,
                      std::span<const logger::Field> fields,
                      std::span<const std::pair<std::string, std::string>> tail, std::string* out) const;
  // Appends `"key":value` (and the verbose error twin) with this encoder's separators.
  void AppendField(const logger::Field& f, bool* first, std::string* out) const;
  const EncoderConfig& Config() const { return cfg_; }

 private:
  void AppendKey(std::string_view key, bool* first, std::string* out) const;
  EncoderConfig cfg_;
  bool spaced_;
};

// Escapes a JSON text with its quotes.
void AppendJSONString(std::string_view s, std::string* out);
// The text form of a value as the plain (non-JSON) encoders print it: strings as they are,
// durations as "1h0m0s", times in RFC 3339, errors by their text.
std::string ValueText(const logger::Field::Value& v);

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg);

// An output of a logger.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errs::Error Write(std::string_view data) = 0;
  virtual errs::Error Sync() = 0;
};

// A sink over a FILE*, closing it when `owned`.
std::shared_ptr<Sink> NewFileSink(std::FILE* f, bool owned);
// "stderr", "stdout", a path (appended, created when missing), or "<scheme>:..." of a
// registered scheme ("file:" is a path).
errs::Result<std::shared_ptr<Sink>> OpenSink(std::string_view path);

using EncoderFactory = std::function<errs::Result<std::shared_ptr<Encoder>>(const EncoderConfig&)>;
using SinkFactory = std::function<errs::Result<std::shared_ptr<Sink>>(std::string_view url)>;
// Fail when the name is taken.
errs::Error RegisterEncoder(std::string_view name, EncoderFactory factory);
errs::Error RegisterSink(std::string_view scheme, SinkFactory factory);
errs::Result<std::shared_ptr<Encoder>> NewEncoder(std::string_view name, const EncoderConfig& cfg);

struct Config {
  logger::AtomicLevel level;
  bool development = false;
  bool caller = false;
  bool stacktrace = false;  // stack traces on errors (on warnings too in development)
  std::string encoding;
  EncoderConfig encoder;
  std::vector<std::string> output_paths;
};

class EncoderCore : public logger::Core {
 public:
  EncoderCore(logger::AtomicLevel level, std::shared_ptr<Encoder> enc, std::vector<std::shared_ptr<Sink>> sinks,
              bool caller, std::optional<logger::Level> stack_level);
  bool Enabled(logger::Level level) const override { return level_.Enabled(level); }
  void Write(const logger::Entry& entry, std::span<const logger::Field> context,
             std::span<const logger::Field> fields) override;
  void Sync() override;

 private:
  logger::AtomicLevel level_;
  std::shared_ptr<Encoder> enc_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  bool caller_;
  std::optional<logger::Level> stack_level_;
};

errs::Result<logger::Logger> Build(const Config& cfg);

// The current thread's call stack, one frame per line.
std::string CurrentStack(int skip);

}  // namespace logenc
