// The linear-attention layer (geometries 0, 1 and 3): the records it takes (LinearAttnWeights,
// LinearAttnRetain: include/velkora/velkora.h) and the sizes of a roll-forward decode's retained
// row blocks. docs/linear_attention.md, "The layer's records", is the contract.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>

namespace velkora {

// The retained blocks of a roll-forward decode of M rows: M x C x 2 bytes each for the pre-conv
// and the post-conv qkv rows, M x HV x 4 for the b|a rows, stored through the non-null pointers;
// returns HV. Geometry 2 or none stops the process; so do a negative M and a size beyond int64.
int32_t linear_attn_retain_bytes(int64_t M, int64_t* qkv_bytes, int64_t* conv_bytes,
                                 int64_t* ba_bytes);

}  // namespace velkora
