/*
 * Computes a piece digest in one pass: the factory picks an implementation by algorithm number,
 * the caller feeds bytes through Update and ends with a single Sum.
 */
#include "cmd/indexsmith/smith/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/blake3/blake3.h"

namespace smith {
namespace {

class Sha256 : public Digest {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The interface cannot report an error, so a failed OpenSSL call ends the process instead of
    // yielding a digest that looks like a damaged piece.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Md(), nullptr) != 1) std::abort();
  }
  ~Sha256() override { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
  }
  std::vector<uint8_t> Sum() override {
    std::vector<uint8_t> out(32);
    unsigned int n = 0;
    // Finalizing ends the context, and nothing here initialises it again, so neither Update nor
    // Sum may follow.
    if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != 32) std::abort();
    return out;
  }

 private:
  // Fetched once: implicit fetching on every init costs more than hashing a small piece.
  static const EVP_MD* Md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  EVP_MD_CTX* ctx_;
};

class Blake3 : public Digest {
 public:
  void Update(std::span<const uint8_t> data) override { h_.Update(data); }
  std::vector<uint8_t> Sum() override {
    auto d = h_.Finalize();
    return std::vector<uint8_t>(d.begin(), d.end());
  }

 private:
  blake3::Hasher h_;
};

}  // namespace

std::unique_ptr<Digest> NewHashFromAlgorithm(int32_t algorithm) {
  if (algorithm == 1) return std::make_unique<Blake3>();
  return std::make_unique<Sha256>();
}

}  // namespace smith
