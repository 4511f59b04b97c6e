#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::ostool {

// SHA-256 through libcrypto, whose code uses the processor's SHA extensions where
// present; fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  void Update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> Final();
  // The digest in lower-case hexadecimal, as sha256sum prints it.
  std::string HexFinal();

 private:
  // libcrypto's SHA256_CTX, kept out of this header.
  alignas(8) unsigned char state_[128];
};

std::string Sha256Hex(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of `message` under `key`, in lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view message);
// Lower-case hexadecimal of bytes.
std::string HexOf(const std::uint8_t* bytes, std::size_t size);

}  // namespace orvex::ostool
