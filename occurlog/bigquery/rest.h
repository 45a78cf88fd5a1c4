// The BigQuery client behind Service and WriteService: BigQuery's REST API v2 over HTTPS
// (libcurl), authorised by the tokens of auth.h.
//
// Tables are read, created and patched through tables.get / insert / patch (the column update
// carries the entity tag read before as If-Match, so a concurrent change fails instead of being
// overwritten). Rows go through tabledata.insertAll. The Storage Write default stream is served
// by insertAll too: a WriteStream decodes each protobuf row with its descriptor and streams it as
// a JSON row, so both paths of the writer reach the same call.
//
// Every row carries an insert ID derived from its table, its place in the call and its two times,
// the same for a retried call and for the writer's fall-back of the same chunk, so the service
// can drop a row it already took. Every request has a time-out; 429, 5xx and transport failures
// are retried with doubling back-off a bounded number of times, and a 401 fetches a new token
// once. Error texts carry the service's message, never a token.
//
// Service, WriteService and WriteStream objects may be used from several threads; each call is
// independent, and the token cache has its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "occurlog/bigquery/auth.h"
#include "occurlog/bigquery/service.h"

namespace bigquery {

// A refusal or failure answered by the service; kNotFound (404) is its own class.
extern const errs::Class kAPI;
// insertAll took the request but refused rows.
extern const errs::Class kInsertRefused;

struct RestOptions {
  std::string bigquery_url = "https://bigquery.googleapis.com/bigquery/v2";
  AuthOptions auth;  // also carries the HTTP options (CA file, per-request time-out)
  int attempts = 4;  // tries per request on 429, 5xx and transport failures
  std::chrono::milliseconds backoff{200};
};

// Google's endpoints. Tests of the whole program point them at a local server with the
// environment hooks QUARN_TEST_BIGQUERY_URL, QUARN_TEST_GCE_METADATA_URL and
// QUARN_TEST_GOOGLE_CA_FILE; they are not settings and nothing documents them to operators.
RestOptions DefaultRestOptions();

[[nodiscard]] errs::Result<std::unique_ptr<Service>> NewRestService(const std::string& project,
                                                                     const ClientOption& option,
                                                                     const RestOptions& opts);
[[nodiscard]] errs::Result<std::unique_ptr<WriteService>> NewRestWriteService(const std::string& project,
                                                                              const ClientOption& option,
                                                                              const RestOptions& opts);
// Both of the above, as the process-wide factory uses them.
ServiceFactory RestServiceFactory(RestOptions opts);

// The insert ID of a row: a digest of the table, the row's place in its call and its
// received_at and timestamp in microseconds.
std::string InsertID(std::string_view table, size_t index, int64_t received_us, int64_t timestamp_us);

}  // namespace bigquery
