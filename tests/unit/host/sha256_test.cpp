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
