/*
 * Checks that CodeName names each known ttrpc status code and writes any other value, negative
 * ones included, as Code(n).
 */
#include "nri/ttrpc/status_code.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nri::ttrpc {
namespace {

TEST(StatusCodeTest, NamesKnownCodesAndNumbersTheRest) {
  const std::pair<int32_t, std::string> cases[] = {
      {0, "OK"},
      {3, "InvalidArgument"},
      {8, "ResourceExhausted"},
      {12, "Unimplemented"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {99, "Code(99)"},
      {-1, "Code(-1)"},
  };
  // Streaming the code into the assertion shows which row failed.
  for (const auto& [code, name] : cases) EXPECT_EQ(CodeName(code), name) << code;
}

}  // namespace
}  // namespace nri::ttrpc
