/*
 * Pins down how a JSON host list is read and which values may go into an Ansible inventory.
 * ParseHostList returns nodes and an error and takes the whole list or nothing, while
 * DecodeHostList returns nodes alone and keeps the good entries ahead of the first bad one.
 * CheckInventoryHosts and CheckInventoryValue then refuse text that would change the inventory's
 * structure or be evaluated as a template. The tests are tables of inputs, and those for refusals
 * also check that a message does not repeat the input, which may hold a password.
 */
#include "installers/business_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::installer {
namespace {

using Nodes = std::vector<BusinessNode>;

// Serves both the strict and the lenient table. A node is written as username, password, host,
// which is not the order of the keys in every text.
struct ListCase {
  const char* text;
  Nodes want;
};

// An empty list is a success: null and [] give no nodes and no error, so a caller has to look at
// the error to tell them from refused text.
TEST(HostList, StrictReadsWhatIsThere) {
  const ListCase cases[] = {
      {"null", {}},
      {"[]", {}},
      {" [ ] ", {}},
      {"\n[\n]\n", {}},
      {R"([{"username":"root","password":"pw","host":"10.0.0.1"}])", {{"root", "pw", "10.0.0.1"}}},
      // Keys in any letter case; order of the array kept.
      {R"([{"Host":"b","USERNAME":"u2","PassWord":"p2"},{"hOsT":"a"}])", {{"u2", "p2", "b"}, {"", "", "a"}}},
      // Unknown keys are skipped whatever they hold.
      {R"([{"host":"h","port":22,"tags":{"a":[1,{"host":5}]},"ok":true,"x":null}])", {{"", "", "h"}}},
      // null as an entry is an empty host; as the value of an unknown key, skipped.
      {R"([{"username":"u","port":null},null])", {{"u", "", ""}, {}}},
      // A later key of the same field wins.
      {R"([{"host":"first","HOST":"second"}])", {{"", "", "second"}}},
      {R"([{"password":"a\"b\\c\u00e9 $'"}])", {{"", "a\"b\\c\xc3\xa9 $'", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [nodes, err] = ParseHostList(c.text);
    EXPECT_FALSE(err) << err;
    // Compares the full list, so a lost, added or reordered entry fails as well as a wrong field.
    EXPECT_EQ(nodes, c.want);
  }
}

// One bad entry refuses the whole list: in [{"host":"a"},{"username":false}] the good first host
// is not returned either.
TEST(HostList, StrictRefusesWhatIsNotAHostList) {
  const char* cases[] = {
      "",
      "[",
      R"([{"host":"a"})",
      R"([{"host":"a"}] x)",
      R"({"host":"a"})",
      R"("10.0.0.1")",
      "5",
      "true",
      R"([1])",
      R"(["h"])",
      R"([[]])",
      R"([{"host":1}])",
      R"([{"host":"a"},{"username":false}])",
      R"([{"password":{"v":"x"}}])",
      R"([{"Password":["x"]}])",
      // A field that holds null is no empty text.
      R"([{"host":null}])",
      R"([{"host":"a","username":null}])",
      R"([{"host":"a"},{"host":"b","PASSWORD":null}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto [nodes, err] = ParseHostList(text);
    EXPECT_TRUE(err);
    EXPECT_TRUE(nodes.empty());
    // rfind with position 0 can match only at the start, so 0 means that the message begins with
    // this prefix.
    EXPECT_EQ(err.message().rfind("host list: ", 0), 0u) << err;
  }
}

// The inputs fail in different ways: a string cut short, a missing comma, a bare word and a wrong
// type after a good password. Each way has its own chance to quote the text around it.
TEST(HostList, ErrorsNeverQuoteTheInput) {
  const char* cases[] = {
      R"([{"password":"s3cr3tpass)",
      R"([{"password":"s3cr3tpass" "host":"h"}])",
      R"([{"password":"s3cr3tpass"}, s3cr3tpass])",
      R"([{"password":"s3cr3tpass","host":7}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Error err = ParseHostList(text).second;
    ASSERT_TRUE(err);
    // Looks for the start of the password only, so a quote cut off after these six characters is
    // found too.
    EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos) << err;
  }
}

