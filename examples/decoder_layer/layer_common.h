// What the decoder-layer example's geometries share: device memory, random weights and inputs, the
// batch of requests, and the decode-against-prefill check with its tolerance.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/velkora.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../example_util.h"
#include "trace.h"

namespace layer {

using example::check;
using example::from_bf16;
using example::to_bf16;
using Clock = std::chrono::steady_clock;
using Bf16 = std::vector<uint16_t>;

constexpr float kEps = 1e-6f;
constexpr int kSteps = 3;
constexpr int32_t kBf16 = 0;  // weight format: bf16; otherwise a k-quant id (4 Q4_K, 8 Q8_0)

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- device memory: everything one geometry allocates, freed when it is done --------------------

struct Arena {
  std::vector<void*> blocks;
  ~Arena() {
    for (void* p : blocks) (void)hipFree(p);
  }
  template <class T = void>
  T* alloc(int64_t bytes) {
    void* p = nullptr;
    check(hipMalloc(&p, static_cast<size_t>(std::max<int64_t>(bytes, 16))), "hipMalloc");
    blocks.push_back(p);
    return static_cast<T*>(p);
  }
  template <class T>
  T* upload(const std::vector<T>& host) {
    T* p = alloc<T>(static_cast<int64_t>(host.size() * sizeof(T)));
    check(hipMemcpy(p, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice), "hipMemcpy");
    return p;
  }
};

inline Bf16 download(const void* p, int64_t n) {
  Bf16 v(static_cast<size_t>(n));
  check(hipMemcpy(v.data(), p, v.size() * 2, hipMemcpyDeviceToHost), "hipMemcpy");
  return v;
}

// ---- random weights and inputs ------------------------------------------------------------------

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return static_cast<uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 32);
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * (next() >> 8) * 0x1p-24f; }
};
inline Rng rng{2026};

inline Bf16 random_bf16(int64_t n, float lo, float hi) {
  Bf16 v(static_cast<size_t>(n));
  for (auto& x : v) x = to_bf16(rng.uniform(lo, hi));
  return v;
}

inline void put_half(uint8_t* at, float x) {
  const _Float16 h = static_cast<_Float16>(x);
  std::memcpy(at, &h, 2);
}

// A GGUF tensor of rows x cols weights of standard deviation about `sd`: Q4_K blocks (fp16 d and
// dmin, twelve bytes of 6-bit scales and mins, 128 bytes of nibbles; a weight is d sc q - dmin m,
// about 258 d wide with dmin = 7.5 d) or Q8_0 blocks (fp16 d, 32 int8 codes, about 73.6 d wide).
inline std::vector<uint8_t> random_kquant(int32_t fmt, int64_t rows, int64_t cols, float sd) {
  std::vector<uint8_t> t(static_cast<size_t>(velkora_kquant_gguf_bytes(fmt, rows, cols)));
  const size_t block = fmt == 4 ? 144 : 34;
  for (size_t at = 0; at < t.size(); at += 4) {
    const uint32_t r = rng.next();
    std::memcpy(&t[at], &r, std::min<size_t>(4, t.size() - at));
  }
  for (size_t at = 0; at < t.size(); at += block) {
    if (fmt == 4) {
      put_half(&t[at], sd / 258.0f);
      put_half(&t[at + 2], 7.5f * sd / 258.0f);
    } else {
      put_half(&t[at], sd / 73.6f);
      for (size_t i = 2; i < block; ++i) t[at + i] = t[at + i] == 0x80 ? 0 : t[at + i];
    }
  }
  return t;
}

// A projection weight of N rows of K inputs, in bf16 or a k-quant format, re-laid by the given
// shuffle export. Its values have standard deviation 1/sqrt(K): unit-scale inputs give unit-scale
// outputs.
struct Weight {
  int32_t fmt = kBf16;
  void* w = nullptr;  // bf16, re-laid
  void* quant = nullptr;
  void* meta = nullptr;
  int64_t bytes = 0;  // as the engine holds it
};
using Bf16Shuffle = hipError_t (*)(const void*, void*, hipStream_t);
using KquantShuffle = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);

