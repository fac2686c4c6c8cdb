/*
 * Trims trailing slashes, then keeps the text after the last slash.
 */
#include "nri/stub/base_name.h"

namespace nri::stub {

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The trim keeps one character, so "///" arrives here as "/".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace nri::stub
