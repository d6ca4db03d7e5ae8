// Recurrent gated delta rule: gdr_decode_kernel, its six launchers and the three entries
// (gated_delta_rule_recurrent.h). The block's walk over its rows (state layout, staging, the
// per-row step) is gdr_row_walk.h, shared with the one-pass prefill.
#include "attention/linear/gated_delta_rule_recurrent.h"

#include <velkora/report.h>

#include "attention/linear/gdr_row_walk.h"
#include "attention/linear/la_conventions.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\attention\\linear\\gated_delta_rule_recurrent";
constexpr int kStrideLine = 17;

constexpr int64_t kThreads = la::kWalkThreads;

}  // namespace

// Block (h, b): value head h of sequence b, rows b T .. b T + T - 1.
template <int64_t HV, int64_t HK, int64_t DK, int64_t DV, int64_t C, int64_t Threads, bool F1,
          bool F2, bool F3>
__global__ void __launch_bounds__(1024) gdr_decode_kernel(GdrArgs p) {
  static_assert(HK == la::kKeyHeads && DK == la::kHeadDim && DV == la::kHeadDim &&
                C == 2 * HK * DK + HV * DV && Threads == kThreads);
  static_assert(F2 == (F1 == F3), "F2: exactly one of the state and the output rows is written");
  __shared__ la::WalkLds<F1> lds;

  const int64_t h = blockIdx.x, seq = blockIdx.y;
  // The state: read in full before anything is stored, so the destination may be the source.
  la::WalkState st;
  const int32_t src = p.src_slots[seq];
  la::walk_load_state(st,
                      la::reads_zero_state(src) ? nullptr : p.state + la::state_head<HV>(src, h));
  la::walk_rows<HV, C, F1>(lds, st, p.qkv, p.b, p.a, p.ba_stride, p.head_decay, p.head_bias, h,
                           la::decode_row(seq, p.T, 0), p.T, p.out,
                           [](int64_t, const la::WalkState&) {});
  if constexpr (!F3) {
    const int32_t dst = p.dst_slots[seq];
    if (la::stores_state(dst)) la::walk_store_state(st, p.state + la::state_head<HV>(dst, h));
  }
}

// ---- launchers ----------------------------------------------------------------------------------

// The three flag sets.
struct GdrFlags {
  bool f1, f2, f3;
};
inline constexpr GdrFlags kDecodeFlags{true, false, false};
inline constexpr GdrFlags kReadOnlyFlags{true, true, true};
inline constexpr GdrFlags kAdvanceFlags{false, true, false};

template <int64_t HV, int64_t C, bool F1, bool F2, bool F3>
void launch_gdr_decode(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a, int64_t ba_stride,
                       const float* head_decay, const float* head_bias, const int32_t* src_slots,
                       const int32_t* dst_slots, float* state, vk::bf16* out, int64_t B, int64_t T,
                       hipStream_t stream) {
  if (B == 0 || T == 0) return;
  auto bits = [](const vk::bf16* x) { return reinterpret_cast<const uint16_t*>(x); };
  const GdrArgs args{bits(qkv), bits(b),   bits(a),   ba_stride, head_decay, head_bias,
                     src_slots, dst_slots, state, reinterpret_cast<uint16_t*>(out), T};
  (void)vk::launch<
      &gdr_decode_kernel<HV, la::kKeyHeads, la::kHeadDim, la::kHeadDim, C, kThreads, F1, F2, F3>>(
      dim3(static_cast<uint32_t>(HV), static_cast<uint32_t>(B), 1), dim3(kThreads), 0, stream,
      args);
}

// ---- entries ------------------------------------------------------------------------------------

namespace {

template <GdrFlags F>
void run(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a, int64_t ba_stride,
         const float* head_decay, const float* head_bias, const int32_t* src_slots,
         const int32_t* dst_slots, float* state, vk::bf16* out, int64_t B, int64_t T,
         hipStream_t stream) {
  la::with_geometry([&](auto g) {
    using S = la::Shape<decltype(g)>;
    check_ba_stride(ba_stride, S::HV);
    launch_gdr_decode<S::HV, S::C, F.f1, F.f2, F.f3>(qkv, b, a, ba_stride, head_decay, head_bias,
                                                     src_slots, dst_slots, state, out, B, T,
                                                     stream);
  });
}

}  // namespace

int64_t gdr_value_heads() {
  return la::with_geometry([](auto g) { return la::Shape<decltype(g)>::HV; });
}

void check_ba_stride(int64_t ba_stride, int64_t HV, const char* unit, int line) {
  if (ba_stride < HV)
    fatal(unit, line, "ba_stride must span the per-head logits (got %lld, need >= %lld)",
          static_cast<long long>(ba_stride), static_cast<long long>(HV));
}
void check_ba_stride(int64_t ba_stride, int64_t HV) {
  check_ba_stride(ba_stride, HV, kSrc, kStrideLine);
}

void gated_delta_rule_decode(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                             int64_t ba_stride, const float* head_decay, const float* head_bias,
                             const int32_t* src_slots, const int32_t* dst_slots, float* state,
                             vk::bf16* out, int64_t B, int64_t T, hipStream_t stream) {
  run<kDecodeFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, dst_slots, state, out,
                    B, T, stream);
}

void gated_delta_rule_decode_readonly(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                                      int64_t ba_stride, const float* head_decay,
                                      const float* head_bias, const int32_t* src_slots,
                                      const float* state, vk::bf16* out, int64_t B, int64_t T,
                                      hipStream_t stream) {
  // The read-only kernel never stores through the pool (F3).
  run<kReadOnlyFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, nullptr,
                      const_cast<float*>(state), out, B, T, stream);
}

void gated_delta_rule_advance(const vk::bf16* qkv, const vk::bf16* b, const vk::bf16* a,
                              int64_t ba_stride, const float* head_decay, const float* head_bias,
                              const int32_t* src_slots, const int32_t* dst_slots, float* state,
                              int64_t B, int64_t T, hipStream_t stream) {
  run<kAdvanceFlags>(qkv, b, a, ba_stride, head_decay, head_bias, src_slots, dst_slots, state,
                     nullptr, B, T, stream);
}

}  // namespace velkora