inline Weight make_weight(Arena& mem, int32_t fmt, int64_t N, int64_t K, Bf16Shuffle bf16_shuffle,
                          KquantShuffle kquant_shuffle) {
  Arena staging;
  const float sd = 1.0f / std::sqrt(static_cast<float>(K));
  Weight w{fmt};
  if (fmt == kBf16) {
    const float a = sd * std::sqrt(3.0f);
    void* src = staging.upload(random_bf16(N * K, -a, a));
    w.w = mem.alloc(velkora_shuffle_bytes(N * K * 2));
    check(bf16_shuffle(src, w.w, nullptr), "bf16 weight shuffle");
    w.bytes = velkora_shuffle_bytes(N * K * 2);
  } else {
    void* src = staging.upload(random_kquant(fmt, N, K, sd));
    w.quant = mem.alloc(velkora_kquant_quant_bytes(fmt, N, K));
    w.meta = mem.alloc(velkora_kquant_meta_bytes(fmt, N, K));
    check(kquant_shuffle(fmt, src, w.quant, w.meta, nullptr), "k-quant weight shuffle");
    w.bytes = velkora_kquant_quant_bytes(fmt, N, K) + velkora_kquant_meta_bytes(fmt, N, K);
  }
  check(velkora_synchronize(nullptr), "synchronize");
  return w;
}

inline const char* format_name(int32_t fmt) {
  return fmt == kBf16 ? "bf16" : fmt == 4 ? "Q4_K" : "Q8_0";
}

// ---- the batch: which requests each call carries ------------------------------------------------

// Requests 0 and 1 are served (prefill, then decode); requests 2 and 3 are their references: the
// same tokens, prefilled in one go up to the last decode token, on pages and slots of their own.
struct Call {
  bool decode;
  std::vector<int32_t> req, first, count;  // per request of the call: id, first position, tokens
  int64_t rows() const {
    int64_t n = 0;
    for (int32_t c : count) n += c;
    return n;
  }
  int64_t row_of(int i, int32_t pos) const {  // the call's row of request i's position pos
    int64_t r = 0;
    for (int j = 0; j < i; ++j) r += count[j];
    return r + pos - first[i];
  }
};

// Served request i's row of decode call k, and the row of the same position in the prefill (call
// 0) of its reference, request i + 2.
struct CheckedRows {
  int64_t decode, prefill;
};
inline CheckedRows checked_rows(const std::vector<Call>& calls, size_t k, int i) {
  const int32_t pos = calls[k].first[i];
  return {calls[k].row_of(i, pos), calls[0].row_of(i + 2, pos)};
}
// How a failure names that row.
inline std::string position_of(const Call& call, int i) {
  return "request " + std::to_string(call.req[i]) + ", position " + std::to_string(call.first[i]);
}

// Each output element of a decode step and of the prefill is, on both roads, an fp32 sum rounded
// once to bf16 at the end of a chain of bf16 roundings: the rows entering each step may already
// differ by the rounding of one step's fp32 sums in another order. Each rounding moves a value by
// at most half an ulp, 2^-8 of it relative; a difference entering a sum moves it by up to that
// share of the row's magnitude. So an element may differ by 2^-8 (|y| + rms of the row) per
// rounding on its way (its own and every earlier one): `roundings` counts them.
inline double tolerance(double y, double rms, int roundings) {
  return roundings * 0x1p-8 * (std::fabs(y) + rms);
}

// The worst element of a check, and where it is: `where` names the rows being compared (set by
// the caller), `at` keeps it with the element for the worst one; a failure prints it.
struct Worst {
  double ratio = 0, diff = 0, tol = 0;
  std::string where, at;
  bool add(double d, double t) {  // d is infinite for a value that is not finite
    const double r = d == 0 ? 0 : d / t;
    if (r <= ratio) return false;
    ratio = r, diff = d, tol = t;  // a NaN ratio sticks, and fails
    return true;
  }
  std::string text() const {
    if (ratio == 0) return "0 (bit-identical)";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2g (%.2g)", diff, tol);
    return ratio <= 1 ? buf : buf + (" at " + at);
  }
};

// Row rd of a decode step's output against row rp of the prefill's (rows of H).
inline void compare(const Bf16& dec, int64_t rd, const Bf16& pre, int64_t rp, int64_t H,
                    int roundings, Worst& worst) {
  double ss = 0;
  for (int64_t e = 0; e < H; ++e) ss += std::pow(from_bf16(pre[rp * H + e]), 2);
  const double rms = std::sqrt(ss / H);
  for (int64_t e = 0; e < H; ++e) {
    const double y = from_bf16(pre[rp * H + e]), x = from_bf16(dec[rd * H + e]);
    const double d = std::isfinite(x) && std::isfinite(y) ? std::fabs(x - y) : INFINITY;
    if (worst.add(d, tolerance(y, rms, roundings)))
      worst.at = worst.where + ", element " + std::to_string(e);
  }
}

