/*
 * Obtains OAuth access tokens for BigQuery, from a service account key file or from the metadata
 * server, and caches them. NewTokenSource picks the source once. Its Token then serves the cached
 * value or goes through Retried to the subclass's Fetch, and ParseTokenAnswer reads the reply.
 * Invalidate drops the cached token so that the next Token call fetches again. One mutex covers
 * the token, its refresh time and the whole fetch.
 */
#include "occurlog/bigquery/auth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "occurlog/bigquery/retry.h"
#include "platform/baseenc/baseenc.h"
#include "platform/mutex/mutex.h"
#include "platform/timeutil/timeutil.h"

namespace bigquery {

const errs::Class kAuth("bigquery auth");

// Encodes the three parts of a JWT, which uses the URL-safe alphabet without padding: bytes fb ff
// are "+/8=" in plain base64 and "-_8" here.
std::string Base64URL(std::string_view data) {
  std::string s = baseenc::Base64Encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Fetched {
  std::string token;
  std::chrono::seconds expires_in{0};
};

// The answer of a token endpoint; the refusal text keeps only the endpoint's error code and
// description, never what was sent.
errs::Result<Fetched> ParseTokenAnswer(const httpc::Response& resp, const std::string& url) {
  // With exceptions off, a body that is not JSON yields a discarded value; is_object is false for
  // it, so it ends as an error below rather than a throw.
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  if (resp.status != 200) {
    std::string why;
    if (j.is_object()) {
      if (j.contains("error") && j["error"].is_string()) why = j["error"].get<std::string>();
      if (j.contains("error_description") && j["error_description"].is_string())
        why += (why.empty() ? "" : ": ") + j["error_description"].get<std::string>();
    }
    return errs::Unexpected(kAuth.Newf("token endpoint {} answered {}{}{}", url, resp.status, why.empty() ? "" : ": ", why));
  }
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty()) {
    return errs::Unexpected(kAuth.Newf("token endpoint {} gave no access token", url));
  }
  Fetched f{j["access_token"].get<std::string>(), {}};
  if (j.contains("expires_in") && j["expires_in"].is_number()) {
    f.expires_in = std::chrono::seconds(j["expires_in"].get<int64_t>());
  }
  return f;
}

// Caching shared by both sources; a subclass supplies only the request and its URL. Fetch runs
// with mu_ held, so an override must not call Token or Invalidate.
class CachingSource : public TokenSource {
 public:
  explicit CachingSource(AuthOptions opts) : opts_(std::move(opts)) {}

  errs::Result<std::string> Token(const context::Context& ctx) override EXCLUDES(mu_) {
    // Held across the network call: callers that arrive during a refresh wait here and can then
    // use the new token instead of each fetching their own.
    mutex::Lock lock(mu_);
    if (!token_.empty() && Clock::now() < refresh_at_) return token_;
    // Only the request is inside Retried. An answer that ParseTokenAnswer refuses ends this call
    // and leaves token_ as it was, empty or due for refresh, so the next call fetches again.
    auto f = Retried(ctx, opts_.attempts, opts_.backoff, [&] { return Fetch(ctx); });
    if (!f) return errs::Unexpected(f.error());
    auto got = ParseTokenAnswer(*f, Url());
    if (!got) return errs::Unexpected(got.error());
    // An answer with expires_in 3600 is reused for 3540 seconds; one without it gets a refresh
    // time already past, so it serves this call alone.
    token_ = std::move(got->token);
    // Refresh a minute early, so a token never expires on its way to the service.
    refresh_at_ = Clock::now() + got->expires_in - std::chrono::seconds(60);
    return token_;
  }

  void Invalidate() override EXCLUDES(mu_) {
    mutex::Lock lock(mu_);
    // Token tests for an empty string first, so refresh_at_ can keep its old value.
    token_.clear();
  }

 protected:
  virtual errs::Result<httpc::Response> Fetch(const context::Context& ctx) = 0;
  virtual const std::string& Url() const = 0;
  AuthOptions opts_;

 private:
  mutex::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  Clock::time_point refresh_at_ GUARDED_BY(mu_);
};

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Trades a JWT signed with the account's private key for an access token at token_uri_. The source
// owns the key for its whole life.
class ServiceAccountSource : public CachingSource {
 public:
  ServiceAccountSource(AuthOptions opts, std::string email, std::string key_id, std::string token_uri,
                       std::unique_ptr<EVP_PKEY, PKeyFree> key)
      : CachingSource(std::move(opts)),
        email_(std::move(email)),
        key_id_(std::move(key_id)),
        token_uri_(std::move(token_uri)),
        key_(std::move(key)) {}

 protected:
  const std::string& Url() const override { return token_uri_; }

