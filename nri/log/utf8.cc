#include "nri/log/utf8.h"

#include <cstdint>

namespace nri::log {
namespace {

constexpr DecodedCharacter kInvalid{0, 1, false};

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedCharacter DecodeCharacter(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // The lead byte fixes the length and the allowed range of the second
  // byte; the narrowed ranges are what rule out overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  size_t length;
  uint8_t second_min = 0x80;
  uint8_t second_max = 0xBF;
  char32_t code_point;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() < length) return kInvalid;
  if (byte(1) < second_min || byte(1) > second_max) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(byte(i))) return kInvalid;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  return {code_point, length, true};
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeCharacter(text).length);
    ++count;
  }
  return count;
}

}  // namespace nri::log
