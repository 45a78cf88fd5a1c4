#include "common/debug/debug.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug/debugshell/debugshell.h"
#include "common/debug/pprof.h"
#include "common/rpc/rpcstatus/rpcstatus.h"
#include "common/traces/traces.h"
#include "common/version/version.h"
#include "platform/stdlog/stdlog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/threads/threads.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace debug {

const errs::Class kError("debug");

namespace http = boost::beast::http;

namespace {

// How long in-flight requests may take to finish once the server stops; then their
// connections are closed.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Lets Beast's synchronous algorithms read and write a net::Conn.
class BeastStream {
 public:
  explicit BeastStream(net::Conn& c) : c_(c) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!r) {
        if (errs::Is(r.error(), errs::Eof())) {
          ec = boost::asio::error::eof;
        } else {
          ec = boost::asio::error::connection_reset;
        }
        return 0;
      }
      ec = {};
      return *r;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      if (!r) {
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      ec = {};
      return *r;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  net::Conn& c_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ParseTarget(Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view query = t.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    req.query.emplace(key, value);  // the first value wins
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
}

// The shortest text that reads back as v; exponent form (at least two exponent digits) below
// 1e-4 and from 1e6 on, plain decimals in between.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Shortest round trip: [-]d[.ddd]e±XX.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view s(buf, end - buf);
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits(s.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

errs::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errs::Unexpected(errs::New("gzip: init failed"));
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errs::Unexpected(errs::New("gzip: deflate failed"));
  out.resize(n);
  return out;
}

std::mutex g_top_mu;  // one top-page request at a time, process-wide; guards g_top_prev
std::optional<std::chrono::system_clock::time_point> g_top_prev;

std::string RFC3339(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool ContainsSecretWord(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"password", "passwd", "secret", "token", "credential", "apikey", "api-key", "api_key"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Redacts the password of "scheme://user:password@host" and "password=value" pairs in text.
std::string RedactText(std::string s) {
  for (size_t pos = s.find("://"); pos != std::string::npos; pos = s.find("://", pos + 3)) {
    size_t start = pos + 3;
    size_t end = s.find_first_of("/?#", start);
    size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
    if (at == std::string::npos || at < start) continue;
    size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) {
      s.replace(colon + 1, at - colon - 1, "redacted");
    }
  }
  // key=value pairs separated by "&", ";", "," or blanks (query strings, DSNs).
  size_t i = 0;
  while ((i = s.find('=', i)) != std::string::npos) {
    size_t kstart = s.find_last_of("?&;, \t", i);
    kstart = kstart == std::string::npos ? 0 : kstart + 1;
    std::string_view key(s.data() + kstart, i - kstart);
    size_t vend = s.find_first_of("&;, \t", i + 1);
    if (vend == std::string::npos) vend = s.size();
    if (ContainsSecretWord(key) && vend > i + 1) {
      s.replace(i + 1, vend - i - 1, "redacted");
      vend = i + 1 + 8;
    }
    i = vend;
  }
  return s;
}

// Registered with the metrics facility when the package is loaded.
const bool g_error_names = [] {
  metrics::AddErrorNameHandler(MetricErrorName);
  return true;
}();

}  // namespace

std::string MetricErrorName(const errs::Error& err) {
  // The first error offering a name decides; on the way, the first non-zero status code.
  std::optional<uint64_t> code;
  errs::Error cur = err;
  for (int i = 0; i < 100 && cur; i++) {
    if (!cur.CodeName().empty()) return cur.CodeName();
    if (auto c = cur.OwnCode(); c && *c != 0 && !code) code = c;
    if (cur.Cause()) {
      cur = cur.Cause();
    } else if (!cur.Joined().empty()) {
      cur = cur.Joined().front();
    } else {
      break;
    }
  }
  if (!code) return "";
  return "vrel_" + rpcstatus::String(static_cast<rpcstatus::StatusCode>(*code));
}

std::string RedactedCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a.starts_with("--")) {
      size_t eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (ContainsSecretWord(name)) {
        if (eq != std::string::npos) {
          a = a.substr(0, eq + 1) + "redacted";
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
          out += a + '\0' + "redacted" + '\0';
          i++;
          continue;
        }
      }
    }
    out += RedactText(a);
    out += '\0';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void Config::Describe(cfgstruct::Fields& f) {
  f.Field("Addr", Addr, {.help = "address to listen on for debug endpoints", .def = "127.0.0.1:0"});
  f.Field("ControlTitle", ControlTitle, {.hidden = true});
  f.Field("Control", Control, {.release_default = "false", .dev_default = "true", .hidden = true});
  f.Field("PrometheusSanitize", PrometheusSanitize,
          {.help = "if true, sanitize prometheus metric names and labels", .def = "true", .hidden = true});
  f.Field("Shell", Shell,
          {.help = "if true, enables the interactive inspection shell on the debug port", .def = "false", .hidden = true});
}

std::string Slug(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '-';
    }
  }
  return out;
}

