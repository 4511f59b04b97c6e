#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::ostool {

// SHA-256 (FIPS 180-4), fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::array<std::uint8_t, 32> Final();
  // The digest in lower-case hexadecimal, as sha256sum prints it.
  std::string HexFinal();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

std::string Sha256Hex(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of `message` under `key`, in lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace orvex::ostool
