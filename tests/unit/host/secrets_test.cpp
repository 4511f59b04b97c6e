#include "host/secrets.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/quoting.h"

namespace orvex::ostool {
namespace {

// The mask list lives for the whole process: every test registers values of its own.

TEST(SecretsTest, LineWithoutSecretsIsUnchanged) {
  EXPECT_EQ(Masked("kubectl get pods -n tavira"), "kubectl get pods -n tavira");
  EXPECT_EQ(Masked(""), "");
}

TEST(SecretsTest, EveryOccurrenceIsMasked) {
  MaskSecret("Zq7-every");
  EXPECT_EQ(Masked("a Zq7-every b Zq7-every"), "a ****** b ******");
  EXPECT_EQ(Masked("--password=Zq7-every"), "--password=******");
}

TEST(SecretsTest, QuotedFormIsMaskedWhole) {
  const std::string value = "pa$$ w'rd-Qf";
  MaskSecret(value);
  const std::string quoted = ShellQuote(value);
  ASSERT_EQ(quoted, "'pa$$ w'\\''rd-Qf'");  // the raw value is not inside it
  EXPECT_EQ(Masked("mysql -p" + quoted + " -e 'select 1'"), "mysql -p****** -e 'select 1'");
  EXPECT_EQ(Masked("raw " + value), "raw ******");
}

TEST(SecretsTest, OverlappingSecretsShowNoPieceOfEither) {
  MaskSecret("pass-Lx");
  MaskSecret("longpass-Lx");
  EXPECT_EQ(Masked("p=longpass-Lx;"), "p=******;");
  MaskSecret("QQkey-Ov");
  MaskSecret("key-OvZZ");
  EXPECT_EQ(Masked("[QQkey-OvZZ]"), "[******]");
}

TEST(SecretsTest, OverlappingOccurrencesOfOneSecret) {
  MaskSecret("abab-Rx-abab");
  EXPECT_EQ(Masked("abab-Rx-abab-Rx-abab!"), "******!");
}

// A secret shorter than four characters would hide that letter in every word: it is
// hidden where it stands alone, longer ones everywhere.
TEST(SecretsTest, AShortSecretIsHiddenOnlyAsAWordOfItsOwn) {
  const struct {
    std::string secret;
    std::string line;
    std::string want;
  } cases[] = {
      {"a", "a manager has a plan", "****** manager has ****** plan"},
      {"a", "--password=a", "--password=******"},
      {"ab1", "tab1e ab1 'ab1' ab12", "tab1e ****** '******' ab12"},
      {"abcd", "xabcdx", "x******x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedWith(c.line, {c.secret}), c.want) << c.secret << " in " << c.line;
}

TEST(SecretsTest, EmptyValueIsIgnored) {
  MaskSecret("");
  EXPECT_EQ(Masked("nothing to hide"), "nothing to hide");
}

TEST(SecretsTest, RegistrationAndMaskingFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      const std::string mine = "thr-" + std::to_string(i) + "-Kp9";
      MaskSecret(mine);
      for (int n = 0; n < 200; ++n) {
        ASSERT_EQ(Masked("x " + mine + " y"), "x ****** y");
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvex::ostool
