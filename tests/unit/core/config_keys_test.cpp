/*
 * Holds the table of configuration keys to what is derived from it: the key list, the default map,
 * the comments and the help text. The first two tests walk the table row by row, so a new key is
 * covered as soon as it is added. The others pin chosen values, the set of secret keys and the
 * layout of the help, and need an edit when those change on purpose.
 */
#include "core/config_keys.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace orvex::taskrunner {
namespace {

// The table and everything derived from it agree.
TEST(ConfigKeysTest, TableDrivesKeysDefaultsCommentsAndHelp) {
  const auto& table = KeyTable();
  const auto& keys = AllConfigKeys();
  ASSERT_FALSE(table.empty());
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(keys.size(), table.size());
  const std::string help = Help();
  std::set<std::string> seen;
  for (size_t i = 0; i < table.size(); ++i) {
    const KeyRow& row = table[i];
    EXPECT_EQ(keys[i].name(), row.name) << "registration order";
    EXPECT_TRUE(seen.insert(row.name).second) << "duplicate " << row.name;
    EXPECT_TRUE(std::regex_match(row.name, std::regex("[A-Z][A-Z0-9_]*"))) << row.name;
    EXPECT_EQ(keys[i].GetComment(), row.comment);
    EXPECT_FALSE(row.comment.empty()) << row.name;
    // A row without a default reads as an empty string here but has no entry in the default map,
    // so the map can tell "no default" from "empty default".
    EXPECT_EQ(keys[i].GetDefault(), row.def.value_or(""));
    EXPECT_EQ(defaultConfigMap().count(row.name), row.def ? 1u : 0u) << row.name;
    // The tab after the name keeps a key that is merely the start of a longer one from counting as
    // found.
    EXPECT_NE(help.find(row.name + "\t"), std::string::npos) << row.name;
    EXPECT_NE(help.find("\t" + row.comment + "\n"), std::string::npos) << row.name;
  }
}

// A comment that names a default names the one the key has.
TEST(ConfigKeysTest, CommentsNameTheTrueDefault) {
  // Captures the first run of plain characters after the Chinese word for "default". In the
  // comment of PEMBA_ENABLED that is "2", which must equal the default in its row.
  const std::regex named("默认(?:是|值为|值)?[:：]?\\s*([A-Za-z0-9@/._-]+)");
  int checked = 0;
  for (const KeyRow& row : KeyTable()) {
    // Without a default there is nothing to compare, even if the comment speaks of one.
    if (!row.def) continue;
    for (std::sregex_iterator m(row.comment.begin(), row.comment.end(), named), end; m != end; ++m) {
      EXPECT_EQ((*m)[1].str(), *row.def) << row.name << ": " << row.comment;
      ++checked;
    }
  }
  EXPECT_GE(checked, 15);  // the pattern does find the defaults it is meant for
  EXPECT_EQ(NamedKey("PEMBA_ENABLED").GetComment(), "是否安装pemba， 默认:2 否， 1是；非1否");
}

TEST(ConfigKeysTest, DocumentedValues) {
  EXPECT_EQ(NamedKey("DB_PASSWORD").GetDefault(), "Wuxbeln@5836");
  EXPECT_EQ(NamedKey("PEMBA_ENABLED").GetDefault(), "2");
  EXPECT_EQ(NamedKey("GATEWAY_PREFIX").GetDefault(), "http://gateway.orvex.example");
  EXPECT_EQ(NamedKey("HARBOR_EXTERNAL_URL").GetDefault(), "https://registry.orvex.example");
  EXPECT_EQ(NamedKey("TAVIRA_TOLERATIONS_KEY").GetComment(),
            "Tavira服务容器的容忍Key，默认值为 node.orvex.example/tavira");
  EXPECT_EQ(NamedKey("HARBOR_HOSTNAME").GetComment(),
            "harbor外部访问hostname,当HARBOR_EXPOSE_TYPE=ingress时，默认取值：registry.orvex.example，否则默认为空");
  EXPECT_EQ(NamedKey("MOD").GetComment(), "");
  EXPECT_EQ(NamedKey("K8S_VIP").ToLower(), "k8s_vip");
  EXPECT_EQ(NamedKey("K8S_VIP").ToString(), "K8S_VIP");
  for (const char* s : {"DB_PASSWORD", "REDIS_PASSWORD", "HARBOR_ADMIN_PASSWORD", "MERIDEL_APP_SECRET",
                        "VARRO_SIGNKEY", "VARRO_SIGNSECRET"}) {
    EXPECT_TRUE(IsSecretKey(s)) << s;
  }
  EXPECT_FALSE(IsSecretKey("K8S_VIP"));
}

TEST(ConfigKeysTest, HelpAlignsCommentsOnOneTabStop) {
  std::istringstream lines(Help());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // Counts the tabs between name and comment. K8S_VIP has 7 characters, so 7/8 is 0 and five
    // tabs lead to column 40; the 28 characters of TAVIRA_DEFAULT_SOTRAGE_CLASS already fill three
    // stops, so two tabs are enough.
    size_t tabs = line.find_first_not_of('\t', tab) - tab;
    // With tab stops every 8 columns every comment starts at column 8 * (28/8 + 2) = 40.
    size_t column = (tab / 8 + tabs) * 8;
    EXPECT_EQ(column, 40u) << line;
    if (line.rfind("TAVIRA_DEFAULT_SOTRAGE_CLASS\t", 0) == 0) {
      EXPECT_EQ(tabs, 2u);
    }
    if (line.rfind("K8S_VIP\t", 0) == 0) {
      EXPECT_EQ(tabs, 5u);
    }
  }
  // An exact count, to be changed together with the number of help lines.
  EXPECT_EQ(count, 40);
}

}  // namespace
}  // namespace orvex::taskrunner
