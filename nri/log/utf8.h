// Decoding UTF-8 one character at a time, with invalid bytes taken singly.
#pragma once

#include <cstddef>
#include <string_view>

namespace nri::log {

struct DecodedCharacter {
  char32_t code_point;  // meaningful only when valid
  size_t length;        // bytes consumed: 1 to 4, always 1 when not valid
  bool valid;
};

// Decodes the character at the start of `text`, which must not be empty.
// Overlong forms, surrogates and code points above U+10FFFF are invalid, as
// is a sequence cut short; then only the first byte is consumed, so that
// decoding resumes at the next byte.
DecodedCharacter DecodeCharacter(std::string_view text);

// The number of characters in `text`, each invalid byte counting as one.
size_t CountCharacters(std::string_view text);

}  // namespace nri::log