// An indexer's top-k over the first `bound` scores of a row (fp32 sums of products of rows that
// the two roads round differently). The choice is settled when the k-th and the (k+1)-th largest
// score lie further apart than 2^-6 of the row's largest magnitude (four bf16 roundings of it;
// the queries of the two roads differ by about that much): then both roads pick the same entries
// and their outputs are comparable; otherwise a near tie may rightly pick differently. A 2^-4
// margin left half of geometry 2's rows out, every one of which agrees. All picked: settled.
inline bool selection_settled(const float* scores, int64_t bound, int64_t k) {
  if (bound <= k) return true;
  std::vector<float> v(scores, scores + bound);
  std::sort(v.begin(), v.end(), [](float a, float b) { return a > b; });
  double largest = 0;
  for (float x : v) largest = std::max(largest, std::fabs(static_cast<double>(x)));
  return v[k - 1] - v[k] > 0x1p-6 * largest;
}

// A MoE router as the host sees it: the E x H weight as the checkpoint holds it (row-major; more
// rows after the E expert rows are not read), the per-expert selection biases (geometry 2; none
// elsewhere) and the key each expert is ranked by, a monotone function of its logit l: l itself
// for the softmax of geometries 0 and 3 (the same order), sqrt(softplus(l)) for geometry 2.
struct HostRouter {
  const Bf16* weight = nullptr;
  const std::vector<float>* bias = nullptr;
  int64_t H = 0, E = 0, k = 0;
  bool sqrt_softplus = false;
  double key(int64_t e, double l) const {
    if (sqrt_softplus) l = std::sqrt(l > 20 ? l : std::log1p(std::exp(l)));
    return l + (bias ? (*bias)[static_cast<size_t>(e)] : 0.0);
  }
};

// The MoE layer routes each row to the k experts of largest key from fp32 sums of bf16 products.
// The two roads hand it rows that may differ by their roundings, and that may rightly route them
// differently. A row's routing is settled when the exact logits of both rows (here in double) pick
// the same k experts by a safe margin: each chosen expert's key at its logit lowered by the worst
// error of an fp32 sum of H products (H 2^-24 sum |x w|, the largest over the experts) still above
// every other expert's key at its logit raised by as much (without a bias: a gap between the k-th
// and (k+1)-th logit above twice that error). Then both roads route the same and the layer outputs
// are comparable.
inline bool routing_settled(const HostRouter& r, const uint16_t* a, const uint16_t* b) {
  std::vector<int32_t> pick[2];
  for (int side = 0; side < 2; ++side) {
    const uint16_t* x = side == 0 ? a : b;
    std::vector<double> logit(static_cast<size_t>(r.E));
    double slack = 0;
    for (int64_t e = 0; e < r.E; ++e) {
      double l = 0, mag = 0;
      for (int64_t h = 0; h < r.H; ++h) {
        const double p = from_bf16(x[h]) * static_cast<double>(from_bf16((*r.weight)[e * r.H + h]));
        l += p;
        mag += std::fabs(p);
      }
      logit[e] = l;
      slack = std::max(slack, r.H * 0x1p-24 * mag);
    }
    std::vector<int32_t> order(static_cast<size_t>(r.E));
    for (int32_t e = 0; e < r.E; ++e) order[e] = e;
    std::sort(order.begin(), order.end(), [&](int32_t p, int32_t q) {
      return r.key(p, logit[p]) > r.key(q, logit[q]);
    });
    double lowest_chosen = INFINITY, highest_other = -INFINITY;
    for (int64_t j = 0; j < r.E; ++j) {
      const int32_t e = order[j];
      if (j < r.k)
        lowest_chosen = std::min(lowest_chosen, r.key(e, logit[e] - slack));
      else
        highest_other = std::max(highest_other, r.key(e, logit[e] + slack));
    }
    if (lowest_chosen <= highest_other) return false;
    pick[side].assign(order.begin(), order.begin() + r.k);
    std::sort(pick[side].begin(), pick[side].end());
  }
  return pick[0] == pick[1];
}

// The layers of the other geometries' files, each printing its lines and returning whether its
// decode rows agreed with the prefill.
bool run_geometry2(int32_t L0, int32_t L1);  // dsv4_layer.cpp
bool run_drafts();                           // draft_step.cpp
bool run_qsa_layer(int32_t L0, int32_t L1);  // qsa_layer.cpp

}  // namespace layer
