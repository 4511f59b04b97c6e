#include "deploy/value_placer.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace orvex::common {
namespace {

// A YAML line longer than this before a placeholder is not followed: a value
// standing there must be inert.
constexpr size_t kMaxLine = size_t{64} << 10;

bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool inertYaml(unsigned char c) { return alnum(c) || (c != 0 && std::strchr("_./:@+=~%-", c) != nullptr); }
bool inertSql(unsigned char c) { return alnum(c) || c == '_' || c == '.'; }

// The length of the line break YAML reads at value[i] beyond "\n" and "\r": NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR in UTF-8; 0 when there is none.
size_t unicodeBreakAt(std::string_view v, size_t i) {
  const auto b = [&](size_t k) { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
  if (b(0) == 0xC2 && b(1) == 0x85) return 2;
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  return 0;
}

bool holdsYamlBreakOrControl(std::string_view v, bool tabAllowed) {
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if ((c < 0x20 && !(tabAllowed && c == '\t')) || c == 0x7F || unicodeBreakAt(v, i) > 0) return true;
  }
  return false;
}

// A plain scalar reads as this text when it holds no indicator, no comment, no
// line break and no blank that YAML would trim, and does not begin with a
// character reserved there.
bool plainYamlReadsAsItself(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (!(inertYaml(c) || c == ' ' || (c >= 0x80 && unicodeBreakAt(v, i) == 0))) return false;
  }
  if (v.find(": ") != std::string_view::npos || v.back() == ':') return false;
  if (v.front() == ' ' || v.back() == ' ' || v.front() == '@' || v.front() == '%') return false;
  return !(v.front() == '-' && (v.size() == 1 || v[1] == ' '));
}

// A YAML double-quoted string, or a JSON string inside a block scalar: the
// escapes below mean the same in both.
std::string escapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (const size_t n = unicodeBreakAt(v, i)) {
      out += n == 2 ? "\\u0085" : static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n - 1;
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Doubles each `quote`, and each backslash when the language reads backslashes as
// escapes there.
std::string doubled(std::string_view v, char quote, bool backslash) {
  std::string out;
  out.reserve(v.size() + 4);
  for (const char c : v) {
    if (c == quote || (backslash && c == '\\')) out += c;
    out += c;
  }
  return out;
}

// A quote opens a YAML string only where a scalar begins: at the line's start or
// after an indicator, not inside a word ("it's").
bool opensScalar(char prev) { return prev == 0 || std::strchr(":-[{,?", prev) != nullptr; }

ValuePlacer::Spot yamlSpot(std::string_view line) {
  using Spot = ValuePlacer::Spot;
  enum class S { Plain, Double, DoubleEscape, Single, SingleQuote } s = S::Plain;
  char prev = 0;  // the last character outside quotes that is not a blank
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (s == S::SingleQuote) {
      if (c == '\'') {
        s = S::Single;  // '' stands for one quote
        continue;
      }
      s = S::Plain;
      prev = '\'';
    }
    switch (s) {
      case S::Plain:
        if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return Spot::LineComment;
        if ((c == '"' || c == '\'') && opensScalar(prev)) {
          s = c == '"' ? S::Double : S::Single;
        } else if (c != ' ' && c != '\t') {
          prev = c;
        }
        break;
      case S::Double:
        if (c == '\\') {
          s = S::DoubleEscape;
        } else if (c == '"') {
          s = S::Plain;
          prev = c;
        }
        break;
      case S::DoubleEscape: s = S::Double; break;
      case S::Single:
        if (c == '\'') s = S::SingleQuote;
        break;
      case S::SingleQuote: break;  // handled above
    }
  }
  switch (s) {
    case S::Double: return Spot::Double;
    case S::DoubleEscape: return Spot::Unknown;
    case S::Single: return Spot::Single;
    default: return Spot::Code;  // a quote just closed: what follows is plain
  }
}