std::string SanitizeName(std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  if (name[0] >= '0' && name[0] <= '9') out += '_';
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    while (c >= 0xc0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) i++;
  }
  return out;
}

Panel::Panel(logger::Logger log, std::string url, std::string name)
    : log_(std::move(log)), url_(std::move(url)), name_(std::move(name)) {}

void Panel::Add(std::vector<ButtonGroup> groups) {
  std::unique_lock lock(mu_);
  for (auto& g : groups) {
    if (g.Slug.empty()) g.Slug = Slug(g.Name);
    for (auto& b : g.Buttons) {
      b.Slug = Slug(b.Name);
      lookup_["/" + g.Slug + "/" + b.Slug] = b;
    }
    categories_.push_back(std::move(g));
  }
  std::stable_sort(categories_.begin(), categories_.end(),
                   [](const ButtonGroup& a, const ButtonGroup& b) { return a.Name < b.Name; });
}

void Panel::ServeHTTP(const Request& req, Response& resp) const {
  std::shared_lock lock(mu_);
  if (!req.path.starts_with(url_)) {
    resp.status = 404;
    resp.body = "not found\n";
    return;
  }
  std::string rest = req.path.substr(url_.size());
  if (rest == "/") {
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Control Panel</title></head><body>\n";
    page += "<h1>" + strfmt::HTMLEscape(name_) + " Control Panel</h1>\n";
    for (const auto& g : categories_) {
      page += "<h2>" + strfmt::HTMLEscape(g.Name) + "</h2>\n<ul>\n";
      for (const auto& b : g.Buttons) {
        page += "<li><a href=\"" + strfmt::HTMLEscape(url_ + "/" + g.Slug + "/" + b.Slug) + "\">" + strfmt::HTMLEscape(b.Name) +
                "</a></li>\n";
      }
      page += "</ul>\n";
    }
    page += "</body></html>\n";
    resp.Header("Content-Type", "text/html; charset=utf-8");
    resp.body = std::move(page);
    return;
  }
  auto it = lookup_.find(rest);
  if (it == lookup_.end()) {
    resp.status = 404;
    resp.body = "control not found\n";
    return;
  }
  log_.Debug("calling", {logger::String("url", rest)});
  resp.Header("Content-Type", "text/plain");
  resp.Header("Cache-Control", "no-cache");
  resp.Header("Cache-Control", "max-age=0");
  if (it->second.Call) {
    if (auto err = it->second.Call(&resp.body)) {
      log_.Error("failed to run button", {logger::String("url", rest), logger::Err(err)});
    }
  }
}

PrometheusEndpoint::PrometheusEndpoint(metrics::Registry* registry, bool sanitize_values)
    : base_(registry), sanitize_values_(sanitize_values) {}

