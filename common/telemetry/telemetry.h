// Metrics over UDP: a client reads every value of a metrics registry at a jittered interval and
// sends them to a collector as compact, prefix-compressed, CRC-32C-checked datagrams.
//
// A Client runs in one task (Run) until its context ends; each publication resolves, connects,
// packs and sends on its own, so nothing but the registry is shared between clients. Failures
// never reach the observed code: a failed publication is retried at the next interval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/timeutil/timeutil.h"

namespace telemetry {

// One walk over the values to send: calls fn once per value with its key text.
using EntryFn = std::function<void(std::string_view key, double value)>;
using Walk = std::function<void(const EntryFn& fn)>;

struct ClientOpts {
  timeutil::Duration Interval{};
  std::string Application;
  std::string Instance;
  int PacketSize = 0;
  // Walked at every publication; nullptr means metrics::Default(). Not owned.
  metrics::Registry* Registry = nullptr;
  // Overrides Registry when set (a view that transforms values on the way out).
  Walk Source;
  int FloatEncoding = 0;  // 0: 16-bit half, 1: 32-bit single, 2: 64-bit double
  std::map<std::string, std::string> Headers;
};

struct Options {
  std::string Application;
  std::string InstanceID;
  std::string Address;
  int PacketSize = 0;  // 0 means 1024
  int FloatEncoding = 0;
  std::map<std::string, std::string> Headers;
};

class Reporter {
 public:
  Reporter(timeutil::Duration interval, std::function<errs::Error(const context::Context&)> send)
      : interval_(interval), send_(std::move(send)) {}
  // Publishes after every jittered interval until ctx ends.
  void Run(const context::Context& ctx);
  // One publication, measured as a function task.
  errs::Error Publish(const context::Context& ctx);

 private:
  timeutil::Duration interval_;
  std::function<errs::Error(const context::Context&)> send_;
};

class Client {
 public:
  explicit Client(Reporter reporter) : reporter_(std::move(reporter)) {}
  void Run(const context::Context& ctx) { reporter_.Run(ctx); }
  errs::Error Publish(const context::Context& ctx) { return reporter_.Publish(ctx); }

 private:
  Reporter reporter_;
};

errs::Result<std::unique_ptr<Client>> NewClient(std::string address, ClientOpts opts);

// One publication of the values that walk yields.
errs::Error Send(const context::Context& ctx, const Options& opts, const Walk& walk);

// The hardware address of the first interface that has one, as "aa:bb:..."; "unknown" when none.
std::string DefaultInstanceID();

// The key text of one series field: measurement[,k=v...] field, with the escapes of the format.
std::string KeyText(const metrics::SeriesKey& key, std::string_view field);
// A walk over every value of reg.
Walk RegistryWalk(metrics::Registry* reg);

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t CRC32C(uint32_t crc, std::span<const uint8_t> data);

// Packet building, exposed for tests and benchmarks. Appends to a caller's buffer.
class PacketWriter {
 public:
  explicit PacketWriter(int float_encoding) : float_encoding_(float_encoding) {}
  errs::Error WriteHeader(std::string& buf, std::string_view app, std::string_view instance,
                          const std::map<std::string, std::string>& headers);
  // On failure buf is left as it was.
  errs::Error WriteEntry(std::string& buf, std::string_view key, double value);
  void ForgetPrevious() { previous_.clear(); }

 private:
  int float_encoding_;
  std::string previous_;
};

// IEEE 754 half precision, rounded to nearest even.
uint16_t FloatToHalf(float f);

}  // namespace telemetry
