#include "host/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::ostool {
namespace {

// Known answers, and the same digest whatever the pieces the input comes in.
TEST(Sha256Test, KnownAnswersInAnyPieces) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The padding's edges: the length fits the last block, just does not, a full block.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const Case& c : cases) {
    const std::string whole = Sha256Hex(c.input);
    EXPECT_EQ(whole, c.hex) << c.input.size();
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Sha256 s;
      for (size_t i = 0; i < c.input.size(); i += piece) s.Update(std::string_view(c.input).substr(i, piece));
      EXPECT_EQ(s.HexFinal(), whole) << "pieces of " << piece << ", size " << c.input.size();
    }
  }
}

// RFC 4231's cases 1 to 4, 6 and 7 (keys shorter than, equal to and longer than
// a block), and a key of exactly one block.
TEST(HmacSha256Test, KnownAnswers) {
  struct Case {
    std::string key, message, digest;
  };
  std::string key25;
  for (char c = 1; c <= 25; ++c) key25 += c;
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {std::string(64, '\x01'), "", "11581ebc1f05ecefdee13d63845c1a43b219a7bc8e0e90d3396baeb2a55677d7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(HmacSha256Hex(c.key, c.message), c.digest);
  }
}

// After Final the object starts over; a copy goes on from where it was made.
TEST(Sha256Test, StartsOverAfterFinalAndCopiesGoOnAlone) {
  Sha256 s;
  s.Update("abc");
  EXPECT_EQ(s.HexFinal(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(s.HexFinal(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s.Update("ab");
  Sha256 copy = s;
  copy.Update("c");
  s.Update("cdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(copy.HexFinal(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(s.HexFinal(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace orvex::ostool
