/*
 * Checks how the support bundle hides secrets before text leaves the host. SecretForms turns each
 * secret into the spellings it may take in shells, JSON, inventories, URLs and Base64, and
 * MaskedWith or MaskAndCut then replaces those spellings in a text with six asterisks.
 * InventoryPasswords works the other way and reads the plain passwords back out of an inventory,
 * so that they can be fed to SecretForms. The expected forms are written out as literals instead
 * of being computed, so a mistake in an encoder cannot hide itself.
 */
#include "cmd/support_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/bundle_archive.h"
#include "cmd/bundle_masking.h"
#include "cmd/bundle_members.h"
#include "cmd/secret_forms.h"
#include "host/secrets.h"

namespace orvex::cmd {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(BundleMasking, EveryFormOfASecretIsHidden) {
  // Twelve bytes with both kinds of quote, a backslash and a dollar sign, so the shell, JSON and
  // Base64 forms all differ. Twelve divides by three, hence the Base64 form is 16 characters
  // without padding.
  const std::string secret = R"(pa"ss'w\rd$9)";
  const std::vector<std::string> forms = SecretForms({secret, ""});
  EXPECT_TRUE(has(forms, secret));
  EXPECT_TRUE(has(forms, R"('pa"ss'\''w\rd$9')"));  // shell-quoted
  EXPECT_TRUE(has(forms, R"(pa\"ss'w\\rd$9)"));     // JSON and inventory escapes
  EXPECT_TRUE(has(forms, "cGEic3Mnd1xyZCQ5"));      // Base64
  EXPECT_TRUE(std::is_sorted(forms.begin(), forms.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));

  // Inside a longer Base64 text, at each alignment ("admin:" shifts it by 0, "a:" by 2, ":" by 1).
  // Only the characters that also encode a neighbour's bits stay.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"YWRtaW46cGEic3Mnd1xyZCQ5", "YWRtaW46******"},
      {"YTpwYSJzcyd3XHJkJDk=", "YTp******JDk="},
      {"OnBhInNzJ3dccmQkOQ==", "On******OQ=="},
  };
  for (const auto& [token, want] : tokens) EXPECT_EQ(ostool::MaskedWith(token, forms), want);
}

// As other programs print a secret: URL-encoded by the usual encoders and inside
// JSON strings with \uXXXX escapes.
TEST(BundleMasking, EncodedAndEscapedFormsAreHidden) {
  const std::string secret = "p@ss wörd/1+😀<&";
  const std::vector<std::string> forms = SecretForms({secret});
  const struct {
    const char* printer;
    std::string form;
  } cases[] = {
      {"query, upper hex, + for blank", "p%40ss+w%C3%B6rd%2F1%2B%F0%9F%98%80%3C%26"},
      {"query, lower hex, + for blank", "p%40ss+w%c3%b6rd%2f1%2b%f0%9f%98%80%3c%26"},
      {"path, / kept", "p%40ss%20w%C3%B6rd/1%2B%F0%9F%98%80%3C%26"},
      {"all, lower hex", "p%40ss%20w%c3%b6rd%2f1%2b%f0%9f%98%80%3c%26"},
      {"ASCII-only JSON", R"(p@ss w\u00f6rd/1+\ud83d\ude00<&)"},
      {"ASCII-only JSON, upper hex", R"(p@ss w\u00F6rd/1+\uD83D\uDE00<&)"},
      {"JSON with HTML escaped", "p@ss wörd/1+😀\\u003c\\u0026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    EXPECT_TRUE(has(forms, c.form)) << c.form;
    // The text around the form must survive, which shows that the mask ends exactly where the form
    // does.
    EXPECT_EQ(ostool::MaskedWith("token=" + c.form + "&next=1", forms), "token=******&next=1");
  }
  // JavaScript's encoder leaves ! ' ( ) * as they are.
  EXPECT_TRUE(has(SecretForms({"it's (a)*!"}), "it's%20(a)*!"));
}

TEST(BundleMasking, InventoryPasswordsAreReadBackUnescaped) {
  const std::string inventory =
      "[masters]\n"
      "10.0.0.1 ansible_ssh_user=root ansible_ssh_pass=\"a\\\"b\\\\c\" ansible_become_pass=\"a\\\"b\\\\c\"\n"
      "10.0.0.2 ansible_ssh_user=root ansible_ssh_pass=\"plain\" ansible_become_pass=\"plain\"\n"
      "10.0.0.3 ansible_ssh_user=root ansible_ssh_pass=\"\" ansible_become_pass=\"unterminated\n";
  // One password usually stands in a line twice, for ssh and for become, so the result is sorted
  // and made unique before it is compared. The empty password is missing from the expected list,
  // and the value without a closing quote runs to the end of its line.
  std::vector<std::string> got = InventoryPasswords(inventory);
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a\"b\\c", "plain", "unterminated"}));
}

TEST(BundleMasking, MaskedThenCutToTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
    std::size_t cut;
  };
  const std::vector<std::string> forms = SecretForms({"s3cret"});
  // Masking comes first and the front is cut after it: "xxs3cretyy" becomes "xx******yy", ten
  // characters, and a limit of 8 drops the first two. Cutting first could leave the tail of a
  // secret that no form matches any more.
  const std::vector<Case> cases = {
      {"key=s3cret\n", 100, "key=******\n", 0},
      {"0123456789", 4, "6789", 6},
      {"xxs3cretyy", 8, "******yy", 2},
      {"abcs3cret", 5, "*****", 4},  // the mask itself may be cut, the secret never shows
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a case that cuts nothing still proves that the count
    // is written.
    std::size_t cut = 99;
    EXPECT_EQ(MaskAndCut(c.text, forms, c.limit, cut), c.want) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

}  // namespace
}  // namespace orvex::cmd
