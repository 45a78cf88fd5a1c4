/*
 * Turns log entries into text and writes them to one or more outputs. Build finds the encoder
 * factory by name, opens a sink for each output path and joins them in an EncoderCore. From then
 * on EncoderCore::Write takes a stack trace if the level asks for one, has the encoder append the
 * entry to a fresh string, and hands that same string to each sink in turn. The console encoder
 * borrows the JSON encoder's field code for the object at the end of its line. Custom encoders and
 * schemes must be registered before Build names them.
 */
#include "platform/logenc/logenc.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "platform/timeutil/timeutil.h"

namespace logenc {

std::optional<std::string> CapitalLevel(logger::Level level) {
  switch (level) {
    case logger::Level::Debug: return "DEBUG";
    case logger::Level::Info: return "INFO";
    case logger::Level::Warn: return "WARN";
    case logger::Level::Error: return "ERROR";
    case logger::Level::Fatal: return "FATAL";
  }
  // Reached for a value outside the enumerators; the encoders then fall back to logger::LevelName,
  // which gives "unknown".
  return std::nullopt;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounding down gives all instants of one second the same cache key. The cache is per thread, so
  // it needs no lock.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // Lines come in bursts within one second; the zone lookup is the costly part.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  if (secs == cached_secs) return cached;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: -12600 becomes
    // 12600, then 3 hours and 210 % 60 = 30 minutes, giving "-03:30".
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  cached = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  cached_secs = secs;
  return cached;
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  // For "/src/process/exec.cc" the slashes found are at 12 and 4, which leaves "process/exec.cc".
  // A path with fewer than two slashes is kept whole. The test for last > 0 matters because last -
  // 1 would otherwise wrap to npos and search the whole string again.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

void AppendJSONString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Copy a valid UTF-8 sequence; replace anything else.
      int n = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      // A sequence cut short by the end of s fails here, which keeps the loop below from reading
      // past the end.
      bool ok = n > 0 && i + n <= s.size();
      for (int k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (ok) {
        out->append(s.substr(i, n));
        // The loop's own i++ makes the last step past the sequence.
        i += n - 1;
      } else {
        // Just the one byte is consumed, so the text after it survives: the byte 0xc3 followed by
        // "(" comes out as the replacement escape and then "(".
        out->append("\\ufffd");
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string ValueText(const logger::Field::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const {
      // These spellings are not JSON numbers, so AppendJSONValue writes them as quoted strings.
      if (std::isnan(x)) return "NaN";
      if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", x);
    }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return timeutil::FormatDuration(d); }
    std::string operator()(const errs::Error& e) const { return e ? e.Text() : "<nil>"; }
    std::string operator()(std::chrono::system_clock::time_point t) const { return FormatTime(t); }
  };
  return std::visit(Visitor{}, v);
}

namespace {

// Finite doubles, integers and booleans go out bare because their text is already valid JSON.
// Everything else, including NaN and the infinities, is quoted and escaped.
void AppendJSONValue(const logger::Field::Value& v, std::string* out) {
  if (const auto* d = std::get_if<double>(&v); d && std::isfinite(*d)) {
    out->append(ValueText(v));
  } else if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
             std::holds_alternative<bool>(v)) {
    out->append(ValueText(v));
  } else {
    AppendJSONString(ValueText(v), out);
  }
}

}  // namespace

// The caller owns `first` and passes the same flag for a whole object, starting at true. That is
// how commas come out right when fields are added by several separate calls.
void JSONEncoder::AppendKey(std::string_view key, bool* first, std::string* out) const {
  if (!*first) out->append(spaced_ ? ", " : ",");
  *first = false;
  AppendJSONString(key, out);
  out->append(spaced_ ? ": " : ":");
}

void JSONEncoder::AppendField(const logger::Field& f, bool* first, std::string* out) const {
  AppendKey(f.key, first, out);
  AppendJSONValue(f.value, out);
  // The twin needs development mode, an error that is set, and a detailed form that differs from
  // the plain text. A field "error" then gains a second key, "errorVerbose".
  if (const auto* e = std::get_if<errs::Error>(&f.value); e && *e && cfg_.development) {
    std::string verbose = e->Detailed();
    if (verbose != e->Text()) {
      AppendKey(f.key + "Verbose", first, out);
      AppendJSONString(verbose, out);
    }
  }
}

void JSONEncoder::EncodeEntry(const logger::Entry& entry, const EntryExtras& extras,
                              std::span<const logger::Field> context, std::span<const logger::Field> fields,
                              std::string* out) const {
  EncodeWithTail(entry, extras, context, fields, {}, out);
}

void JSONEncoder::EncodeWithTail(const logger::Entry& entry, const EntryExtras& extras,
                                 std::span<const logger::Field> context, std::span<const logger::Field> fields,
                                 std::span<const std::pair<std::string, std::string>> tail, std::string* out) const {
  bool first = true;
  out->push_back('{');
  if (!cfg_.level_key.empty()) {
    AppendKey(cfg_.level_key, &first, out);
    // Both a missing encode_level and a nullopt from it lead to the lower-case level name.
    auto name = cfg_.encode_level ? cfg_.encode_level(entry.level) : std::nullopt;
    AppendJSONString(name ? *name : std::string(logger::LevelName(entry.level)), out);
  }
  if (!cfg_.time_key.empty()) {
    AppendKey(cfg_.time_key, &first, out);
    AppendJSONString(FormatTime(entry.time), out);
  }
  if (!entry.logger_name.empty() && !cfg_.name_key.empty()) {
    AppendKey(cfg_.name_key, &first, out);
    AppendJSONString(entry.logger_name, out);
  }
  if (extras.caller) {
    if (!cfg_.caller_key.empty()) {
      AppendKey(cfg_.caller_key, &first, out);
      AppendJSONString(ShortCaller(entry.caller), out);
    }
    if (!cfg_.function_key.empty()) {
      AppendKey(cfg_.function_key, &first, out);
      AppendJSONString(entry.caller.function_name(), out);
    }
  }
  if (!cfg_.message_key.empty()) {
    AppendKey(cfg_.message_key, &first, out);
    AppendJSONString(entry.message, out);
  }
  // Keys are not compared with one another, so a call field that repeats a context key is written
  // as a second member of the object.
  for (const auto& f : context) AppendField(f, &first, out);
  for (const auto& f : fields) AppendField(f, &first, out);
  for (const auto& [k, raw] : tail) {
    AppendKey(k, &first, out);
    // Appended without escaping: the tail's values must already be complete JSON, while its keys
    // are escaped like the others.
    out->append(raw);
  }
  if (!extras.stack.empty() && !cfg_.stacktrace_key.empty()) {
    AppendKey(cfg_.stacktrace_key, &first, out);
    AppendJSONString(extras.stack, out);
  }
  out->push_back('}');
  out->append(cfg_.line_ending);
}

namespace {

class ConsoleEncoder : public Encoder {
 public:
  // json_ copies cfg_, not the parameter, which has been moved from by then. This relies on cfg_
  // being declared before json_. The second argument selects ", " and ": " as separators.
  explicit ConsoleEncoder(EncoderConfig cfg) : cfg_(std::move(cfg)), json_(cfg_, true) {}

