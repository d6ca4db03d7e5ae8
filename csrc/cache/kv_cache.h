// Paged key/value cache: cache writes (bf16 and int8), slot resolution and block counts.
// The page layout is in kv_layout.h.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// Store token t's key row (HKV x D bf16 from k + t x k_row_stride) and value row into slot
// slot_mapping[t] of the key and value pools; a negative slot id is skipped. A null v_cache writes
// keys only. page must be 16.
void reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                       int64_t v_row_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                       const int32_t* slot_mapping, int64_t tokens, int64_t page,
                       hipStream_t stream);
// The same into int8 pools with binary16 scales (kv_layout.h); both pools are always written.
void reshape_and_cache_int8(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                            int64_t v_row_stride, int8_t* k_cache, int8_t* v_cache,
                            uint16_t* k_scales, uint16_t* v_scales, const int32_t* slot_mapping,
                            int64_t tokens, int64_t page, hipStream_t stream);

// The holder of the cache write's fixed-line stride report: the report prints the cache unit's
// path as H's directory reaches it (header_path(H::kDir, "csrc/cache/kv_cache_paged")). The
// attention core's instances hold CacheHolder ("csrc\cache\kv_cache_paged"); the DFlash drafts'
// hold gemm_core::DflashHolder ("csrc\dflash\..\cache\kv_cache_paged"). Every instance is
// compiled in kv_cache_paged.hip.
struct CacheHolder {
  static constexpr const char* kDir = "csrc/cache";
};

template <int HKV, int D, int PAGE, int THREADS, class H = CacheHolder>
void launch_reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                              int64_t v_row_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                              const int32_t* slot_mapping, int64_t tokens, hipStream_t stream);
template <int HKV, int D, int PAGE, int THREADS>
void launch_reshape_and_cache_int8(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                                   int64_t v_row_stride, int8_t* k_cache, int8_t* v_cache,
                                   uint16_t* k_scales, uint16_t* v_scales,
                                   const int32_t* slot_mapping, int64_t tokens, hipStream_t stream);

// Pages needed for len tokens; page must be positive.
int64_t kv_blocks_for(int64_t len, int64_t page);

// slot_mapping[t] = block_table[rows[t] x stride + positions[t] / page] x page + positions[t] %
// page; a negative row or position gives -1 (a padding token, which the cache write skips).
void resolve_slots(const int32_t* block_table, int64_t block_table_stride, const int32_t* rows,
                   const int32_t* positions, int32_t* slot_mapping, int64_t tokens, int64_t page,
                   hipStream_t stream);

}  // namespace velkora
