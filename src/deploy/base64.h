#pragma once

#include <string>
#include <string_view>

namespace orvex::common {

// Standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);

}  // namespace orvex::common