// Where the placeholder stands, and what a value may hold there, for the refusal.
std::string refusal(Syntax syntax, ValuePlacer::Spot spot) {
  using Spot = ValuePlacer::Spot;
  const bool sql = syntax == Syntax::Sql;
  const char* inert = sql ? "letters, digits, '_' and '.'" : "letters, digits and _./:@+=~%-";
  switch (spot) {
    case Spot::Code:
      return sql ? fmt::format("outside any quoted string, where a value may hold only {}", inert)
                 : "unquoted, where a value may hold only letters, digits, blanks and _./:@+=~%- "
                   "(no \": \", no blank at either end)";
    case Spot::Single:
      if (!sql) return "in a single-quoted string, which cannot hold a line break or another control character";
      [[fallthrough]];
    // SQL only: YAML's double quotes take any value.
    case Spot::Double: return "in a quoted string, which cannot hold a NUL byte";
    case Spot::Name: return "in a quoted name, which cannot hold a line break or another control character";
    case Spot::LineComment: return "in a comment, which a line break would end";
    case Spot::BlockComment: return "in a comment, where a value may not hold '*' or '/'";
    case Spot::Unknown:
      return fmt::format("just after {}, where a value may hold only {}",
                         sql ? "a backslash or an opening \"/*\"" : "a backslash or on a line over 64 KiB", inert);
  }
  return {};
}

std::optional<std::string> placeYaml(ValuePlacer::Spot spot, std::string_view v) {
  using Spot = ValuePlacer::Spot;
  switch (spot) {
    case Spot::Double: return escapeDoubleQuoted(v);
    case Spot::Single:
      // Only the quote is escaped there, by doubling it; a line break would fold.
      if (holdsYamlBreakOrControl(v, true)) return std::nullopt;
      return doubled(v, '\'', false);
    case Spot::Code:
      if (!plainYamlReadsAsItself(v)) return std::nullopt;
      return std::string(v);
    case Spot::LineComment:
      if (holdsYamlBreakOrControl(v, true)) return std::nullopt;
      return std::string(v);
    default: return std::nullopt;
  }
}

// A doubled quote reads back as one quote whatever the server's SQL mode; a
// doubled backslash as one where backslashes escape (the default), and as two,
// harmlessly, where they do not.
std::optional<std::string> placeSql(ValuePlacer::Spot spot, std::string_view v) {
  using Spot = ValuePlacer::Spot;
  switch (spot) {
    case Spot::Single:
    case Spot::Double:
      if (v.find('\0') != std::string_view::npos) return std::nullopt;
      return doubled(v, spot == Spot::Single ? '\'' : '"', true);
    case Spot::Name:
      for (const char c : v) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
      }
      return doubled(v, '`', false);  // a backslash is a plain character in a name
    case Spot::LineComment:
      if (v.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
      return std::string(v);
    case Spot::BlockComment:
      if (v.find_first_of("*/") != std::string_view::npos) return std::nullopt;
      return std::string(v);
    default: return std::nullopt;
  }
}

}  // namespace

Syntax SyntaxOf(std::string_view path) {
  if (path.ends_with(".sql")) return Syntax::Sql;
  if (path.ends_with(".yml") || path.ends_with(".yaml") || path.ends_with(".json")) return Syntax::Yaml;
  return Syntax::Text;
}

bool ValuePlacer::Inert(std::string_view value) const {
  switch (syntax_) {
    case Syntax::Text: return true;
    case Syntax::Yaml:
      for (const char c : value) {
        if (!inertYaml(static_cast<unsigned char>(c))) return false;
      }
      // Unquoted, these would begin or end YAML syntax rather than text.
      return value.empty() || (value.front() != '@' && value.front() != '%' && value != "-" && value.back() != ':');
    case Syntax::Sql:
      for (const char c : value) {
        if (!inertSql(static_cast<unsigned char>(c))) return false;
      }
      return true;
  }
  return false;
}

void ValuePlacer::EndPiece(const char* text, size_t n) {
  if (syntax_ != Syntax::Yaml) return;
  if (const void* nl = ::memrchr(text, '\n', n)) {
    const char* start = static_cast<const char*>(nl) + 1;
    const size_t rest = static_cast<size_t>(text + n - start);
    longTail_ = rest > kMaxLine;
    tail_.assign(start, longTail_ ? 0 : rest);
    return;
  }
  if (longTail_) return;
  if (tail_.size() + n > kMaxLine) {
    longTail_ = true;
    tail_.clear();
    return;
  }
  tail_.append(text, n);
}

