/*
 * Turns the bound log settings into a working logger. NewLoggerWithOutputPathsAndAtomicLevel first
 * registers the extra sink and encoders, then reads the settings, picks an encoding and its key
 * names, and passes everything to logenc::Build. PrettyEncoder and OpenWinFile are reached through
 * those registrations, by name. The settings live in one process-wide record that LogSettings
 * binds to flags before returning it.
 */
#include "common/process/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/process/gcloudlogging/gcloudlogging.h"
#include "common/process/process.h"

namespace process {

// The level is assigned only after a successful parse, so a bad text leaves the earlier value in
// force.
errs::Error LevelValue::Set(std::string_view text) {
  auto l = logger::ParseLevel(text);
  if (!l) return errs::Newf("unrecognized level: \"{}\"", text);
  level = *l;
  return {};
}

void LogConfig::Describe(cfgstruct::Fields& f) {
  f.Field("Level", Level, {.help = "the minimum log level to log", .release_default = "info", .dev_default = "debug"});
  f.Field("Development", Development,
          {.help = "if true, set logging to development mode", .release_default = "false", .dev_default = "true"});
  f.Field("Caller", Caller,
          {.help = "if true, log function filename and line number", .release_default = "false", .dev_default = "true"});
  f.Field("Stack", Stack, {.help = "if true, log stack traces", .release_default = "false", .dev_default = "true"});
  // No default is given, so an unset encoding stays empty and the logger builder chooses one by
  // program name.
  f.Field("Encoding", Encoding,
          {.help = "configures log encoding. can either be 'console', 'json', 'pretty', or 'gcloudlogging'."});
  f.Field("Output", Output, {.help = "can be stdout, stderr, or a filename", .def = "stderr"});
  f.Field("CustomLevel", CustomLevel,
          {.help = "custom level overrides for specific loggers in the format NAME1=ERROR,NAME2=WARN,... Only level "
                   "increment is supported, and only for selected loggers!"});
}

namespace internal {
LogConfig& LogStorage() {
  // Allocated once and never freed, so code running during process exit can still read it.
  static LogConfig* cfg = new LogConfig();
  return *cfg;
}
}  // namespace internal

LogConfig& LogSettings() {
  // Binding itself goes through LogStorage(); calling LogSettings() from there would re-enter the
  // same call_once and hang.
  InitProcessSettings();
  return internal::LogStorage();
}

namespace {

const char* Color(logger::Level l) {
  switch (l) {
    case logger::Level::Debug: return "\x1b[32m";
    case logger::Level::Info: return "\x1b[34m";
    case logger::Level::Warn: return "\x1b[35m";
    default: return "\x1b[31m";
  }
}

class PrettyEncoder : public logenc::Encoder {
 public:
  explicit PrettyEncoder(logenc::EncoderConfig cfg) : cfg_(std::move(cfg)) {}

  // The extras and context parameters are unnamed because nothing from them is printed: only the
  // time, level, message and the call's own fields appear.
  void EncodeEntry(const logger::Entry& entry, const logenc::EntryExtras&, std::span<const logger::Field>,
                   std::span<const logger::Field> fields, std::string* out) const override {
    auto since = entry.time.time_since_epoch();
    std::time_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm tm{};
    // Fills the local tm, so threads encoding at once don't share the static buffer that localtime
    // would use.
    localtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(*out), "{:02}:{:02}:{:02}.{:03}\t{}{}\x1b[0m\t{}\n", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, millis, Color(entry.level), *logenc::CapitalLevel(entry.level), entry.message);
    for (const auto& f : fields) {
      // One field may give several keys: an error gives "<key>" and "<key>Verbose".
      std::map<std::string, std::string> keys;
      // The map is rebuilt for each field, so fields keep their call order; within one field,
      // sorting puts "error" before "errorVerbose".
      keys[f.key] = logenc::ValueText(f.value);
      // The detailed form symbolizes a stack: only when it is written.
      if (const auto* e = std::get_if<errs::Error>(&f.value); e && *e && (cfg_.development || f.key != "error")) {
        if (std::string d = e->Detailed(); d != e->Text()) keys[f.key + "Verbose"] = std::move(d);
      }
      for (const auto& [k, v] : keys) {
        // The generated "errorVerbose" is already held back above outside development; this also
        // drops a field that the caller named so.
        if (k == "errorVerbose" && !cfg_.development) continue;
        out->push_back('\t');
        out->append(k);
        out->append(": ");
        for (char c : v) {
          out->push_back(c);
          // A tab after each newline keeps continuation lines indented: key "k" with value "a\nb"
          // prints as "\tk: a\n\tb\n".
          if (c == '\n') out->push_back('\t');
        }
        out->push_back('\n');
      }
    }
  }

