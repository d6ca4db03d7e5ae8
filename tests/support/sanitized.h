// Whether this test binary is the sanitizer build (AddressSanitizer and UBSan, VELKORA_SANITIZE).
// The runtime is many times slower there, and that build exists to find memory and undefined-
// behaviour faults, which the same code paths show at a smaller scale: heavy numeric tests run a
// representative part of their tables under it (every kernel variant still launched), while the
// plain build keeps the whole tables.
#pragma once

namespace velkora::test {

#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace velkora::test