void PrometheusEndpoint::PrometheusMetrics(const Request& req, Response& resp) {
  std::string id;
  if (auto it = req.query.find("output-id"); it != req.query.end()) id = it->second;
  std::shared_ptr<Delta> view;
  {
    std::lock_guard lock(registry_mu_);
    auto& v = views_[id];
    if (!v) v = std::make_shared<Delta>();
    view = v;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> lines;
  auto emit = [&](const metrics::SeriesKey& key, std::string_view field, double value) {
    std::string name = SanitizeName(key.measurement);
    std::string labels;
    for (const auto& [k, v] : key.tags) {
      labels += SanitizeName(k) + "=" + strfmt::Quote(sanitize_values_ ? SanitizeName(v) : v) + ",";
    }
    labels += "field=" + strfmt::Quote(SanitizeName(field));
    auto [it, fresh] = lines.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(name + "{" + labels + "} " + FormatFloat(value));
  };
  if (base_) {
    std::lock_guard lock(delta_mu_);
    base_->Stats([&](const metrics::SeriesKey& key, std::string_view field, double value) {
      emit(key, field, value);
      if (field != "total") return;
      std::string series = key.measurement;
      for (const auto& [k, v] : key.tags) series += "\x1f" + k + "=" + v;
      auto prev = view->last.find(series);
      if (prev != view->last.end()) emit(key, "delta", value - prev->second);
      view->last[series] = value;
    });
  }
  std::string body;
  for (const auto& name : order) {
    body += "# TYPE " + name + " gauge\n";
    for (const auto& l : lines[name]) body += l + "\n";
  }
  resp.Header("Content-Type", "text/plain; charset=utf-8");
  auto enc = req.headers.find("accept-encoding");
  if (enc != req.headers.end() && enc->second.find("gzip") != std::string::npos) {
    if (auto z = Gzip(body)) {
      resp.Header("Content-Encoding", "gzip");
      resp.body = std::move(*z);
      return;
    }
  }
  resp.body = std::move(body);
}

Server::Server(logger::Logger log, std::unique_ptr<net::Listener> listener, metrics::Registry* registry,
               std::optional<logger::AtomicLevel> level, std::vector<std::shared_ptr<Extension>> extensions,
               Config config)
    : log_(std::move(log)), config_(std::move(config)), registry_(registry), level_(std::move(level)),
      extensions_(std::move(extensions)), listener_(std::move(listener)) {
  if (listener_) addr_ = listener_->Addr();
  prom_ = std::make_unique<PrometheusEndpoint>(registry_, config_.PrometheusSanitize);
  panel_ = std::make_unique<Panel>(log_.Named("control"), "/control", config_.ControlTitle);

  if (config_.Control) {
    routes_.push_back({"/control/", [this](const Request& q, Response& r) { panel_->ServeHTTP(q, r); }});
  }
  routes_.push_back({"/version/", [](const Request&, Response& r) {
                       auto j = version::Build().Marshal();
                       if (!j) {
                         r.status = 500;
                         return;
                       }
                       r.Header("Content-Type", "application/json");
                       r.body = *j + "\n";
                     }});
  routes_.push_back({"/debug/pprof/", [](const Request&, Response& r) {
                       r.Header("Content-Type", "text/html; charset=utf-8");
                       r.body =
                           "<html><head><title>/debug/pprof/</title></head><body>\n"
                           "<p>Profiles of this build:</p>\n<ul>\n"
                           "<li><a href=\"cmdline\">cmdline</a>: the program's command line, secrets redacted</li>\n"
                           "<li><a href=\"profile\">profile</a>: a CPU profile in the pprof format; \"seconds\" "
                           "sets its length (default 30)</li>\n"
                           "<li><a href=\"symbol\">symbol</a>: program counter lookup</li>\n"
                           "</ul>\n</body></html>\n";
                     }});
  routes_.push_back({"/debug/pprof/cmdline", [](const Request&, Response& r) {
                       r.Header("Content-Type", "text/plain; charset=utf-8");
                       r.body = RedactedCommandLine(cfgstruct::Args());
                     }});
  routes_.push_back({"/debug/pprof/profile", [](const Request& q, Response& r) {
                       int64_t secs = 0;
                       if (auto it = q.query.find("seconds"); it != q.query.end()) {
                         const std::string& v = it->second;
                         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
                         if (ec != std::errc() || p != v.data() + v.size()) secs = 0;
                       }
                       if (secs <= 0) secs = 30;
                       secs = std::min<int64_t>(secs, 3600);
                       auto profile = internal::CPUProfile(q.ctx, std::chrono::seconds(secs));
                       if (!profile) {
                         r.status = 500;
                         r.Header("Content-Type", "text/plain; charset=utf-8");
                         r.body = profile.error().Text() + "\n";
                         return;
                       }
                       r.Header("Content-Type", "application/octet-stream");
                       r.Header("Content-Disposition", "attachment; filename=\"profile\"");
                       r.body = std::move(*profile);
                     }});
  routes_.push_back({"/debug/pprof/symbol", [](const Request& q, Response& r) {
                       r.Header("Content-Type", "text/plain; charset=utf-8");
                       std::string_view asked = q.method == "POST" ? std::string_view(q.body) : std::string_view();
                       if (asked.empty()) {
                         size_t mark = q.target.find('?');
                         if (mark != std::string::npos) asked = std::string_view(q.target).substr(mark + 1);
                       }
                       // "num_symbols" tells the client that lookups are served.
                       r.body = asked.empty() ? "num_symbols: 1\n" : internal::SymbolTable(asked);
                     }});
  routes_.push_back({"/debug/pprof/trace", [](const Request&, Response& r) {
                       r.status = 501;
                       r.Header("Content-Type", "text/plain; charset=utf-8");
                       r.body = "execution tracing is not available in this build\n";
                     }});
  routes_.push_back({"/top", [](const Request&, Response& r) {
                       std::lock_guard lock(g_top_mu);
                       r.Header("Content-Type", "text/plain");
                       r.body = fmt::format("since ~ {}\n", RFC3339(g_top_prev));
                       g_top_prev = std::chrono::system_clock::now();
                     }});
  routes_.push_back({"/mon/", [this](const Request&, Response& r) {
                       r.Header("Content-Type", "text/plain; charset=utf-8");
                       if (!registry_) return;
                       registry_->Stats([&](const metrics::SeriesKey& key, std::string_view field, double value) {
                         std::string tags;
                         for (const auto& [k, v] : key.tags) tags += "," + k + "=" + v;
                         r.body += fmt::format("{}{} {}={}\n", key.measurement, tags, field, FormatFloat(value));
                       });
                     }});
  routes_.push_back({"/metrics", [this](const Request& q, Response& r) { prom_->PrometheusMetrics(q, r); }});
  routes_.push_back({"/health", [](const Request&, Response& r) {
                       r.Header("Content-Type", "text/plain; charset=utf-8");
                       r.body = "OK\n";
                     }});
  if (level_) {
    routes_.push_back({"/logging", [this](const Request& q, Response& r) {
                         r.Header("Content-Type", "application/json");
                         if (q.method == "PUT") {
                           std::string text;
                           try {
                             auto j = nlohmann::json::parse(q.body);
                             text = j.at("level").get<std::string>();
                           } catch (const std::exception&) {
                             r.status = 400;
                             r.body = "{\"error\":\"Request body must be well-formed JSON\"}\n";
                             return;
                           }
                           auto l = logger::ParseLevel(text);
                           if (!l) {
                             r.status = 400;
                             r.body = "{\"error\":\"unrecognized level\"}\n";
                             return;
                           }
                           level_->Set(*l);
                         } else if (q.method != "GET") {
                           r.status = 405;
                           r.body = "{\"error\":\"Only GET and PUT are supported.\"}\n";
                           return;
                         }
                         r.body = fmt::format("{{\"level\":\"{}\"}}\n", logger::LevelName(level_->Get()));
                       }});
  }
  for (const auto& ext : extensions_) {
    routes_.push_back({ext->Path(), [ext](const Request& q, Response& r) { ext->Handle(q, r); }});
  }
}

// A destructor has no one to report to; a caller that cares calls Close first.
Server::~Server() { (void)Close(); }

void Server::Index(const Request&, Response& resp) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quarn debug server</title></head><body>\n<dl>\n";
  auto entry = [&](std::string_view path, std::string_view desc) {
    page += fmt::format("<dt><a href=\"{0}\">{0}</a></dt>\n", strfmt::HTMLEscape(path));
    if (!desc.empty()) page += fmt::format("<dd>{}</dd>\n", strfmt::HTMLEscape(desc));
  };
  if (config_.Control) entry("/control/", "");
  entry("/version/", "The JSON form of the program's current version information.");
  entry("/debug/pprof/", "The list of available runtime profiles.");
  entry("/debug/pprof/symbol",
        "Looks up the program counters listed in the request and answers with a table mapping them to function "
        "names.");
  entry("/debug/run/trace/db", "Collects traces until the request is cancelled.");
  entry("/mon/", "The list of available metrics.");
  entry("/metrics", "The metrics in Prometheus format.");
  entry("/health", "The health check of the debug server.");
  if (level_) entry("/logging", "A JSON endpoint that reports or changes the current logging level.");
  for (const auto& ext : extensions_) entry(ext->Path(), ext->Description());
  page += "</dl>\n</body></html>\n";
  resp.Header("Content-Type", "text/html");
  resp.body = std::move(page);
}

