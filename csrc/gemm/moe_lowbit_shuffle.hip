// MoE low-bit experts: plane sizes, strides and the expert re-lays. One table (kLowbitFormats)
// drives the sizes and the format switch; each entry instantiates the five formats' kernels with
// its source record.
#include "gemm/moe_lowbit_shuffle.h"

#include "device/geometry.h"
#include "gemm_core/gemm_shuffle_lowbit.h"

namespace velkora {

namespace {

// N rows and K weights per row of one expert's matrix in a role.
struct Role {
  int64_t N, K;
};
Role gate_up_role() {
  MoeDims d;
  moe_dims(&d);
  return {2 * d.expert_inter, d.hidden};
}
Role down_role() {
  MoeDims d;
  moe_dims(&d);
  return {d.hidden, d.expert_inter};
}

// GGUF bytes of one row of K weights of format fmt (0..4).
int64_t gguf_row_bytes(int32_t fmt, int64_t K) {
  const LowbitFormat& f = kLowbitFormats[fmt];
  return K / f.block_weights * f.block_bytes;
}

// Runs the launcher of format fmt on `src` (a source record built by make_src(row bytes, block
// bytes)) for the role.
template <class MakeSrc>
void shuffle(int32_t fmt, Role role, MakeSrc make_src, void* p0, void* p1, void* p2,
             int64_t experts, hipStream_t stream) {
  using namespace gemm_core;
  (void)lowbit_format_switch(fmt, hipSuccess, [&](auto id) {
    constexpr LowbitFormat F = kLowbitFormats[id];
    const auto src = make_src(gguf_row_bytes(id, role.K), F.block_bytes);
    auto* q0 = static_cast<uint8_t*>(p0);
    if constexpr (id == kExpertMXFP4)
      return launch_mxfp4_shuffle(src, q0, static_cast<uint8_t*>(p1), role.N, role.K, experts,
                                  stream);
    else
      return launch_iquant_shuffle<static_cast<IQuant>(id.value)>(
          src, q0, static_cast<uint32_t*>(p1), static_cast<uint16_t*>(p2), role.N, role.K,
          experts, stream);
  });
}

}  // namespace

int64_t moe_lowbit_gate_up_stride(int64_t experts) { return experts * gate_up_role().N + 128; }
int64_t moe_lowbit_down_stride(int64_t experts) { return experts * down_role().N + 128; }

int64_t moe_lowbit_gate_up_p0_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p0_bytes(fmt, gate_up_role().K, moe_lowbit_gate_up_stride(experts));
}
int64_t moe_lowbit_gate_up_p1_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p1_bytes(fmt, gate_up_role().K, moe_lowbit_gate_up_stride(experts));
}
int64_t moe_lowbit_gate_up_p2_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p2_bytes(fmt, gate_up_role().K, moe_lowbit_gate_up_stride(experts));
}
int64_t moe_lowbit_down_p0_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p0_bytes(fmt, down_role().K, moe_lowbit_down_stride(experts));
}
int64_t moe_lowbit_down_p1_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p1_bytes(fmt, down_role().K, moe_lowbit_down_stride(experts));
}
int64_t moe_lowbit_down_p2_bytes(int32_t fmt, int64_t experts) {
  return lowbit_p2_bytes(fmt, down_role().K, moe_lowbit_down_stride(experts));
}

void moe_lowbit_shuffle_gate_up(int32_t fmt, const void* gate, const void* up, void* p0, void* p1,
                                void* p2, int64_t experts, hipStream_t stream) {
  const Role role = gate_up_role();
  const int64_t I = role.N / 2;
  shuffle(
      fmt, role,
      [&](int64_t row_bytes, int32_t block_bytes) {
        return gemm_core::KQuantGateUpSplitSrc{gate, up, row_bytes, I * row_bytes, block_bytes};
      },
      p0, p1, p2, experts, stream);
}

void moe_lowbit_shuffle_gate_up_fused(int32_t fmt, const void* src, void* p0, void* p1, void* p2,
                                      int64_t experts, hipStream_t stream) {
  const Role role = gate_up_role();
  const int64_t I = role.N / 2;
  shuffle(
      fmt, role,
      [&](int64_t row_bytes, int32_t block_bytes) {
        return gemm_core::KQuantGateUpFusedSrc{src, row_bytes, 2 * I * row_bytes, block_bytes, I};
      },
      p0, p1, p2, experts, stream);
}

void moe_lowbit_shuffle_down(int32_t fmt, const void* src, void* p0, void* p1, void* p2,
                             int64_t experts, hipStream_t stream) {
  const Role role = down_role();
  shuffle(
      fmt, role,
      [&](int64_t row_bytes, int32_t block_bytes) {
        return gemm_core::KQuantDenseSrc{src, row_bytes, role.N * row_bytes, block_bytes};
      },
      p0, p1, p2, experts, stream);
}

}  // namespace velkora
