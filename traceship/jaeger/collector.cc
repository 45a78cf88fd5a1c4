/*
 * Moves finished Jaeger spans from a bounded queue into batches and sends these over UDP or HTTP.
 * NewThriftCollector picks the transport from the address and works out how many bytes of spans
 * fit in one packet. Collect fills the queue under qmu_; Run takes spans out one at a time, and
 * Handle adds them to the batch under mu_, flushing first when the next one would not fit. Run
 * also flushes on a timer and once more after its context ends.
 */
#include "traceship/jaeger/collector.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "occurlog/utils/utils.h"

namespace jaeger {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("traceship/jaeger");
  return scope;
}

namespace {

metrics::Counter& Count(std::string_view name) { return Mon().GetCounter(name); }

bool SchemeHasHTTP(const std::string& addr) {
  // A URL's scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  auto colon = addr.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(addr[0]))) return false;
  for (size_t i = 0; i < colon; i++) {
    char c = addr[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string scheme = addr.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme.find("http") != std::string::npos;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t CollectBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t CollectStatus(char* p, size_t size, size_t n, void* user) {
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(rest);
  }
  return size * n;
}

// A non-zero result makes curl stop the transfer with CURLE_ABORTED_BY_CALLBACK, which
// HTTPTransport::Send turns back into the context's error.
int AbortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const context::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

errs::Result<std::unique_ptr<UDPTransport>> OpenUDPTransport(const context::Context& ctx, const logger::Logger& log,
                                                             const std::string& addr, size_t max_packet) {
  auto sock = udp::Dial(ctx, addr);
  if (!sock) {
    log.Debug("failed open  UDP connection to Jaeger", {logger::Err(sock.error())});
    return errs::Unexpected(sock.error());
  }
  if (auto err = (*sock)->SetSendBuffer(static_cast<int>(std::min<size_t>(max_packet, INT32_MAX)))) {
    log.Debug("failed to set max packet size on Jaeger UDP connection",
              {logger::Err(err), logger::Int("maxPacketSize", static_cast<int64_t>(max_packet))});
    return errs::Unexpected(err);
  }
  return std::make_unique<UDPTransport>(log, std::move(*sock), max_packet);
}

// The batch has to fit one datagram, so it is encoded first and its real size is checked before
// anything is written. The sequence number advances even when the packet is then refused.
errs::Error UDPTransport::Send(const context::Context&, const JBatch& batch) {
  writer_.Reset();
  if (auto err = writer_.WriteEmitBatch(batch, ++seqid_)) return err;
  std::string_view bytes = writer_.Bytes();
  if (bytes.size() > max_packet_) {
    static metrics::Counter& exceeds = Count("jaeger_exceeds_packet_size");
    exceeds.Inc(1);
    return errs::Newf("data does not fit within one UDP packet; size {}, max {}, spans {}", bytes.size(), max_packet_,
                      batch.spans->size());
  }
  return sock_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void UDPTransport::Close() {
  if (auto err = sock_->Close()) log_.Debug("failed to close Jaeger UDP connection", {logger::Err(err)});
}

std::unique_ptr<HTTPTransport> OpenHTTPTransport(const context::Context&, const logger::Logger& log,
                                                 const std::string& addr) {
  // A function-local static is initialised once even when several threads open transports
  // together, so curl_global_init runs before the first handle and not again.
  static CurlGlobal init;
  return std::make_unique<HTTPTransport>(log, addr);
}

errs::Error HTTPTransport::Send(const context::Context& ctx, const JBatch& batch) {
  writer_.Reset();
  if (auto err = writer_.Write(batch)) return err;
  std::string_view body = writer_.Bytes();
  if (ctx.Done()) return ctx.Err();
  CURL* c = curl_easy_init();
  if (c == nullptr) return errs::New("curl: cannot create a handle");
  std::string response, status;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-thrift");
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the body, so writer_ must not change until
  // curl_easy_perform returns. The explicit size is needed because a binary body may contain zero
  // bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  // Keeps curl from using signals for its time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl calls the transfer callback only while progress reporting is on; without this line a
  // cancelled context would not stop a running request.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - context::Clock::now()).count();
    // At least 1, because curl reads 0 as no time limit: a deadline 5 ms in the past gives -5 and
    // becomes 1.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
    return errs::Newf("Post \"{}\": {}", url_, curl_easy_strerror(rc));
  }
  if (code < 400) return {};
  if (status.empty()) status = std::to_string(code);
  return errs::Newf("Error on posting data to jaeger. HTTP {}: {}", status, response);
}

errs::Result<std::unique_ptr<ThriftCollector>> NewThriftCollector(logger::Logger log, std::string agent_addr,
                                                                  std::string service_name,
                                                                  const std::vector<Tag>& process_tags,
                                                                  int packet_size, int queue_size,
                                                                  timeutil::Duration flush_interval) {
  auto type = SchemeHasHTTP(agent_addr) ? ThriftCollector::TransportType::HTTP : ThriftCollector::TransportType::UDP;
  log = log.Named("tracing collector");
  std::unique_ptr<ThriftCollector> c(new ThriftCollector(log, agent_addr, type));
  c->process_.serviceName = std::move(service_name);
  for (const auto& t : process_tags) {
    auto j = BuildJaegerThrift(t);
    if (!j) {
      log.Debug("failed to convert to jaeger tags", {logger::Err(j.error())});
      continue;
    }
    c->process_.tags.push_back(std::move(*j));
  }
  c->measure_.Reset();
  if (auto err = c->measure_.Write(c->process_)) return errs::Unexpected(err);
  size_t process_size = c->measure_.Size();
  c->queue_size_ = queue_size > 0 ? static_cast<size_t>(queue_size) : 1000;
  c->flush_interval_ = flush_interval.count() > 0 ? flush_interval : std::chrono::seconds(15);
  if (packet_size <= 0) packet_size = type == ThriftCollector::TransportType::HTTP ? 1000000 : 1000;
  c->max_packet_size_ = static_cast<size_t>(packet_size);
  size_t overhead = process_size + 30;
  // Each batch repeats the process, so its encoded size and 30 more bytes come off the packet:
  // 1000 with a process of 20 leaves 950 for spans. The comparison avoids unsigned wrap-around; at
  // 0, Handle refuses spans as too large.
  c->max_span_bytes_ = c->max_packet_size_ > overhead ? c->max_packet_size_ - overhead : 0;
  return c;
}

// A full queue drops the new span and counts it; the caller gets no sign of this.
void ThriftCollector::Collect(JSpan span) {
  {
    std::lock_guard lock(qmu_);
    if (queue_.size() < queue_size_) {
      queue_.push_back(std::move(span));
      qcv_.notify_one();
      return;
    }
  }
  static metrics::Counter& full = Count("jaeger_buffer_full");
  full.Inc(1);
}

size_t ThriftCollector::Len() const {
  std::lock_guard lock(qmu_);
  return queue_.size();
}

bool ThriftCollector::Pop(JSpan* out) {
  std::lock_guard lock(qmu_);
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// Measures before taking mu_, since the lock is needed for the batch alone. With a limit of 950, a
// batch of 900 and a span of 100, the sum of 1000 is too much, so the 900 go out first and
// batch_size_ becomes 100. A span over the limit by itself is refused without touching the batch.
errs::Error ThriftCollector::Handle(const context::Context& ctx, Transport& transport, const JSpan& span) {
  measure_.Reset();
  if (auto err = measure_.Write(span)) return err;
  size_t size = measure_.Size();
  if (size > max_span_bytes_) {
    static metrics::Counter& too_large = Count("jaeger_span_too_large");
    too_large.Inc(1);
    return errs::Newf("span is too large. Expected no bigger than {}, got {}", max_span_bytes_, size);
  }
  std::lock_guard lock(mu_);
  if (batch_size_ + size > max_span_bytes_) {
    if (auto err = SendLocked(ctx, transport)) return err;
  }
  batch_size_ += size;
  batch_.push_back(span);
  return {};
}

void ThriftCollector::HandleLogged(const context::Context& ctx, Transport& transport, const JSpan& span) {
  if (auto err = Handle(ctx, transport, span)) {
    static metrics::Counter& failure = Count("jaeger_span_handling_failure");
    failure.Inc(1);
    log_.Debug("failed to handle span", {logger::Err(err)});
  }
}

errs::Error ThriftCollector::Send(const context::Context& ctx, Transport& transport) {
  std::lock_guard lock(mu_);
  return SendLocked(ctx, transport);
}

// The caller holds mu_, because JBatch carries pointers to batch_ and process_. An empty batch
// uses up no sequence number. The batch is cleared whatever the transport returns, so a failed one
// is not retried and cannot pile up.
errs::Error ThriftCollector::SendLocked(const context::Context& ctx, Transport& transport) {
  if (batch_.empty()) return {};
  seq_++;
  JBatch b{.process = &process_, .spans = &batch_, .seqNo = seq_};
  errs::Error err = transport.Send(ctx, b);
  batch_.clear();
  batch_size_ = 0;
  return err;
}

void ThriftCollector::Run(const context::Context& ctx) {
  log_.Debug("started");
  struct Stopped {
    const logger::Logger& log;
    ~Stopped() { log.Debug("stopped"); }
  } stopped{log_};

  std::unique_ptr<Transport> transport;
  if (type_ == TransportType::UDP) {
    auto t = OpenUDPTransport(ctx, log_, addr_, max_packet_size_);
    if (!t) return;
    transport = std::move(*t);
  } else {
    transport = OpenHTTPTransport(ctx, log_, addr_);
  }

  // Taking qmu_ keeps the notification from falling between Run's check of ctx.Done() and its
  // sleep, where it would be lost and Run would wait until next_tick.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(qmu_);
    qcv_.notify_all();
  });
  auto rng = utils::NewRand();
  auto next_tick = std::chrono::steady_clock::now() + utils::Jitter(rng, flush_interval_);
  for (;;) {
    bool tick = false;
    JSpan span;
    bool have = false;
    {
      std::unique_lock lock(qmu_);
      // Wakes for a span, an ended context or the tick. Spans still queued when the context ends
      // are left to the drain after the loop.
      qcv_.wait_until(lock, next_tick, [&] { return ctx.Done() || !queue_.empty(); });
      if (ctx.Done()) break;
      if (!queue_.empty()) {
        span = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      } else {
        tick = std::chrono::steady_clock::now() >= next_tick;
      }
    }
    if (have) HandleLogged(ctx, *transport, span);
    // The clock is read again because tick is set just when the queue was empty; under a steady
    // flow of spans the timer would otherwise not flush.
    if (tick || std::chrono::steady_clock::now() >= next_tick) {
      if (auto err = Send(ctx, *transport)) log_.Debug("failed to send on ticker", {logger::Err(err)});
      next_tick = std::chrono::steady_clock::now() + utils::Jitter(rng, flush_interval_);
    }
  }
  wake.Stop();

  // Drain what is queued now and flush once more, keeping the ended context's values but
  // bounded in time so that a dead collector cannot hold up shutdown.
  auto [final_ctx, cancel] = context::WithTimeout(context::WithoutCancel(ctx), kFinalFlushLimit);
  // The length is fixed here, so spans that arrive during the drain cannot prolong it.
  size_t n = Len();
  JSpan span;
  for (size_t i = 0; i < n && Pop(&span); i++) HandleLogged(final_ctx, *transport, span);
  if (auto err = Send(final_ctx, *transport)) log_.Debug("failed to send on close", {logger::Err(err)});
  cancel();
  transport->Close();
}

}  // namespace jaeger