void Server::Serve(Request& req, Response& resp) {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool match = r.pattern.ends_with('/') ? req.path.starts_with(r.pattern) : req.path == r.pattern;
    if (match && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  if (!best) {
    for (const auto& r : routes_) {
      if (r.pattern.ends_with('/') && req.path + "/" == r.pattern) {
        resp.status = 301;
        resp.Header("Location", r.pattern);
        return;
      }
    }
    Index(req, resp);
    return;
  }
  best->handler(req, resp);
}

void Server::ServeConn(std::shared_ptr<net::Conn> conn, const context::Context& ctx) {
  BeastStream stream(*conn);
  boost::beast::flat_buffer buffer;
  while (!ctx.Done()) {
    http::request<http::string_body> hreq;
    boost::system::error_code ec;
    http::read(stream, buffer, hreq, ec);
    if (ec) break;
    SetBusy(conn.get(), true);
    Request req;
    req.method = std::string(hreq.method_string());
    req.target = std::string(hreq.target());
    for (const auto& h : hreq) {
      std::string name(h.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers.emplace(name, std::string(h.value()));
    }
    req.body = std::move(hreq.body());
    req.ctx = ctx;
    ParseTarget(req);

    if (req.path == "/debug/run/trace/db") {
      // Trace collection lasts as long as the request: one zero byte a second until the client
      // goes away or the server stops.
      std::function<void()> stop = traces::CollectTraces([](std::string_view line) { stdlog::Print(line); });
      struct Stop {
        std::function<void()>& fn;
        ~Stop() { fn(); }
      } stop_at_end{stop};
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool ok = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())).has_value();
      static constexpr char kChunk[] = "1\r\n\0\r\n";
      while (ok && !ctx.WaitFor(std::chrono::seconds(1))) {
        ok = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kChunk), sizeof kChunk - 1)).has_value();
      }
      break;
    }

    Response resp;
    Serve(req, resp);
    http::response<http::string_body> hresp{static_cast<http::status>(resp.status), hreq.version()};
    bool has_type = false;
    for (const auto& [k, v] : resp.headers) {
      hresp.insert(k, v);
      has_type = has_type || k == "Content-Type";
    }
    if (!has_type && !resp.body.empty()) hresp.set(http::field::content_type, "text/plain; charset=utf-8");
    hresp.body() = std::move(resp.body);
    hresp.keep_alive(hreq.keep_alive());
    hresp.prepare_payload();
    http::write(stream, hresp, ec);
    SetBusy(conn.get(), false);
    if (ec || !hresp.keep_alive()) break;
  }
  (void)conn->Close();  // the exchange is over; a failed close loses nothing
}

