#include "quorvantis/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "quorvantis/base/ascii.hpp"

namespace quorvantis::base {

namespace {

// The digest is fetched from the library's providers once: naming it at each init makes OpenSSL
// look it up again, which costs far more than hashing a short text.
const EVP_MD* sha256_digest_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { reset(); }
  ~State() { EVP_MD_CTX_free(ctx); }
  void reset() {
    // Failing to set up a digest context means the library is unusable: not a recoverable error.
    const EVP_MD* method = sha256_digest_method();
    if (ctx == nullptr || method == nullptr || EVP_DigestInit_ex(ctx, method, nullptr) != 1) std::abort();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  state_->reset();
  return digest;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

Sha256Digest sha256(std::string_view data) { return Sha256().update(data).finish(); }

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return Sha256().update(data).finish_hex(); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0x0F];
  }
  return out;
}

}  // namespace quorvantis::base
