#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/error.h"

namespace orvex::common {

// The language of a rendered file, as far as a value filled into it could change
// what the file says.
enum class Syntax : uint8_t {
  Text,  // not known: values go in as they are
  Yaml,  // manifests and Helm values; JSON reads the same way here
  Sql,   // scripts for the mysql client
};

// By the file's name: ".sql" is SQL; ".yml", ".yaml" and ".json" are YAML; any
// other name is text.
Syntax SyntaxOf(std::string_view path);

// Tells where a placeholder stands in a file of one syntax, so that its value can
// go in in the form that reads back as exactly that value: in a quoted string its
// quotes and backslashes are escaped; where no form is safe (SQL outside a string,
// a YAML plain scalar, a comment) it is refused unless it holds nothing the file's
// language would read as syntax.
//
// SQL is followed from the start of the file, as written (strings and comments
// may span lines). YAML is read within the placeholder's line of the template: a
// quote opens a YAML string only where a scalar begins, and a block scalar may
// hold another language's lines, so nothing spans lines there; a placeholder
// where the earlier ones stood counts as unquoted text, which errs on the strict
// side.
class ValuePlacer {
 public:
  explicit ValuePlacer(Syntax syntax) : syntax_(syntax) {}

  // Whether `value` reads as itself wherever it stands in this syntax; such a
  // value is written as it is, without asking where.
  bool Inert(std::string_view value) const;

  // What is written, the template's own text and the placed values alike (SQL).
  void Follow(const char* p, size_t n) {
    if (syntax_ == Syntax::Sql) {
      for (size_t i = 0; i < n; ++i) stepSql(static_cast<unsigned char>(p[i]));
    }
  }

  // The template is read in pieces: the first `n` bytes of this one are done with,
  // and the line they end in goes on in the next piece (YAML).
  void EndPiece(const char* text, size_t n);

  // Sets *out to the form of `value` (the value of `key`) that reads back as itself
  // where the placeholder stands, or returns why it cannot stand there. `before`:
  // the current piece of the template up to the placeholder.
  Error Place(std::string_view key, std::string_view value, std::string_view before, std::string* out) const;

  // Where the placeholder stands.
  enum class Spot : uint8_t { Code, Single, Double, Name, LineComment, BlockComment, Unknown };
  Spot Where(std::string_view before) const;

 private:
  enum class Sql : uint8_t {
    Code, Dash, DashDash, Slash, BlockOpen, Single, SingleEscape, SingleQuote,
    Double, DoubleEscape, DoubleQuote, Name, NameTick, LineComment, Block, BlockStar,
  };

  void stepSql(unsigned char c);

  Syntax syntax_;
  Sql sql_ = Sql::Code;
  // YAML: the start of the current line from earlier pieces, unless it grew past
  // kMaxLine (`longTail_`).
  std::string tail_;
  bool longTail_ = false;
};

}  // namespace orvex::common