// MySQL's lexical states, as far as they decide what a character means. A state
// that only looked one character ahead hands that character back to Code.
void ValuePlacer::stepSql(unsigned char c) {
  for (;;) {
    switch (sql_) {
      case Sql::Code:
        switch (c) {
          case '\'': sql_ = Sql::Single; break;
          case '"': sql_ = Sql::Double; break;
          case '`': sql_ = Sql::Name; break;
          case '#': sql_ = Sql::LineComment; break;
          case '-': sql_ = Sql::Dash; break;
          case '/': sql_ = Sql::Slash; break;
          default: break;
        }
        return;
      case Sql::Dash:
        if (c == '-') {
          sql_ = Sql::DashDash;
          return;
        }
        break;
      case Sql::DashDash:
        // "--" opens a comment only before a blank or a control character.
        if (c <= ' ') {
          sql_ = c == '\n' ? Sql::Code : Sql::LineComment;
          return;
        }
        break;
      case Sql::Slash:
        if (c == '*') {
          sql_ = Sql::BlockOpen;
          return;
        }
        break;
      case Sql::BlockOpen:
        // "/*!" and "/*+" hold statements and hints the server runs: code.
        sql_ = c == '!' || c == '+' ? Sql::Code : c == '*' ? Sql::BlockStar : Sql::Block;
        return;
      case Sql::Block:
        if (c == '*') sql_ = Sql::BlockStar;
        return;
      case Sql::BlockStar:
        sql_ = c == '/' ? Sql::Code : c == '*' ? Sql::BlockStar : Sql::Block;
        return;
      case Sql::Single:
        if (c == '\\') sql_ = Sql::SingleEscape;
        if (c == '\'') sql_ = Sql::SingleQuote;
        return;
      case Sql::SingleEscape: sql_ = Sql::Single; return;
      case Sql::SingleQuote:
        if (c == '\'') {
          sql_ = Sql::Single;
          return;
        }
        break;
      case Sql::Double:
        if (c == '\\') sql_ = Sql::DoubleEscape;
        if (c == '"') sql_ = Sql::DoubleQuote;
        return;
      case Sql::DoubleEscape: sql_ = Sql::Double; return;
      case Sql::DoubleQuote:
        if (c == '"') {
          sql_ = Sql::Double;
          return;
        }
        break;
      case Sql::Name:
        if (c == '`') sql_ = Sql::NameTick;
        return;
      case Sql::NameTick:
        if (c == '`') {
          sql_ = Sql::Name;
          return;
        }
        break;
      case Sql::LineComment:
        if (c == '\n') sql_ = Sql::Code;
        return;
    }
    sql_ = Sql::Code;
  }
}

ValuePlacer::Spot ValuePlacer::Where(std::string_view before) const {
  if (syntax_ == Syntax::Yaml) {
    if (const void* nl = ::memrchr(before.data(), '\n', before.size())) {
      const std::string_view line = before.substr(static_cast<size_t>(static_cast<const char*>(nl) - before.data()) + 1);
      return line.size() > kMaxLine ? Spot::Unknown : yamlSpot(line);
    }
    if (longTail_ || tail_.size() + before.size() > kMaxLine) return Spot::Unknown;
    return tail_.empty() ? yamlSpot(before) : yamlSpot(tail_ + std::string(before));
  }
  switch (sql_) {
    case Sql::Single: return Spot::Single;
    case Sql::Double: return Spot::Double;
    case Sql::Name: return Spot::Name;
    case Sql::LineComment: return Spot::LineComment;
    case Sql::Block:
    case Sql::BlockStar: return Spot::BlockComment;
    case Sql::BlockOpen:
    case Sql::SingleEscape:
    case Sql::DoubleEscape: return Spot::Unknown;
    default: return Spot::Code;  // also just after a closing quote or a lone '-' or '/'
  }
}

Error ValuePlacer::Place(std::string_view key, std::string_view value, std::string_view before,
                         std::string* out) const {
  if (Inert(value)) {
    out->assign(value);
    return {};
  }
  const Spot spot = Where(before);
  std::optional<std::string> placed = syntax_ == Syntax::Yaml ? placeYaml(spot, value) : placeSql(spot, value);
  if (!placed) return Errorf("%s cannot be filled in: {{%s}} stands %s", key, key, refusal(syntax_, spot));
  *out = std::move(*placed);
  return {};
}

}  // namespace orvex::common
