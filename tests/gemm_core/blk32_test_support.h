// Host-side blk32 reader and writer for tests, written from docs/blk32.md on their own (they do not
// call the library's index functions), plus a plain double-precision projection reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <velkora/device.h>

namespace velkora::test {

// Index of element (row, col) of an R x `cols` matrix in the blk32 layout with panels of `panel`
// rows (256: activation form, 128: weight form) and elements of `elem_bytes` bytes.
inline size_t blk32_index(int64_t row, int64_t col, int64_t cols, int64_t panel, int elem_bytes) {
  const int64_t slices = cols / 32, blocks_per_slice = panel / 32;
  const int64_t block =
      (row / panel) * slices * blocks_per_slice + (col / 32) * blocks_per_slice + (row % panel) / 32;
  const int64_t r = row % 32, c = col % 32;
  const int64_t per_chunk = 16 / elem_bytes;        // elements in a 16-byte chunk
  const int64_t chunks = 32 / per_chunk;            // chunks in a block row
  const int64_t stored = (c / per_chunk) ^ ((r / 2) % chunks);
  return static_cast<size_t>(block * 1024 + r * 32 + stored * per_chunk + c % per_chunk);
}

// Writes rows x cols row-major `src` into an R x cols blk32 image; rows past `rows` hold `pad`.
template <class T>
std::vector<T> to_blk32(const std::vector<T>& src, int64_t rows, int64_t R, int64_t cols,
                        int64_t panel, T pad) {
  std::vector<T> out(static_cast<size_t>(R * cols), pad);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c)
      out[blk32_index(r, c, cols, panel, sizeof(T))] = src[static_cast<size_t>(r * cols + c)];
  return out;
}

inline uint16_t bf16_bits(float f) { return vk::bf16::from_float(f).bits; }
inline double bf16_value(uint16_t b) { return vk::bf16{b}.to_float(); }

// C = A x W^T in double; A is M x K, W is N x K (row-major, already dequantized). Also returns,
// per output, the root of the sum of squared products, the scale of the rounding error a correct
// bf16 kernel makes.
struct Reference {
  std::vector<double> c, spread;
};
inline Reference reference_gemm(const std::vector<double>& a, const std::vector<double>& w,
                                int64_t M, int64_t N, int64_t K) {
  Reference ref{std::vector<double>(M * N), std::vector<double>(M * N)};
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double s = 0, q = 0;
      const double* ar = &a[m * K];
      const double* wr = &w[n * K];
      for (int64_t k = 0; k < K; ++k) {
        const double p = ar[k] * wr[k];
        s += p;
        q += p * p;
      }
      ref.c[m * N + n] = s;
      ref.spread[m * N + n] = std::sqrt(q);
    }
  return ref;
}

// A correct kernel: fp32 accumulation, bf16 operands (weights dequantized to bf16 when fp8) and a
// bf16 result. Allows half a bf16 ulp of the result plus a bf16 ulp of the products' spread; a
// wrong index or a lost K step misses by about the spread itself.
inline double tolerance(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -8) + std::ldexp(spread, -7) + 1e-30;
}

}  // namespace velkora::test
