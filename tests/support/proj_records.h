// The projection chain's kernel records as the launch record shows their bytes (little-endian, by
// value), written out field by field for tests that compare records.
#pragma once

#include <cstdint>

namespace velkora::test {

// Decode-stream and prefill record with a bf16 weight (one pointer): 64 bytes.
struct Bf16Params {
  const void *a, *w;
  void* c;
  int64_t M, N, K, reserved0, reserved1;
};
static_assert(sizeof(Bf16Params) == 64);

// The same with an fp8 weight (data, scales): 72 bytes.
struct Fp8Params {
  const void *a, *data, *scales;
  void* c;
  int64_t M, N, K, reserved0, reserved1;
};
static_assert(sizeof(Fp8Params) == 72);

}  // namespace velkora::test
