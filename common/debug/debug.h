// The debug HTTP endpoint of a process: index, build information, profiling stand-ins,
// metrics, health, the logging level and an optional control panel.
//
// A Server owns its listener. Run serves until its context ends; requests run one thread per
// connection, and a request that never ends does not delay shutdown: ending the context closes
// every open connection. Routes and the panel are fixed after construction apart from Panel::Add.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/net/listen.h"
#include "vrel/vrelmigrate/vrelmigrate.h"

namespace debug {

extern const errs::Class kError;  // "debug"

// The settings of one debug server.
struct Config {
  std::string Addr;
  std::string ControlTitle;
  bool Control = false;
  bool PrometheusSanitize = true;
  bool Shell = false;

  void Describe(cfgstruct::Fields& f);
};

// One HTTP request and the answer being built, as the handlers see them.
struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without the query (and without a stripped route prefix)
  std::map<std::string, std::string> query;  // first value of each parameter
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Ends when the server stops; a handler that waits (a CPU profile) waits on it.
  context::Context ctx;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void Header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

using Handler = std::function<void(const Request&, Response&)>;

// An extra route.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual std::string Description() const = 0;
  virtual std::string Path() const = 0;
  virtual void Handle(const Request& req, Response& resp) = 0;
};

struct Button {
  std::string Slug;
  std::string Name;
  std::function<errs::Error(std::string* out)> Call;
};

struct ButtonGroup {
  std::string Slug;
  std::string Name;
  std::vector<Button> Buttons;
};

// The control panel under "/control". `mu_` guards lookup_ and categories_.
class Panel {
 public:
  Panel(logger::Logger log, std::string url, std::string name);
  void Add(std::vector<ButtonGroup> groups);
  void ServeHTTP(const Request& req, Response& resp) const;

 private:
  logger::Logger log_;
  std::string url_;
  std::string name_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Button> lookup_;
  std::vector<ButtonGroup> categories_;
};

// "a-z0-9" kept, "A-Z" lower-cased, anything else "-".
std::string Slug(std::string_view name);
// Prometheus name sanitising.
std::string SanitizeName(std::string_view name);

// Metrics in the Prometheus text format, with per-"output-id" delta views.
class PrometheusEndpoint {
 public:
  PrometheusEndpoint(metrics::Registry* registry, bool sanitize_values);
  void PrometheusMetrics(const Request& req, Response& resp);

 private:
  struct Delta {
    std::map<std::string, double> last;  // series key + field -> previous total
  };
  std::mutex registry_mu_;  // guards views_
  std::map<std::string, std::shared_ptr<Delta>> views_;
  std::mutex delta_mu_;  // guards the Delta maps while a request reads them
  metrics::Registry* base_;
  bool sanitize_values_;
};

class Server {
 public:
  // `listener` may be null (Run then returns at once); `level` may be null (no "/logging").
  Server(logger::Logger log, std::unique_ptr<net::Listener> listener, metrics::Registry* registry,
         std::optional<logger::AtomicLevel> level, std::vector<std::shared_ptr<Extension>> extensions, Config config);
  ~Server();

  errs::Error Run(const context::Context& ctx);
  errs::Error Close();

  // The listening address ("" without a listener).
  std::string Addr() const { return addr_; }
  Panel& GetPanel() { return *panel_; }

  // Answers one request (the route table); exposed for tests.
  void Serve(Request& req, Response& resp);

 private:
  struct Route {
    std::string pattern;  // ending in "/" serves the subtree
    Handler handler;
  };
  struct ConnState {
    std::shared_ptr<net::Conn> conn;
    bool busy = false;  // a request is being answered
  };
  void ServeConn(std::shared_ptr<net::Conn> conn, const context::Context& ctx);
  void SetBusy(net::Conn* c, bool busy);
  void Index(const Request& req, Response& resp);

  logger::Logger log_;
  Config config_;
  metrics::Registry* registry_;
  std::optional<logger::AtomicLevel> level_;
  std::vector<std::shared_ptr<Extension>> extensions_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<PrometheusEndpoint> prom_;
  std::vector<Route> routes_;

  std::string addr_;

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_cv_;
  std::unique_ptr<net::Listener> listener_;  // until Run hands it to the mux
  std::shared_ptr<vrelmigrate::RouteListener> default_;
  std::optional<context::CancelFunc> http_cancel_;
  std::map<net::Conn*, ConnState> conns_;
  bool closed_ = false;
};

std::unique_ptr<Server> NewServerWithAtomicLevel(logger::Logger log, std::unique_ptr<net::Listener> listener,
                                                 metrics::Registry* registry,
                                                 std::optional<logger::AtomicLevel> level,
                                                 std::vector<std::shared_ptr<Extension>> extensions, Config config);

// The name the metrics facility counts an error under (registered at start): the name of the
// first named status error on its chain, else "vrel_" and the name of the first non-zero
// status code met on the way, else "" (no name). Follows causes, and the first member of a
// joined error, for at most 100 steps.
std::string MetricErrorName(const errs::Error& err);

// The command line of this process with secrets ("password=...", "--*password*", user info in
// URLs) replaced by "redacted".
std::string RedactedCommandLine(const std::vector<std::string>& args);

}  // namespace debug
