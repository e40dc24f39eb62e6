// Status codes of the engine: zero is success, negative values are failures; callers test for a
// negative value, never for E_FAIL itself.
#pragma once
#include <cstdint>

namespace torv {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005U);

constexpr bool Failed(HRESULT status) { return status < 0; }
constexpr bool Succeeded(HRESULT status) { return status >= 0; }

}  // namespace torv
