// OAuth access tokens for the BigQuery client: a service-account key file (an RS256-signed JWT
// exchanged at the token endpoint the file names) or the machine's metadata server.
//
// A TokenSource caches its token until a minute before it expires; Token and Invalidate may be
// called from any thread (mu_ guards the cache, and is held while a new token is fetched so
// that concurrent callers wait for one exchange). Tokens, keys and assertions never appear in
// error texts.
#pragma once

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/httpc/httpc.h"

namespace bigquery {

// Credentials that cannot be read or used, and refused token exchanges.
extern const errs::Class kAuth;

inline constexpr const char* kBigQueryScope = "https://www.googleapis.com/auth/bigquery";

struct AuthOptions {
  std::string metadata_token_url =
      "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/token";
  httpc::Options http;
  int attempts = 4;  // tries of one exchange on 429, 5xx and transport failures
  std::chrono::milliseconds backoff{200};
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token that is valid for at least another minute, fetched when the cache has none.
  [[nodiscard]] virtual errs::Result<std::string> Token(const context::Context& ctx) = 0;
  // Forgets the cached token, after the service refused it.
  virtual void Invalidate() = 0;
};

// The credentials file when one is named; else the file in GOOGLE_APPLICATION_CREDENTIALS; else
// the metadata server. A file is read and its key parsed here; nothing is fetched yet.
[[nodiscard]] errs::Result<std::unique_ptr<TokenSource>> NewTokenSource(const std::string& credentials_file,
                                                                        const AuthOptions& opts);

// base64url without padding, as JWTs use it.
std::string Base64URL(std::string_view data);

}  // namespace bigquery