void Server::SetBusy(net::Conn* c, bool busy) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(c);
  if (it != conns_.end()) it->second.busy = busy;
  idle_cv_.notify_all();
}

errs::Error Server::Run(const context::Context& ctx) {
  std::unique_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !listener_) return {};
    listener = std::move(listener_);
  }
  auto mux = vrelmigrate::NewListenMux(std::move(listener), 5);
  std::shared_ptr<vrelmigrate::RouteListener> shell;
  if (config_.Shell) shell = mux->Route("dbgsh");
  auto def = mux->Default();
  auto [http_ctx, http_cancel] = context::WithCancel(ctx);
  auto [mux_ctx, mux_cancel] = context::WithCancel(context::WithoutCancel(ctx));
  {
    std::lock_guard lock(mu_);
    default_ = def;
    http_cancel_ = http_cancel;
  }

  errs::Error mux_err;
  std::thread mux_thread([&, mc = mux_ctx] {
    if (auto e = mux->Run(mc)) mux_err = kError.Wrap(e);
  });
  std::thread shell_thread;
  if (shell) {
    debugshell::Env env;
    debugshell::Apply(env);
    env["debugServer"] = [this] {
      return fmt::format("debug server on {} (control panel {}, shell on)\n", addr_, config_.Control ? "on" : "off");
    };
    // Sessions end with the HTTP context; the accept loop ends when the route closes.
    shell_thread = std::thread([shell, hc = http_cancel, sctx = http_ctx, env = std::move(env), this] {
      std::vector<std::thread> sessions;
      while (auto c = shell->Accept(context::Background())) {
        std::shared_ptr<net::Conn> conn(std::move(*c));
        auto t = threads::Start([conn, sctx, &env] {
          debugshell::Serve(sctx, *conn, env);
          (void)conn->Close();  // the session is over; a failed close loses nothing
        });
        if (t) {
          sessions.push_back(std::move(*t));
        } else {
          log_.Warn("connection refused", {logger::Err(t.error())});
          (void)conn->Close();  // refused already: the warning above is the report
        }
      }
      hc();
      for (auto& t : sessions) t.join();
    });
  }

  // Stop accepting when the HTTP context ends.
  // A route that does not close shows as the accept loop below not ending, not as this error.
  auto reg = http_ctx.OnDone([def] { (void)def->Close(); });
  errs::Error serve_err;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  while (true) {
    auto c = def->Accept(context::Background());
    if (!c) {
      if (!http_ctx.Done() && !def->Closed()) serve_err = kError.Wrap(c.error());
      break;
    }
    std::shared_ptr<net::Conn> conn(std::move(*c));
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)conn->Close();  // turned away during shutdown: nothing to report
        continue;
      }
      conns_[conn.get()] = ConnState{conn, false};
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = threads::Start([this, conn, hc = http_ctx, done] {
      ServeConn(conn, hc);
      std::lock_guard lock(mu_);
      conns_.erase(conn.get());
      idle_cv_.notify_all();
      done->store(true);
    });
    if (t) {
      workers.push_back(Worker{std::move(*t), done});
    } else {
      // Out of threads: this connection is refused, the others go on.
      log_.Warn("connection refused", {logger::Err(t.error())});
      (void)conn->Close();  // refused already: the warning above is the report
      std::lock_guard lock(mu_);
      conns_.erase(conn.get());
      idle_cv_.notify_all();
    }
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }
  http_cancel();
  reg.Stop();
  {
    // Shut down: idle connections at once, busy ones after they finish or the grace ends.
    // Closing only wakes their workers, which are joined below; a failed close loses nothing.
    std::unique_lock lock(mu_);
    for (auto& [p, st] : conns_) {
      if (!st.busy) (void)st.conn->Close();
    }
    idle_cv_.wait_for(lock, kShutdownGrace, [&] { return conns_.empty(); });
    for (auto& [p, st] : conns_) (void)st.conn->Close();
  }
  for (auto& w : workers) w.thread.join();

  mux_cancel();
  mux_thread.join();
  if (shell_thread.joinable()) {
    (void)shell->Close();  // only wakes the shell's accept loop, joined next
    shell_thread.join();
  }
  return errs::Combine({serve_err, mux_err});
}

errs::Error Server::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  errs::Error lerr, derr;
  if (listener_) lerr = listener_->Close();
  if (default_) derr = default_->Close();
  if (http_cancel_) (*http_cancel_)();
  for (auto& [p, st] : conns_) (void)st.conn->Close();  // wakes their workers; Run joins them
  return errs::Combine({lerr, derr});
}

std::unique_ptr<Server> NewServerWithAtomicLevel(logger::Logger log, std::unique_ptr<net::Listener> listener,
                                                 metrics::Registry* registry,
                                                 std::optional<logger::AtomicLevel> level,
                                                 std::vector<std::shared_ptr<Extension>> extensions, Config config) {
  return std::make_unique<Server>(std::move(log), std::move(listener), registry, std::move(level),
                                  std::move(extensions), std::move(config));
}

}  // namespace debug
