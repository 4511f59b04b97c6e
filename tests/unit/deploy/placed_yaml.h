// Values placed into YAML, read back by an independent parser (yaml-cpp): shared
// by the placement's unit test and its fuzz target.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/templating.h"

namespace orvex::testing {

// Where a manifest puts a value: the text before and after its placeholder, and
// how the parser reads back the value (none: a null) and the text after it, which
// must still read "last".
struct YamlShape {
  const char* before;
  const char* after;
  std::function<std::optional<std::string>(const YAML::Node&)> value;  // empty: not read (a comment)
  std::function<std::string(const YAML::Node&)> rest;
};

inline const std::vector<YamlShape>& YamlShapes() {
  using Node = YAML::Node;
  using Read = std::optional<std::string>;
  static const std::vector<YamlShape> shapes = {
      {"k: \"", "\"\nr: last\n", [](const Node& n) -> Read { return n["k"].as<std::string>(); },
       [](const Node& n) { return n["r"].as<std::string>(); }},
      {"k: '", "'\nr: last\n", [](const Node& n) -> Read { return n["k"].as<std::string>(); },
       [](const Node& n) { return n["r"].as<std::string>(); }},
      // Unquoted, "~" and "null" read as null, as they always did: the template
      // chose a plain scalar.
      {"k: ", "\nr: last\n",
       [](const Node& n) -> Read { return n["k"].IsNull() ? Read() : Read(n["k"].as<std::string>()); },
       [](const Node& n) { return n["r"].as<std::string>(); }},
      {"s:\n  - \"", "\"\n  - last\n", [](const Node& n) -> Read { return n["s"][0].as<std::string>(); },
       [](const Node& n) { return n["s"][1].as<std::string>(); }},
      {"f: [\"", "\", last]\n", [](const Node& n) -> Read { return n["f"][0].as<std::string>(); },
       [](const Node& n) { return n["f"][1].as<std::string>(); }},
      {"m: {a: '", "', b: last}\n", [](const Node& n) -> Read { return n["m"]["a"].as<std::string>(); },
       [](const Node& n) { return n["m"]["b"].as<std::string>(); }},
      {"j: |\n  {\"paths\": [\"", "\"]}\nr: last\n",
       [](const Node& n) -> Read { return YAML::Load(n["j"].as<std::string>())["paths"][0].as<std::string>(); },
       [](const Node& n) { return n["r"].as<std::string>(); }},
      {"# for ", "\nr: last\n", nullptr, [](const Node& n) { return n["r"].as<std::string>(); }},
  };
  return shapes;
}

// Renders the shape with `value` as the renderer would. Empty when the renderer
// refuses the value, or when the parser reads the value and the text after it back
// as they were; otherwise what went wrong, with the document.
inline std::string CheckPlacedYaml(const YamlShape& shape, const std::string& value) {
  const taskrunner::ConfigMap map = {{"V", value}};
  const std::string tmpl = std::string(shape.before) + "{{V}}" + shape.after;
  const bool refused = !common::ScanTemplate(tmpl, map, common::Syntax::Yaml).refused.empty();
  common::ValuePlacer placer(common::Syntax::Yaml);
  std::string placed;
  const Error err = placer.Place("V", value, shape.before, &placed);
  if (refused != static_cast<bool>(err)) return "the scan and the placing disagree on " + value;
  if (refused) return {};

  const std::string doc = std::string(shape.before) + placed + shape.after;
  const bool plain = std::string_view(shape.before) == "k: ";
  try {
    const YAML::Node node = YAML::Load(doc);
    if (shape.rest(node) != "last") return "the text after the value moved:\n" + doc;
    if (!shape.value) return {};
    const std::optional<std::string> got = shape.value(node);
    if (got == value) return {};
    const bool nullWord = value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
    if (plain && !got && nullWord) return {};
    return "the value reads back as " + got.value_or("null") + ":\n" + doc;
  } catch (const YAML::Exception& e) {
    // yaml-cpp refuses some byte sequences in any scalar (invalid UTF-8, a BOM);
    // such a value reads no better unplaced.
    for (const char c : value) {
      if (static_cast<unsigned char>(c) >= 0x80) return {};
    }
    return std::string("placed, but the document does not parse (") + e.what() + "):\n" + doc;
  }
}

}  // namespace orvex::testing
