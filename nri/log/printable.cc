#include "nri/log/printable.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nri::log {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

// Sorted, disjoint ranges of printable code points, generated at build time
// from the Unicode character database of the build machine.
constexpr Range kPrintable[] = {
#include "printable_ranges.inc"
};

}  // namespace

bool IsPrintable(char32_t code_point) {
  // The first range whose end is not below the code point holds it, if any.
  const auto* range = std::lower_bound(
      std::begin(kPrintable), std::end(kPrintable), code_point,
      [](const Range& candidate, char32_t value) { return candidate.last < value; });
  return range != std::end(kPrintable) && range->first <= code_point;
}

}  // namespace nri::log
