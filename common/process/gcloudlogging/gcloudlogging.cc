/*
 * Splits each log entry between two writers. EncodeEntry sorts the call's fields by stored type
 * into a labels object or a remainder, builds the labels, timestamp and source location as ready
 * JSON text, and hands these to the inner JSONEncoder as a tail beside the context fields.
 * NewEncoderConfig supplies the matching keys and encodeLevel, and NewEncoder wraps whichever
 * config it is given.
 */
#include "common/process/gcloudlogging/gcloudlogging.h"

#include <vector>

#include <fmt/format.h>

namespace gcloudlogging {

namespace {

bool IsLabelKind(const logger::Field::Value& v) {
  return std::holds_alternative<std::string>(v) || std::holds_alternative<errs::Error>(v);
}

class Encoder : public logenc::Encoder {
 public:
  explicit Encoder(const logenc::EncoderConfig& cfg) : json_(cfg) {}

  void EncodeEntry(const logger::Entry& entry, const logenc::EntryExtras& extras,
                   std::span<const logger::Field> context, std::span<const logger::Field> fields,
                   std::string* out) const override {
    std::vector<logger::Field> rest;
    rest.reserve(fields.size());
    // The object is assembled by hand, so one `first` flag has to run through all AppendField
    // calls, the logger name's included. With no text-like field and no name the result is "{}",
    // and the labels key is still written.
    std::string labels = "{";
    bool first = true;
    for (const auto& f : fields) {
      if (IsLabelKind(f.value)) {
        json_.AppendField(f, &first, &labels);
      } else {
        rest.push_back(f);
      }
    }
    if (!entry.logger_name.empty()) json_.AppendField(logger::String("name", std::string(entry.logger_name)), &first, &labels);
    labels.push_back('}');

    auto since = entry.time.time_since_epoch();
    // Floor, not truncation, keeps nanos within 0 to 999999999 even before the epoch: -0.25 s
    // becomes seconds -1 and nanos 750000000, while 1.5 s becomes 1 and 500000000.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::vector<std::pair<std::string, std::string>> tail;
    tail.emplace_back(std::string(kLabelsKey), std::move(labels));
    tail.emplace_back("timestamp", fmt::format("{{\"seconds\":{},\"nanos\":{}}}", secs.count(), nanos));
    if (extras.caller) {
      std::string loc = "{\"file\":";
      // The file name needs JSON quoting and escaping; the line and pc below are plain digits, so
      // format can quote them directly.
      logenc::AppendJSONString(entry.caller.file_name(), &loc);
      // "function" holds the call site's program counter in decimal, as text.
      loc += fmt::format(",\"line\":\"{}\",\"function\":\"{}\"}}", entry.caller.line(), entry.pc);
      tail.emplace_back(std::string(kSourceLocationKey), std::move(loc));
    }
    // Declared outside the block so the joined text is still alive during EncodeWithTail, even if
    // e.message merely refers to it.
    std::string message;
    logger::Entry e = entry;
    if (!extras.stack.empty()) {
      message = fmt::format("{}\n{}", entry.message, extras.stack);
      e.message = message;
    }
    // The stack is part of the message; the inner encoder gets none.
    json_.EncodeWithTail(e, logenc::EntryExtras{false, {}}, context, rest, tail, out);
  }

 private:
  logenc::JSONEncoder json_;
};

}  // namespace

logenc::EncoderConfig NewEncoderConfig() {
  logenc::EncoderConfig c;
  c.message_key = "message";
  c.level_key = "severity";
  c.line_ending = "\n";
  c.encode_level = encodeLevel;
  return c;
}

std::optional<std::string> encodeLevel(logger::Level level) {
  switch (level) {
    case logger::Level::Debug: return "DEBUG";
    case logger::Level::Info: return "INFO";
    case logger::Level::Warn: return "WARNING";
    case logger::Level::Error: return "ERROR";
    case logger::Level::Fatal: return "EMERGENCY";
  }
  // Reached only for a value outside the five named levels.
  return std::nullopt;
}

errs::Result<std::shared_ptr<logenc::Encoder>> NewEncoder(const logenc::EncoderConfig& cfg) {
  return std::shared_ptr<logenc::Encoder>(std::make_shared<Encoder>(cfg));
}

}  // namespace gcloudlogging
