#include "host/ed25519.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace orvex::ostool {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

pkeyPtr readPublicKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  pkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

constexpr std::size_t signatureBytes = 64;

}  // namespace

Error CheckEd25519PublicKey(std::string_view pem) {
  if (pem.size() > (1 << 20)) return Error("is not a PEM public key");
  pkeyPtr key = readPublicKey(pem);
  if (!key) return Error("is not a PEM public key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error("is not an Ed25519 public key");
  return Error();
}

SignatureCheck VerifyEd25519(std::string_view pem, std::string_view data, std::string_view signature) {
  if (signature.size() != signatureBytes) return SignatureCheck::NotSignature;
  pkeyPtr key = readPublicKey(pem);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return SignatureCheck::Mismatch;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SignatureCheck::Mismatch;
  // Ed25519 hashes the message itself: no digest is named.
  int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get());
  if (ok == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  EVP_MD_CTX_free(ctx);
  return ok == 1 ? SignatureCheck::Verified : SignatureCheck::Mismatch;
}

}  // namespace orvex::ostool