  void EncodeEntry(const logger::Entry& entry, const EntryExtras& extras, std::span<const logger::Field> context,
                   std::span<const logger::Field> fields, std::string* out) const override {
    bool first = true;
    auto elem = [&](std::string_view s) {
      if (!first) out->push_back('\t');
      first = false;
      out->append(s);
    };
    if (!cfg_.time_key.empty()) elem(FormatTime(entry.time));
    if (!cfg_.level_key.empty()) {
      auto name = cfg_.encode_level ? cfg_.encode_level(entry.level) : std::nullopt;
      elem(name ? *name : std::string(logger::LevelName(entry.level)));
    }
    if (!entry.logger_name.empty() && !cfg_.name_key.empty()) elem(entry.logger_name);
    if (extras.caller) {
      if (!cfg_.caller_key.empty()) elem(ShortCaller(entry.caller));
      if (!cfg_.function_key.empty()) elem(entry.caller.function_name());
    }
    if (!cfg_.message_key.empty()) elem(entry.message);
    if (!context.empty() || !fields.empty()) {
      // The object is built apart from the line with its own flag, so its commas do not depend on
      // the tabs between elements. Without fields the element is left out instead of showing "{}".
      std::string obj = "{";
      bool ffirst = true;
      for (const auto& f : context) json_.AppendField(f, &ffirst, &obj);
      for (const auto& f : fields) json_.AppendField(f, &ffirst, &obj);
      obj.push_back('}');
      elem(obj);
    }
    if (!extras.stack.empty() && !cfg_.stacktrace_key.empty()) {
      // The trace starts on a new line rather than after a tab, so such an entry covers several
      // lines.
      out->push_back('\n');
      out->append(extras.stack);
    }
    out->append(cfg_.line_ending);
  }

