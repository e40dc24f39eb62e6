// A strict JSON reader for tests and fuzz bodies, written apart from the record writer: one value as
// RFC 8259 has it, in well-formed UTF-8, and none of what lenient parsers let pass (raw controls in
// strings, unknown escapes, lone surrogate escapes, leading zeros, trailing commas, NaN, comments).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torv::test {

// Well-formed UTF-8, decoded code point by code point: no overlong form, no surrogate, nothing past
// U+10FFFF, no stray or missing continuation byte.
inline bool IsUtf8(std::string_view text) {
  // Smallest code point that needs a sequence of each length, indexed by that length. C0 AF has
  // length 2 and decodes to 0x2F, which is below 0x80, so it is refused as overlong.
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t code = lead;
    if (lead >= 0x80) {
      if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        code = lead & 0x1FU;
      } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        code = lead & 0x0FU;
      } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        // Leads F5 to F7 also get here; their code points lie past 0x10FFFF, so the range check
        // after the loop refuses them.
        code = lead & 0x07U;
      } else {
        // A continuation byte (0x80 to 0xBF) in lead position ends up here, as do F8 to FF.
        return false;
      }
      // i is below size() here, so the subtraction cannot wrap, and the loop below never indexes
      // past the end.
      if (text.size() - i < length) return false;
      for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if ((byte & 0xC0U) != 0x80U) return false;
        code = (code << 6U) | (byte & 0x3FU);
      }
      if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    }
    i += length;
  }
  return true;
}

// A recursive-descent reader with one cursor, m_at, that moves only forward. Each parse method
// starts at the cursor, leaves it just past what it read and returns false on the first error,
// which its callers pass straight up. Numbers and words are checked but not converted.
class StrictJson {
 public:
  // A top-level object's members in order: the key (decoded) and the value's JSON text.
  using Members = std::vector<std::pair<std::string, std::string_view>>;

  // Whether `text` is exactly one JSON value with optional whitespace around it. On failure `why`
  // (when given) says where; `members` (when given) receives a top-level object's members.
  static bool Check(std::string_view text, std::string* why = nullptr, Members* members = nullptr) {
    StrictJson reader(text);
    // Checked once for the whole text, so String can copy bytes from 0x80 up one at a time without
    // decoding them.
    if (!IsUtf8(text)) return reader.Fail(why, "not UTF-8");
    reader.SkipBlanks();
    if (!reader.Value(0, members)) return reader.Fail(why, reader.m_why);
    reader.SkipBlanks();
    // Catches whatever a finished value leaves behind: for "truex", Word stops after "true" and
    // the x is refused here.
    if (reader.m_at != text.size()) return reader.Fail(why, "more after the value");
    return true;
  }

