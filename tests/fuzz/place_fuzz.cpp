// Values placed into YAML, read back by an independent parser. The first byte
// picks where the placeholder stands (YamlShapes: a double- or single-quoted
// string, a plain scalar, a block or flow sequence, a flow mapping, a JSON string
// in a block scalar, a comment); the rest is the value. Beyond no crash: the
// renderer refuses the value, or it reads back exactly and the text after it is
// still where it was.

#include <cstdint>
#include <string>

#include "deploy/placed_yaml.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& shapes = orvex::testing::YamlShapes();
  const auto& shape = shapes[data[0] % shapes.size()];
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  if (std::string problem = orvex::testing::CheckPlacedYaml(shape, value); !problem.empty()) {
    fuzz::Fail(problem + "\n value: " + fuzz::Printable(value));
  }
  return 0;
}