 private:
  EncoderConfig cfg_;
  JSONEncoder json_;
};

class FileSink : public Sink {
 public:
  FileSink(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  ~FileSink() override {
    // The standard streams are wrapped with owned false, so dropping their sinks leaves stderr and
    // stdout open.
    if (owned_) std::fclose(f_);
  }
  errs::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return errs::New("write error");
    // Lines must reach the file even when the process ends abruptly.
    std::fflush(f_);
    return {};
  }
  errs::Error Sync() override {
    std::lock_guard lock(mu_);
    std::fflush(f_);
    return {};
  }

 private:
  std::mutex mu_;  // serialises whole lines
  std::FILE* f_;
  bool owned_;
};

// One mutex guards both maps. The transparent comparator allows lookups by string_view without
// building a string.
struct Registries {
  std::mutex mu;
  std::map<std::string, EncoderFactory, std::less<>> encoders;
  std::map<std::string, SinkFactory, std::less<>> sinks;
};

// Built on first use, with the two built-in encoders in place before a caller can see it; C++
// makes this initialisation thread-safe. The object is never deleted, so it stays usable while
// other statics are being destroyed at exit.
Registries& Reg() {
  static Registries* r = [] {
    auto* reg = new Registries();
    reg->encoders["console"] = [](const EncoderConfig& c) -> errs::Result<std::shared_ptr<Encoder>> {
      return std::shared_ptr<Encoder>(NewConsoleEncoder(c));
    };
    reg->encoders["json"] = [](const EncoderConfig& c) -> errs::Result<std::shared_ptr<Encoder>> {
      return std::shared_ptr<Encoder>(std::make_shared<JSONEncoder>(c));
    };
    return reg;
  }();
  return *r;
}

// Takes a line such as "./app(_ZN1a1bEv+0x1c) [0x55]" and returns "a::b()", dropping module and
// offset. A line without a name between "(" and "+", or with one that cannot be demangled, comes
// back unchanged.
std::string Demangle(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  int status = 0;
  char* d = abi::__cxa_demangle(s.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return s;
  std::string out(d);
  // __cxa_demangle allocated this buffer with malloc, so it is copied and then released with free.
  std::free(d);
  return out;
}

}  // namespace

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg) { return std::make_unique<ConsoleEncoder>(std::move(cfg)); }

std::shared_ptr<Sink> NewFileSink(std::FILE* f, bool owned) { return std::make_shared<FileSink>(f, owned); }

errs::Result<std::shared_ptr<Sink>> OpenSink(std::string_view path) {
  // Shared by all callers, so loggers that write to the same standard stream also share one mutex
  // and their lines do not mix.
  static auto err_sink = NewFileSink(stderr, false);
  static auto out_sink = NewFileSink(stdout, false);
  if (path == "stderr") return err_sink;
  if (path == "stdout") return out_sink;
  std::string_view p = path;
  // "<scheme>:" with a scheme of letters, digits, "+", "-", "." starting with a letter.
  size_t colon = p.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(p[0]))) {
    std::string_view scheme = p.substr(0, colon);
    bool valid = true;
    for (char c : scheme) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    // A prefix that is no valid scheme, as in "logs/a:b" with its slash, falls through and the
    // whole text is used as a path.
    if (valid && scheme != "file") {
      SinkFactory factory;
      {
        std::lock_guard lock(Reg().mu);
        auto it = Reg().sinks.find(scheme);
        if (it == Reg().sinks.end()) return errs::Unexpected(errs::Newf("no sink found for scheme \"{}\"", scheme));
        // The factory is copied so that it can run after the lock is released. It may then use the
        // registry itself; under the non-recursive mutex that would deadlock. NewEncoder does the
        // same.
        factory = it->second;
      }
      return factory(path);
    }
    if (valid) {
      p = p.substr(colon + 1);
      if (p.starts_with("//")) p = p.substr(2);
    }
  }
  std::string file(p);
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return errs::Unexpected(errs::Newf("open {}: {}", file, std::strerror(errno)));
  return NewFileSink(f, true);
}

