// The linear-attention layer's input projection (geometries 0, 1 and 3): its scratch query. The
// projection writes qkv (C columns), z (V) and b|a (2 HV, padded to 128) of each row from the
// hidden rows (K = hidden width).
#pragma once

#include <cstdint>

namespace velkora {

// Scratch bytes of an input-projection call of M rows, for either mode: the largest of
//   the re-laid A (prefill):           roundup(M, 256) x K x 2
//   the b|a decode partials:           M x sk_ba x 128 x 4
//   the z-half decode partials:        M x sk_z x V x 4
//   the qkv-half decode partials:      M x sk_qkv x C x 4 (geometry 0; wider halves never split)
//   the triple launch's partials:      min(M, 32) x (Zs x V x 4 + Bs x 128 x 4)
// with each sk the rung its decode chain picks at the compute-unit count (select_splitk_rung; 0
// when it does not split), and the triple's largest z and b|a splits Zs = Bs = 8 on geometries 0
// and 1, 4 on geometry 3. Geometry 2 or none stops the process; a negative M stops it.
int64_t linear_in_proj_scratch_bytes(int64_t M);

}  // namespace velkora
