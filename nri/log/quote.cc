/*
 * Quote walks the text one UTF-8 character at a time with DecodeCharacter and picks the first
 * matching case: invalid byte, quote or backslash, printable, short escape, hex escape by width.
 * FieldValue checks bytes, not characters, so any non-ASCII byte forces quoting.
 */
#include "nri/log/quote.h"

#include <algorithm>
#include <cstdint>

#include "nri/log/printable.h"
#include "nri/log/utf8.h"

namespace nri::log {
namespace {

// `value` in `digits` lower-case hexadecimal digits after `prefix`.
void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Digits go out most significant first, e.g. value 0x7F with 2 digits takes shifts 4 then 0 and
  // gives "7f".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The short escape of an ASCII control character, or 0 when it has none.
char ShortEscape(char32_t code_point) {
  static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetters = "abfnrtv";
  const size_t index =
      code_point < 0x20 ? kControls.find(static_cast<char>(code_point)) : std::string_view::npos;
  // The two strings line up position by position, so '\n' at index 3 maps to 'n'.
  return index == std::string_view::npos ? 0 : kLetters[index];
}

bool IsBareCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedCharacter character = DecodeCharacter(text);
    const std::string_view bytes = text.substr(0, character.length);
    text.remove_prefix(character.length);
    const char32_t code_point = character.code_point;
    if (!character.valid) {
      // An invalid character is always one byte long, so each bad byte gets its own escape, e.g.
      // 0xFF gives \xff.
      AppendHex(out, "\\x", static_cast<uint8_t>(bytes[0]), 2);
    } else if (code_point == '"' || code_point == '\\') {
      out += '\\';
      out += bytes;
    } else if (IsPrintable(code_point)) {
      out += bytes;
    } else if (const char escape = ShortEscape(code_point); escape != 0) {
      out += '\\';
      out += escape;
    } else if (code_point < 0x20 || code_point == 0x7F) {
      AppendHex(out, "\\x", code_point, 2);
    } else if (code_point <= 0xFFFF) {
      AppendHex(out, "\\u", code_point, 4);
    } else {
      AppendHex(out, "\\U", code_point, 8);
    }
  }
  out += '"';
  return out;
}

std::string FieldValue(std::string_view value) {
  // An empty value passes all_of and stays bare, so it appears as nothing after the "=".
  if (std::all_of(value.begin(), value.end(), IsBareCharacter)) return std::string(value);
  return Quote(value);
}

}  // namespace nri::log
