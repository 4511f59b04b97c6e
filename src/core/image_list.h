#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvex::types {

struct ImageData {
  std::string Key;
  std::string Image;
};

struct ImageConfig {
  std::vector<ImageData> Images;
};

// The package's image list as one run (or one check) has read it: kept for its
// later renderings, and each problem with it told once.
struct ImageCache {
  std::optional<ImageConfig> images;
  std::string file;
  std::set<std::string> told;
};

}  // namespace orvex::types
