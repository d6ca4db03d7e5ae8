// The tile of a prefill projection GEMM block: BM x BN outputs, K steps of BK, WM x WN waves.
#pragma once

#include <cstdint>

namespace velkora::gemm_core {

template <int BM, int BN, int BK, int WM, int WN>
struct TileShape {
  static constexpr int kM = BM;
  static constexpr int kN = BN;
  static constexpr int kK = BK;
  static constexpr int kWavesM = WM;
  static constexpr int kWavesN = WN;
  static constexpr int kThreads = WM * WN * 32;
};

using ProjPrefillTile = TileShape<256, 128, 32, 8, 2>;

}  // namespace velkora::gemm_core
