// The arrangement of the paged key/value cache: where a (page, head, slot, element) lives inside a
// pool and where its int8 scales live. One layout serves the cache writes and every attention
// kernel that reads a pool; docs/kv_cache.md explains the choices.
//
// A page holds 16 token slots. Inside a pool, pages follow each other; inside a page, the HKV heads
// follow each other, each head owning one contiguous "head block" of 16 x D elements:
//   keys:   head block = [slot 0..15][element 0..D-1]  (slot-major: a key row is contiguous)
//   values: head block = [element 0..D-1][slot 0..15]  (transposed: one element of all 16 slots
//                                                        is contiguous)
// The same element offsets hold for bf16 pools (2 bytes an element) and int8 pools (1 byte).
// int8 scales are IEEE binary16 bit patterns:
//   k_scales: [page][head][slot][group 0..D/32-1]  one scale per 32 consecutive key elements
//   v_scales: [page][head][slot]                   one scale per slot's whole value vector
// A stored value is x = q * scale (q the int8, scale the binary16 decoded to float).
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora::kv {

inline constexpr int64_t kPage = 16;      // token slots a page
inline constexpr int64_t kKeyGroup = 32;  // key elements sharing one int8 scale

// Page and offset of a slot id (slot id = page x 16 + offset; callers skip negative ids).
// Pages of `len` slots: ceil(len / page) for len >= 0 and page >= 1, without overflow.
VK_HD constexpr int64_t pages_for(int64_t len, int64_t page) {
  return len / page + (len % page != 0 ? 1 : 0);
}

VK_HD constexpr int64_t slot_page(int64_t slot_id) { return slot_id >> 4; }
VK_HD constexpr int64_t slot_offset(int64_t slot_id) { return slot_id & 15; }

// Elements of one head block (16 slots of one head), and of one page of one pool.
VK_HD constexpr int64_t head_block_elems(int64_t dim) { return kPage * dim; }
VK_HD constexpr int64_t page_elems(int64_t hkv, int64_t dim) { return hkv * kPage * dim; }

// First element of the head block of (page, head).
VK_HD constexpr int64_t head_block(int64_t page, int64_t head, int64_t hkv, int64_t dim) {
  return (page * hkv + head) * kPage * dim;
}

// Element offset of key element d of (page, head, slot) in the key pool.
VK_HD constexpr int64_t key_offset(int64_t page, int64_t head, int64_t slot, int64_t d, int64_t hkv,
                                   int64_t dim) {
  return head_block(page, head, hkv, dim) + slot * dim + d;
}

// Element offset of value element d of (page, head, slot) in the value pool.
VK_HD constexpr int64_t value_offset(int64_t page, int64_t head, int64_t slot, int64_t d,
                                     int64_t hkv, int64_t dim) {
  return head_block(page, head, hkv, dim) + d * kPage + slot;
}

// Index of the scale of key group g (elements 32 g .. 32 g + 31) of (page, head, slot) in k_scales.
VK_HD constexpr int64_t key_scale_offset(int64_t page, int64_t head, int64_t slot, int64_t g,
                                         int64_t hkv, int64_t dim) {
  return ((page * hkv + head) * kPage + slot) * (dim / kKeyGroup) + g;
}

// Index of the value scale of (page, head, slot) in v_scales.
VK_HD constexpr int64_t value_scale_offset(int64_t page, int64_t head, int64_t slot, int64_t hkv) {
  return (page * hkv + head) * kPage + slot;
}

// Scale entries a page: k_scales and v_scales.
VK_HD constexpr int64_t key_scales_per_page(int64_t hkv, int64_t dim) {
  return hkv * kPage * (dim / kKeyGroup);
}
VK_HD constexpr int64_t value_scales_per_page(int64_t hkv) { return hkv * kPage; }

static_assert(key_offset(1, 1, 2, 3, 2, 256) == 16 * 512 + 4096 + 2 * 256 + 3);
static_assert(value_offset(1, 1, 2, 3, 2, 256) == 16 * 512 + 4096 + 3 * 16 + 2);
static_assert(key_scales_per_page(2, 256) * 2 == 512 && value_scales_per_page(4) * 2 == 128);

// int8 rule: symmetric, scale = max|x| / 127 per group, stored as binary16 (a scale above 65504 is
// stored as 65504), q = clamp(rint(x / stored scale), -127, 127); a stored scale of 0 gives q = 0.
inline constexpr float kInt8Max = 127.0f;
inline constexpr float kHalfMax = 65504.0f;

// The binary16 bits of the scale of a group whose largest magnitude is amax.
VK_HD uint16_t int8_scale_bits(float amax) {
  return vk::float_to_half_bits(vk::fminf_(amax / kInt8Max, kHalfMax));
}
// The stored scale as a float.
VK_HD float int8_stored_scale(uint16_t bits) { return vk::half_bits_to_float(bits); }
// x / scale rounded to nearest (ties to even) and clamped; a zero scale gives 0 (an all-zero
// group, or one whose scale underflows binary16).
VK_HD int8_t int8_quantize(float x, float scale) {
  if (!(scale > 0.0f)) return 0;
  const float q = __builtin_rintf(x / scale);
  return static_cast<int8_t>(vk::fmaxf_(-kInt8Max, vk::fminf_(kInt8Max, q)));
}
VK_HD float int8_dequantize(int8_t q, uint16_t scale_bits) {
  return static_cast<float>(q) * vk::half_bits_to_float(scale_bits);
}

// The decode plan (int32 arrays back to back; see docs/kv_cache.md):
//   slot_a[s] request of work slot s, or -1 when the slot is idle
//   slot_b[s] key/value head of work slot s (0 when idle)
//   slot_c[s] first key position of its stretch (0 when idle)
//   slot_d[s] one past its last key position (0 when idle); a multiple of 16 or the sequence length
//   pair_a[p] first work slot of pair p = request x HKV + head
//   pair_b[p] number of work slots of pair p (at least 1): pair_a[p] .. pair_a[p] + pair_b[p] - 1
inline constexpr int32_t kIdleSlot = -1;
VK_HD constexpr int64_t plan_slot_a(int64_t) { return 0; }
VK_HD constexpr int64_t plan_slot_b(int64_t num_slots) { return num_slots; }
VK_HD constexpr int64_t plan_slot_c(int64_t num_slots) { return 2 * num_slots; }
VK_HD constexpr int64_t plan_slot_d(int64_t num_slots) { return 3 * num_slots; }
VK_HD constexpr int64_t plan_pair_a(int64_t num_slots) { return 4 * num_slots; }
VK_HD constexpr int64_t plan_pair_b(int64_t num_slots, int64_t pairs) {
  return 4 * num_slots + pairs;
}

}  // namespace velkora::kv