errs::Error RegisterEncoder(std::string_view name, EncoderFactory factory) {
  std::lock_guard lock(Reg().mu);
  // "console" and "json" are taken from the start, so a built-in encoder cannot be replaced.
  if (Reg().encoders.contains(name)) return errs::Newf("encoder already registered for name \"{}\"", name);
  Reg().encoders.emplace(std::string(name), std::move(factory));
  return {};
}

errs::Error RegisterSink(std::string_view scheme, SinkFactory factory) {
  std::lock_guard lock(Reg().mu);
  if (Reg().sinks.contains(scheme)) return errs::Newf("sink factory already registered for scheme \"{}\"", scheme);
  Reg().sinks.emplace(std::string(scheme), std::move(factory));
  return {};
}

errs::Result<std::shared_ptr<Encoder>> NewEncoder(std::string_view name, const EncoderConfig& cfg) {
  EncoderFactory factory;
  {
    std::lock_guard lock(Reg().mu);
    auto it = Reg().encoders.find(name);
    if (it == Reg().encoders.end()) return errs::Unexpected(errs::Newf("no encoder registered for name \"{}\"", name));
    factory = it->second;
  }
  return factory(cfg);
}

EncoderCore::EncoderCore(logger::AtomicLevel level, std::shared_ptr<Encoder> enc, std::vector<std::shared_ptr<Sink>> sinks,
                         bool caller, std::optional<logger::Level> stack_level)
    : level_(std::move(level)), enc_(std::move(enc)), sinks_(std::move(sinks)), caller_(caller),
      stack_level_(stack_level) {}

void EncoderCore::Write(const logger::Entry& entry, std::span<const logger::Field> context,
                        std::span<const logger::Field> fields) {
  std::string stack;
  // Three frames are skipped: CurrentStack, this method and Logger::LogAt. The trace then begins
  // at the function that logged, since the logging methods are inlined into it. Another call layer
  // in between would change the number.
  if (stack_level_ && entry.level >= *stack_level_) stack = CurrentStack(3);
  std::string line;
  // EntryExtras only views `stack`, which therefore has to live until the encoder returns. The
  // level is not checked here; LogAt asks Enabled before it calls Write.
  enc_->EncodeEntry(entry, EntryExtras{caller_, stack}, context, fields, &line);
  // Results are dropped, so an output that fails does not keep the line from the ones after it.
  for (auto& s : sinks_) (void)s->Write(line);
}

void EncoderCore::Sync() {
  for (auto& s : sinks_) (void)s->Sync();
}

errs::Result<logger::Logger> Build(const Config& cfg) {
  EncoderConfig ec = cfg.encoder;
  // Config's flag overwrites the one inside its encoder settings, so setting
  // cfg.encoder.development alone has no effect.
  ec.development = cfg.development;
  auto enc = NewEncoder(cfg.encoding, ec);
  if (!enc) return errs::Unexpected(enc.error());
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const auto& p : cfg.output_paths) {
    auto s = OpenSink(p);
    // Returning here destroys the sinks opened so far, which closes the files they own.
    if (!s) return errs::Unexpected(s.error());
    sinks.push_back(std::move(*s));
  }
  std::optional<logger::Level> stack_level;
  if (cfg.stacktrace) stack_level = cfg.development ? logger::Level::Warn : logger::Level::Error;
  // The core's copy of cfg.level shares its value, so a later Set on the caller's level also
  // changes this logger.
  return logger::Logger(std::make_shared<EncoderCore>(cfg.level, std::move(*enc), std::move(sinks), cfg.caller, stack_level));
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // The trace is limited to the 64 innermost frames. If `skip` is not below n, the result is
  // empty.
  for (int i = skip; i < n; i++) {
    if (!out.empty()) out.push_back('\n');
    out += syms ? Demangle(syms[i]) : fmt::format("{}", frames[i]);
  }
  // One free covers the array and its strings, and it accepts the null that backtrace_symbols
  // returns on failure.
  std::free(syms);
  return out;
}

}  // namespace logenc
