// The roll-forward's second half: after a roll-forward decode (fused_linear_attn with a
// LinearAttnRetain record) has produced its outputs and left both state pools as they were,
// linear_attn_advance rolls each sequence's conv state and delta-rule state forward over the rows
// that decode retained. docs/linear_attention.md, "The roll-forward", is the contract.
//
//   step                  entry                        launch
//   conv state            causal_conv1d_advance        conv1d_advance_kernel, grid (C/2048, B, 1)
//   delta-rule state      gated_delta_rule_advance     gdr_decode_kernel (advance), grid (HV, B, 1)
//
// The retained rows are B sequences of T rows (sequence b at rows b T .. b T + T - 1); each
// sequence reads its states from slot src_slots[b] and stores them in slot dst_slots[b] of both
// pools. The conv step reads the pre-conv rows (row stride C) and no conv weight; the delta-rule
// step reads the post-conv rows and the b|a rows (b the first HV values of a row, a the next HV,
// row stride 2 HV). Nothing is launched when B or T is 0.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <cstdint>

namespace velkora {

// Stops (the layer's unit, line 306) unless `retain` names all three row blocks. Reads no
// geometry, so the advance reports a missing block before anything else.
void check_retained_rows(const LinearAttnRetain* retain);

// The missing-block check above, then the geometry (any geometry without linear attention stops
// the process), then the two steps on `stream`. Of `weights` only head_decay and head_bias are
// read. The retained blocks are only read. Returns hipSuccess, or the first failed launch: when
// the conv step's launch fails the delta-rule step is not enqueued, so neither pool's write slots
// change. A failure pending from before the call is returned (and cleared) when both launches
// succeed.
hipError_t linear_attn_advance(const LinearAttnRetain* retain, const LinearAttnWeights* weights,
                               const int32_t* src_slots, const int32_t* dst_slots,
                               vk::bf16* conv_state, float* delta_state, int64_t B, int64_t T,
                               hipStream_t stream);

}  // namespace velkora
