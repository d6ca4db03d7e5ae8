// MoE k-quant experts: plane sizes and the expert re-lays.
#include "gemm/moe_kquant_shuffle.h"

#include <velkora/kquant_sets.h>

#include "device/checks.h"
#include "device/geometry.h"
#include "gemm/kquant_sizes.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

namespace gemm_core {

int64_t kquant_packed_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return kquant_switch<GENERAL_GEMM>(fmt, kGeneralGemmSwitchLine, [&](auto q) -> int64_t {
    return rows * cols * KQuantTraits<q>::bits / 8;
  });
}

int64_t kquant_gguf_row_bytes(int32_t fmt, int64_t cols) {
  return kquant_switch<GENERAL_GEMM>(fmt, kGeneralGemmSwitchLine, [&](auto q) -> int64_t {
    return cols * KQuantTraits<q>::gguf_bytes / 256;
  });
}

}  // namespace gemm_core

namespace {
struct ExpertShape {
  int64_t H, I;
};
ExpertShape expert_shape() {
  MoeDims d;
  moe_dims(&d);
  return {d.hidden, d.expert_inter};
}

// Plane bytes of `experts` experts of `per_expert` bytes, plus `pad`.
int64_t expert_planes(const char* op, int64_t experts, int64_t per_expert, int64_t pad) {
  return checked_add(op, checked_mul(op, check_nonneg(op, "experts", experts), per_expert), pad);
}

// After the format and before the shuffle's own shape checks (a negative count is theirs): the
// experts fit the grid's y dimension, and with at least one expert the sources and planes are
// there (with none, only the pad word is written, whose failure has its own report).
void check_expert_shuffle(const char* op, const void* src0, const char* src0_name,
                          const void* src1, const char* src1_name, const void* quant,
                          const void* meta, int64_t experts) {
  if (experts < 1) return;
  check_range(op, "experts", experts, 1, 65535);
  check_not_null(op, "quant", quant);
  check_not_null(op, src0_name, src0);
  if (src1_name) check_not_null(op, src1_name, src1);
  check_not_null(op, "meta", meta);
}
}  // namespace

int64_t moe_kquant_gate_up_quant_bytes(int32_t fmt, int64_t experts) {
  const ExpertShape s = expert_shape();
  return expert_planes("moe_kquant_gate_up_quant_bytes", experts,
                       gemm_core::kquant_packed_bytes(fmt, 2 * s.I, s.H), 4);
}

int64_t moe_kquant_gate_up_meta_bytes(int32_t fmt, int64_t experts) {
  const ExpertShape s = expert_shape();
  return expert_planes("moe_kquant_gate_up_meta_bytes", experts,
                       kquant_meta_bytes(fmt, 2 * s.I, s.H), 0);
}

int64_t moe_kquant_down_quant_bytes(int32_t fmt, int64_t experts) {
  const ExpertShape s = expert_shape();
  return expert_planes("moe_kquant_down_quant_bytes", experts,
                       gemm_core::kquant_packed_bytes(fmt, s.H, s.I), 4);
}

int64_t moe_kquant_down_meta_bytes(int32_t fmt, int64_t experts) {
  const ExpertShape s = expert_shape();
  return expert_planes("moe_kquant_down_meta_bytes", experts, kquant_meta_bytes(fmt, s.H, s.I),
                       0);
}

hipError_t moe_kquant_shuffle_gate_up(int32_t fmt, const void* gate, const void* up,
                                      uint32_t* quant, uint8_t* meta, int64_t experts,
                                      hipStream_t stream) {
  using namespace gemm_core;
  const ExpertShape s = expert_shape();
  const int64_t row_bytes = kquant_gguf_row_bytes(fmt, s.H);
  return kquant_switch<GENERAL_GEMM>(fmt, kGeneralGemmSwitchLine, [&](auto q) {
    check_expert_shuffle("moe_kquant_shuffle_gate_up", gate, "gate", up, "up", quant, meta,
                         experts);
    const KQuantGateUpSplitSrc src{gate, up, row_bytes, s.I * row_bytes,
                                   KQuantTraits<q>::gguf_bytes};
    return launch_kquant_shuffle<q>(src, quant, meta, 2 * s.I, s.H, experts, stream);
  });
}

hipError_t moe_kquant_shuffle_down(int32_t fmt, const void* down, uint32_t* quant, uint8_t* meta,
                                   int64_t experts, hipStream_t stream) {
  using namespace gemm_core;
  const ExpertShape s = expert_shape();
  const int64_t row_bytes = kquant_gguf_row_bytes(fmt, s.I);
  return kquant_switch<GENERAL_GEMM>(fmt, kGeneralGemmSwitchLine, [&](auto q) {
    check_expert_shuffle("moe_kquant_shuffle_down", down, "down", nullptr, nullptr, quant, meta,
                         experts);
    const KQuantDenseSrc src{down, row_bytes, s.H * row_bytes, KQuantTraits<q>::gguf_bytes};
    return launch_kquant_shuffle<q>(src, quant, meta, s.H, s.I, experts, stream);
  });
}

}  // namespace velkora
