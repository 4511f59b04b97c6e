#pragma once

#include <string>

#include "core/image_list.h"

namespace orvex::types {

// The list in `cache`, read from `imageFile` when the cache is absent, empty or
// was read from another path.
const ImageConfig& LoadImages(ImageCache& cache, const std::string& imageFile);

// Reads `imageFile` into `cache`; a read or YAML error is a warning line.
void ReloadImages(ImageCache& cache, const std::string& imageFile);

}  // namespace orvex::types
