// A plain double-precision gated delta rule, written from the published definition of the layer
// (docs/linear_attention.md) and independent of the kernels: per row and value head
//   beta = sigmoid(b), alpha = exp(-exp(head_decay) softplus(a + head_bias)),
//   q^ = q / sqrt(sum q^2 + 1e-6) / sqrt(128), k^ = k / sqrt(sum k^2 + 1e-6),
//   S <- alpha S, u = beta (v - S^T k^), S += k^ u^T, o = S^T q^.
// Inputs are the values the kernels see (bf16 rounded already), as floats.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace velkora::test {

struct GdrRefShape {
  int64_t HV;  // value heads; 16 key heads and head size 128 on every geometry
  static constexpr int64_t kKeyHeads = 16, kDim = 128;
  int64_t C() const { return 2 * kKeyHeads * kDim + HV * kDim; }
  int64_t V() const { return HV * kDim; }
  int64_t state_floats() const { return HV * kDim * kDim; }  // one slot
};

// Runs `rows` rows of one sequence. qkv: rows x C values (row stride C); b, a: rows with stride
// ba_stride; state: one slot (HV x 128 x 128, [h][i][j]) updated in place; out: rows x V values,
// or null. With `heads`, only those value heads are computed (the others stay as they are).
inline void gdr_reference(const GdrRefShape& s, const float* qkv, const float* b, const float* a,
                          int64_t ba_stride, const float* head_decay, const float* head_bias,
                          int64_t rows, std::vector<double>& state, double* out,
                          const std::vector<int64_t>* heads = nullptr) {
  std::vector<bool> run(s.HV, heads == nullptr);
  if (heads)
    for (int64_t h : *heads) run[h] = true;
  constexpr int64_t D = GdrRefShape::kDim;
  const int64_t per_key = s.HV / GdrRefShape::kKeyHeads;
  for (int64_t t = 0; t < rows; ++t) {
    const float* row = qkv + t * s.C();
    for (int64_t h = 0; h < s.HV; ++h) {
      if (!run[h]) continue;
      const int64_t kh = h / per_key;
      const float* q = row + kh * D;
      const float* k = row + (GdrRefShape::kKeyHeads + kh) * D;
      const float* v = row + (2 * GdrRefShape::kKeyHeads + h) * D;
      double qq = 0, kk = 0;
      for (int64_t i = 0; i < D; ++i) {
        qq += double(q[i]) * q[i];
        kk += double(k[i]) * k[i];
      }
      const double qs = 1.0 / std::sqrt(qq + 1e-6) / std::sqrt(double(D));
      const double ks = 1.0 / std::sqrt(kk + 1e-6);
      const double beta = 1.0 / (1.0 + std::exp(-double(b[t * ba_stride + h])));
      const double x = double(a[t * ba_stride + h]) + head_bias[h];
      const double alpha = std::exp(-std::exp(double(head_decay[h])) * std::log1p(std::exp(x)));
      double* S = state.data() + h * D * D;
      for (int64_t e = 0; e < D * D; ++e) S[e] *= alpha;
      for (int64_t j = 0; j < D; ++j) {
        double recall = 0;
        for (int64_t i = 0; i < D; ++i) recall += S[i * D + j] * (k[i] * ks);
        const double u = beta * (v[j] - recall);
        for (int64_t i = 0; i < D; ++i) S[i * D + j] += (k[i] * ks) * u;
      }
      if (out)
        for (int64_t j = 0; j < D; ++j) {
          double o = 0;
          for (int64_t i = 0; i < D; ++i) o += S[i * D + j] * (q[i] * qs);
          out[t * s.V() + h * D + j] = o;
        }
    }
  }
}

}  // namespace velkora::test
