#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::ostool {

// SHA-256 through libcrypto, which uses the processor's SHA extensions where
// present; fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void Update(std::string_view data);
  void Update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> Final();
  // The digest in lower-case hexadecimal, as sha256sum prints it.
  std::string HexFinal();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal of bytes.
std::string HexOf(const std::uint8_t* bytes, std::size_t size);

}  // namespace orvex::ostool
