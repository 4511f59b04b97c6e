#pragma once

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

// The cached list, read from `imageFile` when the cache is absent, empty or was
// read from another path.
const ImageConfig& LoadImages(const std::string& imageFile);

// Reads `imageFile` into the cache; a read or YAML error is a warning line.
void ReloadImages(const std::string& imageFile);

// Forgets the cache (tests).
void ResetImageCache();

}  // namespace orvex::types