 private:
  logenc::EncoderConfig cfg_;
};

// "winfile:///C:/logs/a.log" opens "C:/logs/a.log".
errs::Result<std::shared_ptr<logenc::Sink>> OpenWinFile(std::string_view url) {
  // Without a colon, find gives npos and adding 1 wraps to 0, so the whole text is kept.
  std::string_view rest = url.substr(url.find(':') + 1);
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    size_t slash = rest.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (path.empty()) return errs::Unexpected(errs::Newf("winfile: empty path in {}", url));
  std::string file(path.substr(1));
  if (file.empty()) return errs::Unexpected(errs::Newf("winfile: empty path in {}", url));
  // O_APPEND puts each write at the current end of the file, so existing content is kept; a new
  // file is accessible to its owner only.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Unexpected(errs::Newf("open {}: {}", file, std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return errs::Unexpected(errs::Newf("open {}: {}", file, std::strerror(errno)));
  }
  return logenc::NewFileSink(f, true);
}

}  // namespace

errs::Result<std::shared_ptr<logenc::Encoder>> NewPrettyEncoder(const logenc::EncoderConfig& cfg) {
  return std::shared_ptr<logenc::Encoder>(std::make_shared<PrettyEncoder>(cfg));
}

void RegisterLogEncoders() {
  // Every logger build calls this function, and a repeated registration would find its own names
  // taken and abort.
  static std::once_flag once;
  std::call_once(once, [] {
    auto die = [](const char* what, const errs::Error& e) {
      std::fprintf(stderr, "%s%s\n", what, e.Text().c_str());
      std::abort();
    };
    if (auto e = logenc::RegisterSink("winfile", OpenWinFile)) die("Unable to register winfile sink: ", e);
    if (auto e = logenc::RegisterEncoder("pretty", NewPrettyEncoder)) die("Unable to register pretty encoder: ", e);
    if (auto e = logenc::RegisterEncoder("gcloudlogging", gcloudlogging::NewEncoder)) {
      die("Unable to register gcloudlogging encoder: ", e);
    }
  });
}

errs::Result<LoggerResult> NewLoggerWithOutputPathsAndAtomicLevel(std::string_view program,
                                                                  const std::vector<std::string>& outputs) {
  // Must come before Build, which is given the encoding and sinks by name.
  RegisterLogEncoders();
  const LogConfig& lc = LogSettings();
  std::string encoding = lc.Encoding;
  if (encoding.empty()) encoding = program == "fetchlane" ? "pretty" : "console";

  logenc::Config cfg;
  cfg.level = logger::AtomicLevel(lc.Level.level);
  cfg.development = lc.Development;
  cfg.caller = lc.Caller;
  cfg.stacktrace = lc.Stack;
  cfg.encoding = encoding;
  cfg.output_paths = outputs;
  // Testing the setting rather than the resolved encoding is enough, since the fallback is only
  // ever "pretty" or "console".
  if (lc.Encoding == "gcloudlogging") {
    cfg.encoder = gcloudlogging::NewEncoderConfig();
  } else {
    logenc::EncoderConfig& e = cfg.encoder;
    e.message_key = "M";
    e.level_key = "L";
    const char* notime = std::getenv("QUARN_LOG_NOTIME");
    // Any non-empty value, even "0", blanks the time key. PrettyEncoder doesn't consult the key
    // and prints the time regardless.
    e.time_key = notime && *notime ? "" : "T";
    e.name_key = "N";
    e.caller_key = "C";
    e.stacktrace_key = "S";
    e.line_ending = "\n";
    e.encode_level = logenc::CapitalLevel;
  }
  auto log = logenc::Build(cfg);
  if (!log) return errs::Unexpected(log.error());
  // Returns the same level object that Build received, so the caller can hold it beside the
  // logger.
  return LoggerResult{std::move(*log), cfg.level};
}

}  // namespace process
