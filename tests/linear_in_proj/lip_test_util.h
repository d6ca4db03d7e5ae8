// Shared pieces of the linear-attention input-projection tests: the shapes, the six single
// projections and one call of each entry.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <string>

#include "attention/linear/linear_in_proj.h"
#include "support/fake_pointer.h"

namespace lip_test {

using velkora::test::fake;

// The widths on each geometry that has linear attention.
struct Shape {
  int32_t geometry;
  int64_t K, fused, qz, qkv, z;
};
inline constexpr Shape kShapes[] = {{0, 2048, 12416, 12288, 8192, 4096},
                                    {1, 5120, 16512, 16384, 10240, 6144},
                                    {3, 2560, 16512, 16384, 10240, 6144}};
inline constexpr int64_t kBa = 128;

// A single projection: its entry, weight form and k-quant format.
struct Proj {
  enum Kind { Fused, QzFp8, Ba, QzKQuant, QkvKQuant, ZKQuant } kind;
  int32_t fmt = 0;
  bool kquant() const { return kind >= QzKQuant; }
  bool fp8() const { return kind == QzFp8; }
  int64_t width(const Shape& s) const {
    switch (kind) {
      case Fused: return s.fused;
      case QzFp8:
      case QzKQuant: return s.qz;
      case Ba: return kBa;
      case QkvKQuant: return s.qkv;
      case ZKQuant: return s.z;
    }
    return 0;
  }
  const char* op() const {
    static const char* const names[] = {"linear_in_proj",           "linear_in_proj_qz_fp8",
                                        "linear_in_proj_ba",        "linear_in_proj_qz_kquant",
                                        "linear_in_proj_qkv_kquant", "linear_in_proj_z_kquant"};
    return names[kind];
  }
  std::string name() const {
    return std::string(op()) + (kquant() ? " fmt " + std::to_string(fmt) : "");
  }
};

// One call of the projection's entry; w0 is the bf16 weight, the fp8 data or the quant plane, w1
// the fp8 scales or the meta plane.
inline void project(const Proj& p, const void* A, const void* w0, const void* w1, void* scratch,
                    void* out, int64_t M, int32_t mode) {
  const auto* a = static_cast<const vk::bf16*>(A);
  auto* o = static_cast<vk::bf16*>(out);
  const auto m = static_cast<velkora::ProjMode>(mode);
  const auto* bw = static_cast<const vk::bf16*>(w0);
  const auto* q = static_cast<const uint32_t*>(w0);
  const auto* meta = static_cast<const uint8_t*>(w1);
  switch (p.kind) {
    case Proj::Fused: velkora::linear_in_proj(a, bw, scratch, o, M, m, nullptr); break;
    case Proj::QzFp8:
      velkora::linear_in_proj_qz_fp8(a, static_cast<const uint8_t*>(w0),
                                     static_cast<const vk::bf16*>(w1), scratch, o, M, m, nullptr);
      break;
    case Proj::Ba: velkora::linear_in_proj_ba(a, bw, scratch, o, M, m, nullptr); break;
    case Proj::QzKQuant:
      velkora::linear_in_proj_qz_kquant(p.fmt, a, q, meta, scratch, o, M, m, nullptr);
      break;
    case Proj::QkvKQuant:
      velkora::linear_in_proj_qkv_kquant(p.fmt, a, q, meta, scratch, o, M, m, nullptr);
      break;
    case Proj::ZKQuant:
      velkora::linear_in_proj_z_kquant(p.fmt, a, q, meta, scratch, o, M, m, nullptr);
      break;
  }
}

}  // namespace lip_test
