// The projection chain's kernel records as the launch record shows their bytes (little-endian, by
// value), written out field by field for tests that compare records.
#pragma once

#include <vkrt/runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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

// The fields of a projection-chain record read at their offsets: a weight of one pointer (bf16)
// or two (fp8 data and scales, k-quant planes); a split-K record has the workspace behind the
// weight and the counter slot in its last word.
struct RecordFields {
  const void *a, *w0, *w1, *ws, *c, *counters;
  int64_t M, N, K, zero0, zero1;
};
inline RecordFields record_fields(const vkrt::LaunchRecord& r, bool pair, bool split) {
  const unsigned char* p = r.params.data();
  RecordFields f{};
  auto at = [&](size_t off, auto& v) { std::memcpy(&v, p + off, sizeof v); };
  at(0, f.a);
  at(8, f.w0);
  if (pair) at(16, f.w1);
  size_t o = pair ? 24 : 16;
  if (split) at(o, f.ws), o += 8;
  at(o, f.c);
  at(o + 8, f.M);
  at(o + 16, f.N);
  at(o + 24, f.K);
  at(o + 32, f.zero0);
  if (split) at(o + 40, f.counters);
  else at(o + 40, f.zero1);
  return f;
}

// Collects failures in a child that checks many launches and exits with the verdict; the first
// few are printed with `where`.
struct Checker {
  int failures = 0;
  std::string where;
  void expect(bool ok, const std::string& what) {
    if (!ok && ++failures < 20) std::fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
  }
};

}  // namespace velkora::test
