// The geometry-2 projection ids as the tests know them, written out independently of the
// library's table: name, public macro value, N and K, the compute-unit counts from which each
// split-K rung is taken, and the scratch size written from the documented formula.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dsv4_test {

struct Id {
  int32_t id;
  int32_t macro;  // the public macro's value
  const char* name;
  int64_t N, K;
};

inline const std::vector<Id>& ids() {
  static const std::vector<Id> t = {
      {0, VELKORA_DSV4_PROJ_Q_DOWN, "QDown", 1024, 4096},
      {1, VELKORA_DSV4_PROJ_Q_UP, "QUp", 32768, 1024},
      {2, VELKORA_DSV4_PROJ_KV512, "Kv512", 512, 4096},
      {3, VELKORA_DSV4_PROJ_HIDDEN1024A, "Hidden1024A", 1024, 4096},
      {4, VELKORA_DSV4_PROJ_HIDDEN1024B, "Hidden1024B", 1024, 4096},
      {5, VELKORA_DSV4_PROJ_O_OUT, "OOut", 4096, 8192},
      {6, VELKORA_DSV4_PROJ_INDEX_Q_UP, "IndexQUp", 8192, 1024},
      {7, VELKORA_DSV4_PROJ_HIDDEN256, "Hidden256", 256, 4096},
      {8, VELKORA_DSV4_PROJ_HC_FN, "HcFn", 128, 16384},
      {9, VELKORA_DSV4_PROJ_INDEX_PROJ, "IndexProj", 128, 4096},
      {10, VELKORA_DSV4_PROJ_KV3072, "Kv3072", 3072, 4096},
      {11, VELKORA_DSV4_PROJ_KV1536, "Kv1536", 1536, 4096},
  };
  return t;
}
inline const Id& id(int32_t i) { return ids()[i]; }

// The decode's split at c compute units: none for N above 8192 or below c = 2 N/128, else 2 from
// 2 N/128, 4 from 4 N/128, 8 from 8 N/128.
inline int rung(const Id& p, int64_t c) {
  if (p.N > 8192) return 0;
  const int64_t T = p.N / 128;
  return c >= 8 * T ? 8 : c >= 4 * T ? 4 : c >= 2 * T ? 2 : 0;
}

// The split a decode of M rows takes: HcFn and IndexProj at M 1..32, Hidden256 at 1..16, go past
// rung 8 to 16 from 16 N/128 units (depth 4096 only) and to 32 from 32 N/128; otherwise rung()
// above.
inline int decode_rung(const Id& p, int64_t c, int64_t M) {
  if ((p.id == 7 || p.id == 8 || p.id == 9) && M >= 1 && M <= (p.id == 7 ? 16 : 32)) {
    const int64_t T = p.N / 128;
    if (c >= 32 * T) return 32;
    if (c >= 16 * T && p.K == 4096) return 16;
  }
  return rung(p, c);
}

// roundup(M, 256) x K x 2, or M x sk x N x 4 when that is larger.
inline int64_t scratch_bytes(const Id& p, int64_t M, int64_t c) {
  const int64_t act = (M + 255) / 256 * 256 * p.K * 2;
  const int64_t ws = M * rung(p, c) * p.N * 4;
  return ws > act ? ws : act;
}

}  // namespace dsv4_test
