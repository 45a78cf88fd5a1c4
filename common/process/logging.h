// Logger construction from the process-wide "log.*" settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "platform/logenc/logenc.h"
#include "platform/logger/logger.h"

namespace process {

// A log level as a flag value.
class LevelValue : public cli::Value {
 public:
  logger::Level level = logger::Level::Info;
  errs::Error Set(std::string_view text) override;
  std::string String() const override { return std::string(logger::LevelName(level)); }
  std::string Type() const override { return "Level"; }
};

// The "log.*" settings.
struct LogConfig {
  LevelValue Level;
  bool Development = false;
  bool Caller = false;
  bool Stack = false;
  std::string Encoding;
  std::string Output;
  std::string CustomLevel;  // accepted and ignored

  void Describe(cfgstruct::Fields& f);
};

// The process-wide log settings (bound into StandardFlags() on first use).
LogConfig& LogSettings();
namespace internal {
LogConfig& LogStorage();  // the storage, without binding
}

struct LoggerResult {
  logger::Logger log;
  logger::AtomicLevel level;
};

// Builds the logger of a program from the log settings.
errs::Result<LoggerResult> NewLoggerWithOutputPathsAndAtomicLevel(std::string_view program,
                                                                  const std::vector<std::string>& outputs);

// The "pretty" encoding: a time/level/message line, then one tab-indented line per field.
errs::Result<std::shared_ptr<logenc::Encoder>> NewPrettyEncoder(const logenc::EncoderConfig& cfg);

// Registers "winfile", "pretty" and "gcloudlogging" once; aborts when a name is taken.
void RegisterLogEncoders();

}  // namespace process
