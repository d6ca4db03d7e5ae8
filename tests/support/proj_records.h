// The projection chain's kernel records as the launch record shows their bytes (little-endian, by
// value), written out field by field for tests that compare records.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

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

// The value of type T at byte `at` of a launch's argument bytes.
template <class T>
T field(const std::vector<unsigned char>& bytes, size_t at) {
  T t;
  std::memcpy(&t, bytes.data() + at, sizeof(T));
  return t;
}
// Whether bytes [at, at + n) are all zero.
inline bool zeros(const std::vector<unsigned char>& bytes, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace velkora::test
