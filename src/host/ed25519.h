#pragma once

#include <string_view>

#include "host/error.h"

namespace orvex::ostool {

enum class SignatureCheck {
  Verified,
  Mismatch,      // a signature of other data, or by another key
  NotSignature,  // not the 64 bytes of an Ed25519 signature
};

// Reads a public key in PEM ("-----BEGIN PUBLIC KEY-----"); an error when the text
// holds none, or one of another algorithm than Ed25519.
Error CheckEd25519PublicKey(std::string_view pem);

// Whether `signature` is the Ed25519 signature of `data` by the key in `pem`
// (which CheckEd25519PublicKey accepted).
SignatureCheck VerifyEd25519(std::string_view pem, std::string_view data, std::string_view signature);

}  // namespace orvex::ostool
