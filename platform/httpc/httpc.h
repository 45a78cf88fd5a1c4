// One HTTP/1.1 request on libcurl, bounded by a time-out and by its context.
//
// Requests share nothing: each call makes its own handle, so any thread may call Do at any time.
// Error texts name the method and URL, never the request's headers or body, so a bearer token or
// a signed assertion in them stays out of logs. Only http and https are spoken; redirects are
// not followed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace httpc {

// The request did not get an answer: connection, TLS or time-out failure, or its context ended.
extern const errs::Class kTransport;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
};

struct Options {
  // Certificate authorities for https, a PEM file; empty: the system's.
  std::string ca_file;
  // Upper bound of one request, connection included; the context's deadline can make it shorter.
  std::chrono::milliseconds timeout{30000};
};

// Any answer, whatever its status, is a Response; a failure to get one is a kTransport error
// (wrapping the context's error when that ended the request).
[[nodiscard]] errs::Result<Response> Do(const context::Context& ctx, const Request& req, const Options& opts);

}  // namespace httpc
