// The decode of the three narrowest projection ids of geometry 2 (Hidden256, HcFn, IndexProj) at up
// to 16 or 32 rows, K cut into more slices than the chain's rungs (2, 4, 8) give: one or two
// column tiles on 8 slices keep only 8 or 16 blocks in flight, too few to stream the weight at
// DRAM speed.
// docs/dsv4_projections.md ("Wide rungs") gives the rule; the kernels are the chain's split-K
// kernels at the wider factors (Hidden256 at 16 slices and 16 rows: the band split, which adds
// the same sums in the block), so a tile's partials are added as every split decode adds them.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The split factor of a decode of id `which` at M rows on `cus` compute units when it takes a wide
// rung, else 0 (the chain's own decode). With T = N / 128 column tiles: ids 7, 8 and 9 only, M in
// 1..32 (Hidden256 1..16), and the largest of the rungs compiled for the id's K (16 and 32 at
// K 4096, 32 at K 16384) with rung x T <= cus.
int32_t dsv4_proj_wide_rung(int32_t which, int64_t M, int32_t cus);

// When dsv4_proj_wide_rung(which, M, device_num_cus()) is not 0, the scratch is not null and (for
// a k-quant weight) fmt is in the dense-projection set: launches that split decode (the scratch
// holding its M x sk x N partials, which never exceed the prefill part of
// dsv4_proj_scratch_bytes; the band split writes none) and returns true. Otherwise launches
// nothing and returns false: the chain then runs the call, and reports what is wrong with it. w is
// the bf16 weight (bf16) or the quant plane; meta is the meta plane (k-quant only).
bool dsv4_proj_decode_wide(int32_t which, bool bf16, int32_t fmt, const vk::bf16* x,
                           const void* w, const uint8_t* meta, void* scratch, vk::bf16* out,
                           int64_t M, hipStream_t stream);

}  // namespace velkora
