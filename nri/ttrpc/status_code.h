// gRPC status codes as ttrpc carries them.
#pragma once

#include <cstdint>
#include <string>

namespace nri::ttrpc {

inline constexpr int32_t kCodeOk = 0;
inline constexpr int32_t kCodeUnknown = 2;
inline constexpr int32_t kCodeInvalidArgument = 3;
inline constexpr int32_t kCodeResourceExhausted = 8;
inline constexpr int32_t kCodeUnimplemented = 12;
inline constexpr int32_t kCodeInternal = 13;

// "OK", "Canceled", ... "Unauthenticated"; any other code as "Code(N)".
std::string CodeName(int32_t code);

}  // namespace nri::ttrpc
