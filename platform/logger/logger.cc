/*
 * Implements the logger handle and a plain console core. Named and With return changed copies that
 * share the parent's core, so a parent is never altered by its children. LogAt checks the level,
 * assembles an Entry and calls the core's Write before returning. The entry and the field spans
 * only view memory of the logger and the caller, so a core that keeps something beyond Write has
 * to copy it.
 */
#include "platform/logger/logger.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF. Spaces are not trimmed, so " info" is not recognised.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "fatal") return Level::Fatal;
  return std::nullopt;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  // Naming a root "a" and then that child "b" gives "a.b"; an empty name adds no dot.
  child.name_ = name_.empty() ? std::string(name) : fmt::format("{}.{}", name_, name);
  return child;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields.empty()) return child;
  // The parent's vector may be shared with other loggers, so the child gets a new one: old fields
  // first, then the added ones. Each With copies the whole context.
  auto merged = std::make_shared<std::vector<Field>>();
  if (context_) *merged = *context_;
  for (Field& f : fields) merged->push_back(std::move(f));
  child.context_ = std::move(merged);
  return child;
}

Logger Logger::With(std::initializer_list<Field> fields) const { return With(std::vector<Field>(fields)); }

void Logger::LogAt(Level level, std::string_view message, std::initializer_list<Field> fields,
                   std::source_location caller) const {
  if (!Enabled(level)) return;
  // This must be read in LogAt itself. LogAt is never inlined while the public logging methods
  // always are, so its return address lies in the function that logged.
  auto pc = reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  Entry entry{level, std::chrono::system_clock::now(), name_, message, caller, pc};
  std::span<const Field> context;
  // A logger without context passes an empty span.
  if (context_) context = *context_;
  core_->Write(entry, context, std::span<const Field>(fields.begin(), fields.size()));
}

std::string FieldText(const Field::Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds v) const {
      // Durations are printed as seconds: 1500 ms gives "1.5s".
      return fmt::format("{}", std::chrono::duration<double>(v).count()) + "s";
    }
    std::string operator()(const errs::Error& e) const { return e ? e.Text() : "<nil>"; }
    std::string operator()(std::chrono::system_clock::time_point t) const {
      return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(t));
    }
  };
  return std::visit(Visitor{}, value);
}

namespace {

class ConsoleCore : public Core {
 public:
  ConsoleCore(AtomicLevel level, std::FILE* out) : level_(std::move(level)), out_(out) {}

  bool Enabled(Level level) const override { return level_.Enabled(level); }

  void Write(const Entry& entry, std::span<const Field> context, std::span<const Field> fields) override {
    std::string line = fmt::format("{:%FT%T}Z\t{}\t", std::chrono::floor<std::chrono::milliseconds>(entry.time),
                                   Upper(LevelName(entry.level)));
    if (!entry.logger_name.empty()) {
      line += entry.logger_name;
      line += '\t';
    }
    line += entry.message;
    if (!context.empty() || !fields.empty()) {
      line += "\t{";
      bool first = true;
      for (auto part : {context, fields}) {
        for (const Field& f : part) {
          line += first ? "" : ", ";
          first = false;
          line += fmt::format("\"{}\": ", f.key);
          bool quoted = std::holds_alternative<std::string>(f.value) || std::holds_alternative<errs::Error>(f.value) ||
                        std::holds_alternative<std::chrono::system_clock::time_point>(f.value);
          // Durations, numbers and booleans stay bare, as in "took": 1.5s, so the braces hold text
          // for reading rather than strict JSON.
          line += quoted ? fmt::format("\"{}\"", FieldText(f.value)) : FieldText(f.value);
        }
      }
      line += "}";
    }
    line += '\n';
    // The line is complete before the lock is taken, so threads wait for each other only during
    // the write.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
  }

  void Sync() override {
    std::lock_guard lock(mu_);
    // Write does not flush, so on a buffered stream lines may stay in memory until Sync, which
    // Logger::Fatal calls itself.
    std::fflush(out_);
  }

 private:
  static std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

  AtomicLevel level_;
  std::mutex mu_;  // serialises whole lines
  // Not owned: the core never closes it, so the stream has to outlive the core.
  std::FILE* out_;
};

}  // namespace

std::shared_ptr<Core> NewConsoleCore(AtomicLevel level, std::FILE* out) {
  return std::make_shared<ConsoleCore>(std::move(level), out);
}

}  // namespace logger
