// The attention of one query row in double, and the error a correct paged attention may show on
// each output element (include/velkora/velkora.h): fp32 scores and softmax, every key's weight
// (its probability, times its value scale on an int8 cache) rounded once to bf16 before the value
// product, and the result rounded to bf16.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velkora::test {

// Half an ulp of x in bf16 (8 significant bits): the most that rounding x to bf16 may move it.
inline double bf16_half_ulp(double x) {
  if (x == 0.0) return 0.0;
  int e = 0;
  std::frexp(x, &e);  // |x| in [2^(e-1), 2^e)
  return std::ldexp(1.0, e - 9);
}

struct AttentionRow {
  std::vector<double> out;  // softmax(scores) . values
  std::vector<double> tol;  // what a correct kernel may miss each element by
};

// scores: the scaled dot products of the keys the row sees; value(i, d): element d of key i's
// value row. The tolerance of an element is half an ulp of its result, a relative 2^-8 of the
// weighted sum of |value| (the bf16 weights) and 2^-14 of that sum for fp32 arithmetic. A row that
// sees no key is all zeros, exactly.
template <class Value>
AttentionRow attend(const std::vector<double>& scores, int64_t dim, Value value) {
  AttentionRow row{std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0)};
  if (scores.empty()) return row;
  const double mx = *std::max_element(scores.begin(), scores.end());
  std::vector<double> p(scores.size());
  double sum = 0;
  for (size_t i = 0; i < scores.size(); ++i) sum += (p[i] = std::exp(scores[i] - mx));
  for (int64_t d = 0; d < dim; ++d) {
    double num = 0, mag = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      const double v = value(static_cast<int64_t>(i), d);
      num += p[i] * v;
      mag += p[i] * std::fabs(v);
    }
    row.out[d] = num / sum;
    row.tol[d] = bf16_half_ulp(row.out[d]) + std::ldexp(mag / sum, -8) + std::ldexp(mag / sum, -14);
  }
  return row;
}

}  // namespace velkora::test
