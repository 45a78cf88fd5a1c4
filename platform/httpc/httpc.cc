/*
 * Performs one blocking HTTP request on its own libcurl handle. While curl_easy_perform runs, one
 * callback appends the arriving body to the response and another polls the context, so ending the
 * context breaks off the transfer. Afterwards the context is asked again, to tell its own end from
 * a transport failure.
 */
#include "platform/httpc/httpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace httpc {

const errs::Class kTransport("http");

namespace {

size_t CollectBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  // curl takes any count other than the one it passed as a write error and ends the transfer.
  return size * n;
}

int AbortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const context::Context*>(user)->Done() ? 1 : 0;
}

struct HandleFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

errs::Result<Response> Do(const context::Context& ctx, const Request& req, const Options& opts) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.Done()) return errs::Unexpected(kTransport.Wrap(ctx.Err()));

  std::unique_ptr<CURL, HandleFree> c(curl_easy_init());
  if (!c) return errs::Unexpected(kTransport.New("cannot create a request handle"));
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& h : req.headers) {
    // On failure curl returns null and leaves the old list intact, still owned by headers. On
    // success the old pointer must be released before reset, which would otherwise free nodes the
    // new list contains.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return errs::Unexpected(kTransport.New("out of memory for headers"));
    (void)headers.release();
    headers.reset(next);
  }
  // A body-less request must not inherit curl's form default; "Expect: 100-continue" only slows.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (next == nullptr) return errs::Unexpected(kTransport.New("out of memory for headers"));
  (void)headers.release();
  headers.reset(next);

  Response resp;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so req.body must stay unchanged until the transfer
    // ends; the explicit size below lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Progress reporting is off by default, and AbortWhenDone would then not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());

  auto limit = opts.timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - context::Clock::now());
    limit = std::min(limit, left);
  }
  // curl reads a total time-out of 0 as no limit, so a deadline that has just passed, say by 5 ms
  // (-5), becomes 1 ms.
  long ms = static_cast<long>(std::max<int64_t>(limit.count(), 1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return errs::Unexpected(kTransport.Wrap(errs::Wrapf(ctx.Err(), "{} {}", req.method, req.url)));
    return errs::Unexpected(kTransport.Newf("{} {}: {}", req.method, req.url, curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace httpc
