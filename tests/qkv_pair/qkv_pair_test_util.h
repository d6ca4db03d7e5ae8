// Shared pieces of the full-attention pair tests: the six entries as the tests know them (literal
// shapes, independent of the library's table), and calls of each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "attention/full/qkv_pair_instances.h"

namespace qkv_pair_test {

using velkora::gemm_core::KQuantBf16PairArgs;
using velkora::gemm_core::KQuantPairArgs;

struct Entry {
  int32_t geometry;
  bool qk_v;  // else q|kv
  int64_t K, N1, N2;
  int NB, SK;
  uint32_t grid_x;  // pair blocks a row block
};
inline constexpr Entry kEntries[] = {
    {0, true, 2048, 8704, 512, 4, 8, 100},     {1, true, 5120, 13312, 1024, 8, 8, 168},
    {3, true, 2560, 12800, 512, 4, 4, 116},    {0, false, 2048, 8192, 1024, 8, 8, 128},
    {1, false, 5120, 12288, 2048, 16, 8, 224}, {3, false, 2560, 12288, 1024, 8, 4, 128},
};
inline constexpr int32_t kFormats[] = {3, 4, 5, 6, 8, 20, 23};

// The qk|v entry of e's geometry.
inline void call_qk_v(const Entry& e, int32_t f1, int32_t f2, const KQuantPairArgs& args) {
  using namespace velkora;
  constexpr auto kind = QkvPairKind::kQkV;
  switch (e.geometry) {
    case 0: return QkvPair<Qwen36MoeA3B, kind>::dispatch(f1, {args, f2});
    case 1: return QkvPair<Qwen3627B, kind>::dispatch(f1, {args, f2});
    case 3: return QkvPair<Qwen38FlashNext, kind>::dispatch(f1, {args, f2});
  }
  FAIL() << "no qk|v entry on geometry " << e.geometry;
}

// The q|kv entry of e's geometry.
inline void call_q_kv(const Entry& e, int32_t f1, const KQuantBf16PairArgs& args) {
  using namespace velkora;
  constexpr auto kind = QkvPairKind::kQKv;
  switch (e.geometry) {
    case 0: return QkvPair<Qwen36MoeA3B, kind>::dispatch(f1, args);
    case 1: return QkvPair<Qwen3627B, kind>::dispatch(f1, args);
    case 3: return QkvPair<Qwen38FlashNext, kind>::dispatch(f1, args);
  }
  FAIL() << "no q|kv entry on geometry " << e.geometry;
}

}  // namespace qkv_pair_test
