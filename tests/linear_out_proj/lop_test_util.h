// Shared pieces of the linear-attention output-projection tests: the shapes, the three weight
// forms and one call of each entry.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <string>

#include "attention/linear/linear_out_proj.h"
#include "support/fake_pointer.h"

namespace lop_test {

using velkora::test::fake;

// The projection's shape on each geometry that has linear attention: K = V inputs, N = hidden.
struct Shape {
  int32_t geometry;
  int64_t K, N;
};
inline constexpr Shape kShapes[] = {{0, 4096, 2048}, {1, 6144, 5120}, {3, 6144, 2560}};

// A weight form: bf16, fp8 or a k-quant format id.
struct Form {
  enum Kind { Bf16, Fp8, KQuant } kind;
  int32_t fmt = 0;
  std::string name() const {
    return kind == Bf16 ? "bf16" : kind == Fp8 ? "fp8" : "k-quant " + std::to_string(fmt);
  }
};

// One call of the form's entry; w0 is the bf16 weight, the fp8 data or the quant plane, w1 the fp8
// scales or the meta plane.
inline void project(const Form& f, const void* A, const void* w0, const void* w1, void* scratch,
                    void* out, int64_t M, int32_t mode) {
  const auto* a = static_cast<const vk::bf16*>(A);
  auto* o = static_cast<vk::bf16*>(out);
  const auto m = static_cast<velkora::ProjMode>(mode);
  switch (f.kind) {
    case Form::Bf16:
      velkora::linear_out_proj(a, static_cast<const vk::bf16*>(w0), scratch, o, M, m, nullptr);
      break;
    case Form::Fp8:
      velkora::linear_out_proj_fp8(a, static_cast<const uint8_t*>(w0),
                                   static_cast<const vk::bf16*>(w1), scratch, o, M, m, nullptr);
      break;
    case Form::KQuant:
      velkora::linear_out_proj_kquant(f.fmt, a, static_cast<const uint32_t*>(w0),
                                      static_cast<const uint8_t*>(w1), scratch, o, M, m, nullptr);
  }
}

}  // namespace lop_test
