// Which characters a quoted text shows as they are.
#pragma once

namespace nri::log {

// True for the characters of the Unicode categories letter, mark, number,
// punctuation and symbol, and for the ASCII blank; false for every other
// space, for controls, format characters, private use, surrogates and
// unassigned code points.
bool IsPrintable(char32_t code_point);

}  // namespace nri::log
