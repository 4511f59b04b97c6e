#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/error.h"

namespace orvex::installer {

// One host of a JSON host list: [{"username": ..., "password": ..., "host": ...}].
struct BusinessNode {
  std::string Username;
  std::string Password;
  std::string Host;

  friend bool operator==(const BusinessNode&, const BusinessNode&) = default;
};

// The strict reading of a host list. Keys are matched without regard to letter
// case, unknown keys are ignored, a missing key leaves its field empty, a null
// entry is a host with every field empty and `null` is the empty list. Anything
// else that is not an array of objects whose fields hold strings is an error; a
// field that holds null is one too. The error text never quotes the input, which
// holds passwords.
std::pair<std::vector<BusinessNode>, Error> ParseHostList(std::string_view text);

// Refuses hosts that the cluster inventory cannot hold as they stand, so that
// Ansible reads back exactly the host, user and password written: a line break
// or other control character, or a template opener ({{, {% or {#, which Ansible
// would evaluate) anywhere; in a host or user name white space, a
// quote, a backslash, a #, an = or a leading [ or ;; a host that is empty,
// holds a [, ends with : or a port, or is ---. The error names the list (`key`),
// the entry counted from 1 and the field, never the value.
Error CheckInventoryHosts(const std::vector<BusinessNode>& hosts, const char* key);

// Refuses a setting written into the cluster inventory as `name=value` that
// would change its structure or be evaluated as a template: {{, {% or {#, a line
// break or other control character, white space, a quote, a backslash, a #, a ;, an =, a :, a [ or a ]. The error names
// the key, never the value.
Error CheckInventoryValue(const char* key, std::string_view value);

// The lenient reading: the hosts decoded before the first entry that cannot be
// decoded, and none at all for text that is not well-formed JSON or not an array.
std::vector<BusinessNode> DecodeHostList(std::string_view text);

}  // namespace orvex::installer