  // The decoded value of one JSON string literal (quotes included); empty when it is not one.
  static std::optional<std::string> DecodeString(std::string_view literal) {
    StrictJson reader(literal);
    std::string value;
    // The position check refuses a literal with anything after its closing quote. The literal ""
    // gives an empty string, not nullopt.
    if (!reader.String(&value) || reader.m_at != literal.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 64;

  explicit StrictJson(std::string_view text) : m_text(text) {}

  bool Fail(std::string* why, const std::string& what) const {
    if (why != nullptr) *why = what + " at byte " + std::to_string(m_at);
    return false;
  }
  bool Error(const char* what) {
    // The first message stays, so a specific one from an inner call is not replaced by a more
    // general one on the way out.
    if (m_why.empty()) m_why = what;
    return false;
  }
  bool AtEnd() const { return m_at >= m_text.size(); }
  // The '\0' returned at the end can also be a real byte of the text, which is why Take asks AtEnd
  // as well.
  char Peek() const { return AtEnd() ? '\0' : m_text[m_at]; }
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++m_at;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_at;
  }
  bool Word(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return Error("unknown word");
    m_at += word.size();
    return true;
  }

  bool Value(int depth, Members* members) {
    // The top-level value has depth 0, so 65 nested arrays pass and a 66th is refused. The limit
    // bounds the recursion, and so the stack that hostile nesting can use.
    if (depth > kMaxDepth) return Error("nested too deep");
    switch (Peek()) {
      case '{':
        return Object(depth, members);
      case '[':
        return Array(depth);
      case '"':
        return String(nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        // Everything else comes here, the end of the text and NaN included, and fails in Number as
        // "not a value".
        return Number();
    }
  }

  bool Object(int depth, Members* members) {
    ++m_at;
    SkipBlanks();
    if (Take('}')) return true;
    for (;;) {
      std::string key;
      if (Peek() != '"') return Error("a key must be a string");
      if (!String(&key)) return false;
      SkipBlanks();
      if (!Take(':')) return Error("':' missing");
      SkipBlanks();
      const std::size_t from = m_at;
      // Passing nullptr keeps members of nested objects out of the list; only the outermost object
      // reports its own.
      if (!Value(depth + 1, nullptr)) return false;
      // Taken before the blanks are skipped, so the value's text has no whitespace around it. The
      // view points into the caller's text and must not outlive it. A repeated key is added again,
      // and members read before a later error stay in the list.
      if (members != nullptr) members->emplace_back(std::move(key), m_text.substr(from, m_at - from));
      SkipBlanks();
      if (Take('}')) return true;
      if (!Take(',')) return Error("',' or '}' missing");
      // No closing brace is looked for after a comma: the loop goes on to demand a key, so
      // {"a":1,} fails.
      SkipBlanks();
    }
  }

  bool Array(int depth) {
    ++m_at;
    SkipBlanks();
    if (Take(']')) return true;
    for (;;) {
      // After a comma this must find a value, so in [1,] the ']' is refused.
      if (!Value(depth + 1, nullptr)) return false;
      SkipBlanks();
      if (Take(']')) return true;
      if (!Take(',')) return Error("',' or ']' missing");
      SkipBlanks();
    }
  }

  bool Digits() {
    const std::size_t from = m_at;
    while (Peek() >= '0' && Peek() <= '9') ++m_at;
    return m_at > from;
  }

  bool Number() {
    Take('-');
    if (Take('0')) {
      // After a leading 0 only a fraction, an exponent or the end of the number may follow: 0.5
      // and -0 pass, 01 does not.
      if (Peek() >= '0' && Peek() <= '9') return Error("leading zero");
    } else if (!Digits()) {
      return Error("not a value");
    }
    if (Take('.') && !Digits()) return Error("no digit after '.'");
    if (Take('e') || Take('E')) {
      // At most one sign is taken; in 1e+-5 the '-' is left for Digits, which fails on it.
      if (!Take('+')) Take('-');
      if (!Digits()) return Error("no digit in the exponent");
    }
    return true;
  }

  bool Hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Peek();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return Error("bad \\u escape");
      }
      unit = unit * 16U + digit;
      ++m_at;
    }
    return true;
  }

  // Callers pass no surrogates and nothing above 0x10FFFF, so four bytes are enough. For example,
  // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
  static void PutUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0U | (code >> 6U)));
      out.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0U | (code >> 12U)));
      out.push_back(static_cast<char>(0x80U | ((code >> 6U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    } else {
      out.push_back(static_cast<char>(0xF0U | (code >> 18U)));
      out.push_back(static_cast<char>(0x80U | ((code >> 12U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80U | ((code >> 6U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    }
  }

  // A string literal; its decoded value into `out` when given.
  bool String(std::string* out) {
    if (!Take('"')) return Error("not a string");
    std::string value;
    for (;;) {
      if (AtEnd()) return Error("unended string");
      // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and get
      // caught by the control character test.
      const auto c = static_cast<unsigned char>(m_text[m_at++]);
      if (c == '"') break;
      if (c < 0x20) return Error("raw control character in a string");
      if (c != '\\') {
        value.push_back(static_cast<char>(c));
        continue;
      }
      const char escape = Peek();
      ++m_at;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          value.push_back(escape);
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!Hex4(unit)) return false;
          // A low half is valid only straight after a high one, and the branch below consumes that
          // pair whole, so one met here stands alone.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Error("lone low surrogate escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            // The second escape must follow at once. If its hex digits are bad, the message from
            // Hex4 is the one kept.
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return Error("lone high surrogate escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10U) + (low - 0xDC00);
          }
          PutUtf8(value, unit);
          break;
        }
        default:
          return Error("unknown escape");
      }
    }
    // Written only on success, so a failed read leaves the caller's string as it was.
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  std::string_view m_text;
  std::size_t m_at = 0;
  std::string m_why;
};

}  // namespace torv::test