  errs::Result<httpc::Response> Fetch(const context::Context& ctx) override {
    // Built anew for each attempt, so a retry after a wait carries current iat and exp times.
    auto jwt = Assertion();
    if (!jwt) return errs::Unexpected(jwt.error());
    httpc::Request req;
    req.method = "POST";
    req.url = token_uri_;
    req.headers = {"Content-Type: application/x-www-form-urlencoded"};
    // The assertion is base64url and dots: nothing in it needs escaping in a form.
    req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
    return httpc::Do(ctx, req, opts_.http);
  }

 private:
  errs::Result<std::string> Assertion() const {
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_id_}};
    // JWT times are wall-clock seconds; the cache uses the steady clock instead, which clock
    // adjustments do not move.
    int64_t now = timeutil::Time::Now().Unix();
    nlohmann::ordered_json claims = {{"iss", email_},     {"scope", kBigQueryScope}, {"aud", token_uri_},
                                     {"iat", now},        {"exp", now + 3600}};
    std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign call has no output buffer and only reports the largest signature
    // size, 256 bytes for a 2048-bit key; the second call signs, and resize keeps what it wrote.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(input.data()), input.size()) != 1) {
      return errs::Unexpected(kAuth.New("cannot sign the token request"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<uint8_t*>(sig.data()), &len,
                       reinterpret_cast<const uint8_t*>(input.data()), input.size()) != 1) {
      return errs::Unexpected(kAuth.New("cannot sign the token request"));
    }
    sig.resize(len);
    return input + "." + Base64URL(sig);
  }

  std::string email_, key_id_, token_uri_;
  std::unique_ptr<EVP_PKEY, PKeyFree> key_;
};

class MetadataSource : public CachingSource {
 public:
  using CachingSource::CachingSource;

 protected:
  const std::string& Url() const override { return opts_.metadata_token_url; }
  errs::Result<httpc::Response> Fetch(const context::Context& ctx) override {
    httpc::Request req;
    req.url = opts_.metadata_token_url;
    // The metadata server refuses requests without this header.
    req.headers = {"Metadata-Flavor: Google"};
    return httpc::Do(ctx, req, opts_.http);
  }
};

// A missing field and one of another type both give "", so FromFile needs a single empty test for
// each.
std::string Field(const nlohmann::json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) return "";
  return j[name].get<std::string>();
}

// Errors name the file and the missing or bad field; never its contents.
errs::Result<std::unique_ptr<TokenSource>> FromFile(const std::string& path, const AuthOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::Unexpected(kAuth.Newf("credentials file {}: cannot be read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return errs::Unexpected(kAuth.Newf("credentials file {}: not a JSON object", path));
  std::string type = Field(j, "type");
  if (type != "service_account") {
    return errs::Unexpected(kAuth.Newf("credentials file {}: type \"{}\" is not supported, only \"service_account\"",
                                       path, type));
  }
  std::string email = Field(j, "client_email"), pem = Field(j, "private_key"), uri = Field(j, "token_uri");
  if (email.empty()) return errs::Unexpected(kAuth.Newf("credentials file {}: no client_email", path));
  if (pem.empty()) return errs::Unexpected(kAuth.Newf("credentials file {}: no private_key", path));
  if (uri.empty()) uri = "https://oauth2.googleapis.com/token";
  if (!uri.starts_with("https://") && !uri.starts_with("http://")) {
    return errs::Unexpected(kAuth.Newf("credentials file {}: token_uri is not an http(s) URL", path));
  }
  // The BIO reads pem in place without copying it, so pem must outlive bio; it is declared first
  // and therefore destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                               : nullptr);
  // RS256 in the assertion header needs an RSA key, so a valid PEM key of another kind, such as
  // EC, is refused at load time and not at the first Token call.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return errs::Unexpected(kAuth.Newf("credentials file {}: private_key is not an RSA key in PEM", path));
  }
  return std::unique_ptr<TokenSource>(
      new ServiceAccountSource(opts, std::move(email), Field(j, "private_key_id"), std::move(uri), std::move(key)));
}

}  // namespace

// An explicit file wins over the environment variable, and the metadata server comes last. A file
// that is named but unusable is an error, not a reason to try the next choice; an empty variable
// counts as unset. No token is requested here.
errs::Result<std::unique_ptr<TokenSource>> NewTokenSource(const std::string& credentials_file,
                                                          const AuthOptions& opts) {
  if (!credentials_file.empty()) return FromFile(credentials_file, opts);
  if (const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); env != nullptr && *env != '\0') {
    return FromFile(env, opts);
  }
  return std::unique_ptr<TokenSource>(new MetadataSource(opts));
}

}  // namespace bigquery
