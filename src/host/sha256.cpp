#include "host/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace orvex::ostool {
namespace {

// Looked up once: a fetch per digest would take the provider's lock each time.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Failures here mean no memory or a broken library: nothing sensible to return.
void must(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  must(EVP_DigestInit_ex(ctxOf(ctx_), sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, EVP_MD_CTX_new())) {
  if (other.ctx_ != nullptr) EVP_DigestInit_ex(ctxOf(other.ctx_), sha256(), nullptr);
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256::Update(const void* data, std::size_t size) {
  if (size > 0) must(EVP_DigestUpdate(ctxOf(ctx_), data, size));
}

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  must(EVP_DigestFinal_ex(ctxOf(ctx_), out.data(), &len));
  // Ready for the next input, as a fresh object would be.
  must(EVP_DigestInit_ex(ctxOf(ctx_), sha256(), nullptr));
  return out;
}

std::string Sha256::HexFinal() {
  const std::array<std::uint8_t, 32> d = Final();
  return HexOf(d.data(), d.size());
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexFinal();
}

std::string HexOf(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace orvex::ostool