// A bad entry is dropped whole, and so is everything after it: a, 5, c gives only a. The syntax of
// the whole text still counts first, which is why trailing text empties the result even when it
// stands behind a bad entry.
TEST(HostList, LenientKeepsTheHostsBeforeTheFirstBadEntry) {
  const ListCase cases[] = {
      {R"([{"host":"a","username":"u"},{"host":"b"}])", {{"u", "", "a"}, {"", "", "b"}}},
      {R"([{"host":"a"},{"host":1},{"host":"c"}])", {{"", "", "a"}}},
      {R"([{"host":"a"},5,{"host":"c"}])", {{"", "", "a"}}},
      {R"([{"host":"a"},{"username":"u","password":["p"]}])", {{"", "", "a"}}},
      {R"([{"host":1}])", {}},
      {R"([{"host":"a"},{"host":null},{"host":"c"}])", {{"", "", "a"}}},
      {R"([{"host":"a","password":"p"},{"host":"b"},{"username":null}])", {{"", "p", "a"}, {"", "", "b"}}},
      {R"([{"host":null,"username":"u"}])", {}},
      // Not an array, not JSON at all, or cut short: nothing.
      {R"({"host":"a"})", {}},
      {"null", {}},
      {R"("a")", {}},
      {"{}", {}},
      {"", {}},
      {R"([{"host":"a"},)", {}},
      {R"([{"host":"a"},{"host":1}] trailing)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // There is no error to look at here: an empty result can mean an empty list, a bad first entry
    // or text that is not JSON.
    EXPECT_EQ(DecodeHostList(c.text), c.want);
  }
}

// Texts Ansible reads back exactly as written: nothing in them is inventory
// structure where they stand.
TEST(InventoryHosts, AcceptsWhatAnsibleReadsBackExactly) {
  const Nodes hosts = {
      {"root", "pw", "10.0.0.1"},
      {"", "", "node-1.example.com"},
      {"u;v", "", "a;b"},                        // ; only at the start of a line
      {"u]", "", "a]b"},                         // ] alone opens nothing
      {"a[b", "", "h"},                          // [ in a user name past its start
      {"user@x", "a\"b\\c d#e'f=g", "fe80::1"},  // IPv6; a password may hold anything printable
      {"u:22", "", "h:b"},                       // no port: not only digits after the :
      {"\xc3\xa9", "\xe2\x80\x8b", "n\xc3\xb6" "de"},  // non-ASCII, U+200B is no white space
      {"1", "", "1.2.3.4"},
  };
  EXPECT_FALSE(CheckInventoryHosts(hosts, "BUSINESS_MASTERS"));
  // A list without entries has nothing to refuse, although an entry with an empty host is refused
  // below.
  EXPECT_FALSE(CheckInventoryHosts({}, "BUSINESS_NODES"));
}

TEST(InventoryHosts, RefusesStructureNamingListEntryAndField) {
  struct Case {
    BusinessNode bad;
    const char* words;  // what the error says after "KEEPALIVEDHOST entry 2: the "
  };
  // Where a node breaks two rules, the row fixes which one is reported: with a line break in the
  // password and h# as the host, the password is named. A [ at the start has words of its own,
  // apart from one further in.
  const Case cases[] = {
      {{"u", "", "#secret"}, "host holds a #"},
      {{"u", "", "se#cret"}, "host holds a #"},
      {{"se#cret", "", "h"}, "username holds a #"},
      {{"u", "", ";secret"}, "host begins with ;"},
      {{";secret", "", "h"}, "username begins with ;"},
      {{"u", "", "[secret]"}, "host begins with ["},
      {{"[secret", "", "h"}, "username begins with ["},
      {{"u", "", "se[1:3]cret"}, "host holds a ["},
      {{"u", "", "se=cret"}, "host holds an ="},
      {{"se=cret", "", "h"}, "username holds an ="},
      {{"u", "", "se'cret"}, "host holds a quote"},
      {{"se\"cret", "", "h"}, "username holds a quote"},
      {{"u", "", "se\\cret"}, "host holds a backslash"},
      {{"secret\\", "", "h"}, "username holds a backslash"},
      {{"u", "", "secret:"}, "host ends with :"},
      {{"u", "", "secret:22"}, "host ends with a port"},
      {{"u", "", "10.0.0.1:"}, "host ends with :"},
      {{"u", "secret", ""}, "host is empty"},
      {{"u", "secret", "---"}, "host is ---"},
      {{"u", "", "se cret"}, "host holds white space"},
      {{"u", "", "\xc2\xa0secret"}, "host holds white space"},   // U+00A0
      {{"u", "", "se\xe2\x80\x83" "cret"}, "host holds white space"},  // U+2003
      {{"\xe3\x80\x80secret", "", "h"}, "username holds white space"},  // U+3000
      {{"u", "se\ncret", "h#"}, "password holds a line break or another control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The good entry in front shows that entries are counted from 1 and that the bad one's own
    // position is reported.
    const Error err = CheckInventoryHosts({{"root", "pw", "10.0.0.1"}, c.bad}, "KEEPALIVEDHOST");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("KEEPALIVEDHOST entry 2: the ") + c.words +
                                 ", which the cluster inventory cannot hold");
    // Searches for cret and not secret, because many values carry the refused character in the
    // middle: a message quoting se#cret would not contain the whole word.
    EXPECT_EQ(err.message().find("cret"), std::string::npos);
  }
}

// Ansible evaluates inventory values: a password such as {{lookup('pipe','id')}}
// would run a command on this host, a host {{7*7}} would become 49.
TEST(InventoryHosts, RefusesWhatAnsibleWouldEvaluate) {
  struct Case {
    BusinessNode bad;
    const char* words;  // what the error says after "BUSINESS_NODES entry 2: the "
  };
  // The opening pair is enough, closed or not, and at any position. The username {#secret also
  // holds a #, yet the template is what gets reported, so that check has to win over the one for
  // structure.
  const Case cases[] = {
      {{"root", "{{lookup('pipe','id > /tmp/x')}}secret", "h"}, "password holds {{"},
      {{"root", "se{%cret", "h"}, "password holds {%"},
      {{"root", "se{#cret", "h"}, "password holds {#"},
      {{"root", "pw", "{{7*7}}secret"}, "host holds {{"},
      {{"{{secret}}", "pw", "h"}, "username holds {{"},
      {{"{#secret", "pw", "h"}, "username holds {#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const Error err = CheckInventoryHosts({{"root", "pw", "10.0.0.1"}, c.bad}, "BUSINESS_NODES");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("BUSINESS_NODES entry 2: the ") + c.words +
                                 ", which would be evaluated by Ansible as a template");
    EXPECT_EQ(err.message().find("cret"), std::string::npos);
  }
}

TEST(InventoryValue, PassesPlainSettings) {
  // A single brace or a closing pair is plain text; only {{, {% and {# open a template. An empty
  // value passes here, unlike an empty host.
  for (const char* v : {"1.19.4", "/etc/ansible/", "10.20.0.0/16", "eth0", "0", "/var/lib/docker", "", "br-1.2",
                        "{", "a{b}", "{-}", "}}{"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(CheckInventoryValue("KPNETI", v));
  }
}

TEST(InventoryValue, RefusesStructureNamingTheKeyOnly) {
  struct Case {
    const char* value;
    const char* words;  // what the error says after "K8S_VERSION "
  };
  // Stricter than for hosts: a colon, a semicolon or a ] is refused wherever it stands. A tab
  // counts as a control character, not as white space, and 1.19 secret=1 is reported for its space
  // before its equals sign.
  const Case cases[] = {
      {"1.19\n[master]\nsecret", "holds a line break or another control character"},
      {"1.19\r", "holds a line break or another control character"},
      {"1.19\tsecret", "holds a line break or another control character"},
      {"1.19\xe2\x80\xa8secret", "holds a line break or another control character"},  // U+2028
      {"1.19 secret=1", "holds white space"},
      {"1.19\xc2\xa0secret", "holds white space"},
      {"'secret'", "holds a quote"},
      {"se\\cret", "holds a backslash"},
      {"se#cret", "holds a #"},
      {"se;cret", "holds a ;"},
      {"se=cret", "holds an ="},
      {"secret:22", "holds a :"},
      {"[secret]", "holds a ["},
      {"secret]", "holds a ]"},
      {"{{secret}}", "holds {{, which would be evaluated by Ansible as a template"},
      {"1.19{%secret", "holds {%, which would be evaluated by Ansible as a template"},
      {"se{#cret", "holds {#, which would be evaluated by Ansible as a template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Error err = CheckInventoryValue("K8S_VERSION", c.value);
    ASSERT_TRUE(err);
    const std::string words = c.words;
    // The rows about templates already carry their full ending; the others get the common one
    // added, as in "K8S_VERSION holds a #, which the cluster inventory cannot hold".
    EXPECT_EQ(err.message(), "K8S_VERSION " + words +
                                 (words.ends_with("template") ? "" : ", which the cluster inventory cannot hold"));
    EXPECT_EQ(err.message().find("cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvex::installer
