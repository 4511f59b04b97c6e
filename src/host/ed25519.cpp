/*
 * Reads an Ed25519 public key out of PEM text and checks detached signatures with libsodium. Both
 * entry points go through the same parser, so a key that the check accepts is read the same way
 * when a signature is verified. The parser keeps no state, and each verification parses the PEM
 * text again.
 */
#include "host/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace orvex::ostool {
namespace {

// libcrypto verifies Ed25519 only through its provider machinery, several MB
// built into the program; libsodium's verification is a few dozen KB.

constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): this prefix, then the 32 key bytes.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Holds either the key or the error, never both.
struct ParsedKey {
  std::optional<std::array<unsigned char, crypto_sign_ed25519_PUBLICKEYBYTES>> key;
  Error err;
};

ParsedKey parsePublicKey(std::string_view pem) {
  ParsedKey r;
  const size_t begin = pem.find(kPemBegin);
  // The end marker is looked for only after the begin marker; one that stands before it does not
  // count.
  const size_t end = begin == std::string_view::npos ? begin : pem.find(kPemEnd, begin);
  if (begin == std::string_view::npos || end == std::string_view::npos) {
    r.err = Error("is not a PEM public key");
    return r;
  }
  const std::string_view body = pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size());
  std::array<unsigned char, 4096> der{};
  size_t derLen = 0;
  // Base64 makes 4 characters of 3 bytes, so a body over 5461 characters (4 * 4096 / 3), line
  // breaks included, is refused undecoded.
  if (body.size() > 4 * der.size() / 3 ||
      sodium_base642bin(der.data(), der.size(), body.data(), body.size(), " \t\r\n", &derLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      derLen < 2 || der[0] != 0x30) {
    r.err = Error("is not a PEM public key");
    return r;
  }
  // The length must match exactly: 12 prefix bytes and 32 key bytes make 44, so trailing bytes are
  // refused too.
  if (derLen != kSpkiPrefix.size() + crypto_sign_ed25519_PUBLICKEYBYTES ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    r.err = Error("is not an Ed25519 public key");
    return r;
  }
  r.key.emplace();
  std::copy(der.begin() + kSpkiPrefix.size(), der.begin() + derLen, r.key->begin());
  return r;
}

}  // namespace

Error CheckEd25519PublicKey(std::string_view pem) { return parsePublicKey(pem).err; }

SignatureCheck VerifyEd25519(std::string_view pem, std::string_view data, std::string_view signature) {
  // libsodium takes no signature length and reads 64 bytes, so the size is settled first.
  if (signature.size() != crypto_sign_ed25519_BYTES) return SignatureCheck::NotSignature;
  const ParsedKey k = parsePublicKey(pem);
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (!k.key || sodium_init() < 0) return SignatureCheck::Mismatch;
  const int rc = crypto_sign_ed25519_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                                     k.key->data());
  return rc == 0 ? SignatureCheck::Verified : SignatureCheck::Mismatch;
}

}  // namespace orvex::ostool
