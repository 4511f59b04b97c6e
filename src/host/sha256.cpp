#include "host/sha256.h"

// The digest functions of libcrypto itself, not its EVP layer: EVP reaches them
// through the provider machinery, which built into the program took 3.8 MB (every
// algorithm of the default provider) for the same assembly code, run as fast.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace orvex::ostool {
namespace {

SHA256_CTX* ctxOf(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8, "Sha256::state_ cannot hold SHA256_CTX");

Sha256::Sha256() { SHA256_Init(ctxOf(state_)); }

void Sha256::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256::Update(const void* data, std::size_t size) {
  if (size > 0) SHA256_Update(ctxOf(state_), data, size);
}

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), ctxOf(state_));
  // Ready for the next input, as a fresh object would be.
  SHA256_Init(ctxOf(state_));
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

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    const std::array<std::uint8_t, 32> d = [&] {
      Sha256 h;
      h.Update(key);
      return h.Final();
    }();
    std::copy(d.begin(), d.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<char, kBlock> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.Update({ipad.data(), kBlock});
  inner.Update(message);
  const std::array<std::uint8_t, 32> innerDigest = inner.Final();
  Sha256 outer;
  outer.Update({opad.data(), kBlock});
  outer.Update({reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()});
  return outer.HexFinal();
}

}  // namespace orvex::ostool
