// The dual-format k-quant decode experts: one launch per role runs the routed experts (format F)
// and the shared expert (Q8_0) of a narrow decode call together, in place of the split path's two
// launches per role (routed set, then shared set).
//
//   moe_dual_ok                      may a call take this path
//   grouped_expert_gemm_kquant_dual  gate_up then down over one sorted layout, buckets 0..E-1 with
//                                    the routed planes, bucket E with the shared planes
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// True when a decode call of M rows may run its routed and shared experts together: both shared
// formats are 8 (Q8_0), M's tile config has the LDS flag clear, and M <= moe_kquant_narrow_max_m
// (signed). Looks at neither the routed formats nor the planes.
bool moe_dual_ok(int32_t shared_gu_fmt, int32_t shared_dn_fmt, int64_t M);

// The two expert GEMMs of one narrow decode call over the sorted layout (sorted_ids, tile_expert,
// sort_meta) of M rows and T tiles (moe_max_tiles(M)): gate_up (x, M rows of H, into the I
// activated columns of `act`), then down (`act` into the H columns of `down_out`). Tiles of
// buckets 0..E-1 read the routed planes (gate_up format gu_fmt, down format dn_fmt); bucket E
// reads the shared expert's Q8_0 planes (one expert). The tile map has mode 0 and extra 0.
// The caller has checked moe_dual_ok. Stops: geometry 1 or none first; a gate_up format outside
// the general-GEMM set, or M above 4, before any launch; the down format (geometry 3, K = 640:
// only 8 and 20) after the gate_up launch. Pointers are not tested; the launches' status is left
// to hipGetLastError.
void grouped_expert_gemm_kquant_dual(
    int32_t gu_fmt, int32_t dn_fmt, const vk::bf16* x, const uint32_t* gu_quant,
    const uint8_t* gu_meta, const uint32_t* dn_quant, const uint8_t* dn_meta,
    const uint32_t* shared_gu_quant, const uint8_t* shared_gu_meta,
    const uint32_t* shared_dn_quant, const uint8_t* shared_dn_meta, const int32_t* sorted_ids,
    const int32_t* tile_expert, const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
    vk::bf16* down_out, const vk::bf16* hidden_shuffled, hipStream_t stream);

}  // namespace velkora
