// Device layer, part 5: the math the operators need. exp, exp2, log, sqrt and fma map to compiler
// builtins that both targets lower by themselves (sqrt and division are correctly rounded on both);
// the functions below are written from exp and log once, so the two targets agree.
#pragma once

#include "numeric.h"

namespace vk {

VK_HD float expf_(float x) { return __builtin_expf(x); }
VK_HD float exp2f_(float x) { return __builtin_exp2f(x); }
VK_HD float logf_(float x) { return __builtin_logf(x); }
VK_HD float sqrtf_(float x) { return __builtin_sqrtf(x); }
VK_HD float rsqrtf_(float x) { return 1.0f / __builtin_sqrtf(x); }
VK_HD float fmaf_(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
VK_HD float fabsf_(float x) { return __builtin_fabsf(x); }
VK_HD float fmaxf_(float a, float b) { return __builtin_fmaxf(a, b); }
VK_HD float fminf_(float a, float b) { return __builtin_fminf(a, b); }

// 1 / (1 + e^-x), without overflow for large |x|.
VK_HD float sigmoidf_(float x) {
  if (x >= 0) return 1.0f / (1.0f + expf_(-x));
  float e = expf_(x);
  return e / (1.0f + e);
}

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

// tanh via e^(-2|x|): accurate near 0 through expm1-free form (x for |x| < 2^-12).
VK_HD float tanhf_(float x) {
  float a = fabsf_(x);
  if (a < 0.000244140625f) return x;
  float e = expf_(-2.0f * a);
  float t = (1.0f - e) / (1.0f + e);
  return x < 0 ? -t : t;
}

}  // namespace vk
