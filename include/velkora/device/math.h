// Device layer, part 5: the math the operators need. exp, exp2, log, sqrt and fma map to compiler
// builtins that both targets lower by themselves (sqrt and division are correctly rounded on both);
// the functions below are written from exp and log once, so the two targets agree.
#pragma once

#include "numeric.h"

namespace vk {

VK_HD float expf_(float x) { return __builtin_expf(x); }
VK_HD float exp2f_(float x) { return __builtin_exp2f(x); }
// 2^x with results below 2^-126 flushed to +0: on the GPU the bare v_exp_f32, without the
// rescaling exp2f_ spends on denormal results (five instructions). For softmax weights and
// rescale factors, which are relative to a weight of 1 (the row maximum's).
VK_HD float exp2f_ftz(float x) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_exp2f(x);
#else
  const float r = __builtin_exp2f(x);
  return r < 0x1p-126f ? 0.0f : r;
#endif
}
VK_HD float logf_(float x) { return __builtin_logf(x); }
VK_HD float sqrtf_(float x) { return __builtin_sqrtf(x); }
VK_HD float rsqrtf_(float x) { return 1.0f / __builtin_sqrtf(x); }
VK_HD float fmaf_(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
VK_HD float fabsf_(float x) { return __builtin_fabsf(x); }
VK_HD float fmaxf_(float a, float b) { return __builtin_fmaxf(a, b); }
VK_HD float fminf_(float a, float b) { return __builtin_fminf(a, b); }
VK_HD float copysignf_(float m, float s) { return __builtin_copysignf(m, s); }

// 1 / (1 + e^-x), without overflow for large |x|.
VK_HD float sigmoidf_(float x) {
  if (x >= 0) return 1.0f / (1.0f + expf_(-x));
  float e = expf_(x);
  return e / (1.0f + e);
}

// SiLU as the dense MLP and the hyper-connection activations compute it: g / (1 + e^-g) in fp32,
// one division. No clamp: below about -88.7 e^-g overflows and the result is a signed zero,
// +inf gives +inf, -inf gives NaN (inf / inf), NaN stays NaN.
VK_DEVICE float silu(float g) { return g / (1.0f + expf_(-g)); }

// log(1 + x): the compensated form keeps the relative accuracy for small x.
VK_HD float log1pf_(float x) {
  float u = 1.0f + x;
  if (u == 1.0f) return x;
  return logf_(u) * (x / (u - 1.0f));
}

// log(1 + e^x); equal to x once e^-x is below fp32 resolution.
VK_HD float softplusf_(float x) {
  if (x > 20.0f) return x;
  return log1pf_(expf_(x));
}

// Accuracy of tanhf_ and erff_: within 4 ulp of the correctly rounded result for every finite
// input, on both targets, given expf_ within about 1 ulp (both targets' exp is). Measured on the
// CPU target: tanhf_ 1.5 ulp, erff_ 2.8 ulp at worst. The polynomials
// are near-minimax fits in the stated variable; their own error is below 0.1 ulp, the rest is fp32
// evaluation. Both are odd functions computed on |x| with the sign put back, so f(-x) = -f(x)
// exactly.

// Horner evaluation of c[0] + c[1] t + ... + c[N-1] t^(N-1), one fused multiply-add a step.
template <int N>
VK_HD float poly_(float t, const float (&c)[N]) {
  float p = c[N - 1];
  for (int i = N - 2; i >= 0; --i) p = fmaf_(p, t, c[i]);
  return p;
}

// tanh: below |x| = 0.55 the odd series x + x^3 P(x^2) (no cancellation); above it
// (1 - e) / (1 + e) with e = e^(-2|x|), where e <= 1/3 keeps the quotient well conditioned;
// +-1 from |x| = 9.01 on, where tanh rounds to 1.
VK_HD float tanhf_(float x) {
  constexpr float kP[] = {-3.333333331e-01f, 1.333333139e-01f, -5.396769345e-02f,
                          2.186177976e-02f,  -8.805949188e-03f, 3.353451740e-03f,
                          -9.149450332e-04f};
  const float a = fabsf_(x);
  float t;
  if (a < 0.55f) {
    const float s = a * a;
    t = fmaf_(a * s, poly_(s, kP), a);
  } else if (a < 9.01f) {
    const float e = expf_(-2.0f * a);
    t = (1.0f - e) / (1.0f + e);
  } else {
    t = a == a ? 1.0f : a;  // NaN stays NaN
  }
  return copysignf_(t, x);
}

// erf: below |x| = 0.9 the odd series x P(x^2); above it 1 - e^(-x^2) Q(1/|x| - 0.6875), where
// Q fits erfc(x) e^(x^2) (a smooth function of 1/x) on [0.9, 3.92]; +-1 from |x| = 3.92 on, where
// erf rounds to 1.
VK_HD float erff_(float x) {
  constexpr float kP[] = {1.128379167e+00f, -3.761263879e-01f, 1.128378872e-01f,
                          -2.686588183e-02f, 5.222578776e-03f, -8.511193119e-04f,
                          1.150086097e-04f,  -1.046491562e-05f};
  constexpr float kQ[] = {3.291833097e-01f,  3.612667597e-01f,  -1.637467514e-01f,
                          4.796257797e-02f,  1.095956732e-02f,  -3.282958129e-02f,
                          3.268917143e-02f,  -2.186364443e-02f, 9.811715153e-03f,
                          1.889020510e-03f,  -1.888150701e-02f, 2.077958630e-02f};
  const float a = fabsf_(x);
  float r;
  if (a < 0.9f) {
    r = a * poly_(a * a, kP);
  } else if (a < 3.92f) {
    const float q = poly_(1.0f / a - 0.6875f, kQ);
    r = 1.0f - expf_(-(a * a)) * q;
  } else {
    r = a == a ? 1.0f : a;
  }
  return copysignf_(r, x);
}

}  // namespace vk
