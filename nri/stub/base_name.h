// The last element of a path, as the stub shows the program's name.
#pragma once

#include <string>
#include <string_view>

namespace nri::stub {

// The text after the last slash, trailing slashes ignored; "." for an empty
// path and "/" for one made only of slashes.
std::string BaseName(std::string_view path);

}  // namespace nri::stub
