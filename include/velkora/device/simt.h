// Device layer, part 3: thread coordinates, barriers, wave32 collectives, atomics, fences, vector
// memory access and LDS, with one meaning per target.
//
// The CPU meaning follows the hardware, not convenience: a shuffle reads the named lane of the same
// wave; a barrier waits for every thread of the block that has not exited; every live lane of a wave
// must reach a collective (the runtime reports a wave whose lanes meet at different collectives).
// A lane that has exited reads as 0 and contributes 0 to a ballot.
#pragma once

#include <cstdint>
#include <cstring>

#include "numeric.h"

#if defined(VK_CPU)
#include <atomic>
#include <vkrt/simt.h>
#endif

namespace vk {

inline constexpr int kWaveSize = 32;

struct idx3 {
  uint32_t x, y, z;
};

#if defined(VK_HIP)
VK_DEVICE idx3 thread_idx() {
  return {__builtin_amdgcn_workitem_id_x(), __builtin_amdgcn_workitem_id_y(),
          __builtin_amdgcn_workitem_id_z()};
}
VK_DEVICE idx3 block_idx() {
  return {__builtin_amdgcn_workgroup_id_x(), __builtin_amdgcn_workgroup_id_y(),
          __builtin_amdgcn_workgroup_id_z()};
}
VK_DEVICE idx3 block_dim() {
  return {__builtin_amdgcn_workgroup_size_x(), __builtin_amdgcn_workgroup_size_y(),
          __builtin_amdgcn_workgroup_size_z()};
}
VK_DEVICE idx3 grid_dim() {
  // Code object v5 implicit arguments start with the block counts. The builtin's pointer is in the
  // constant address space: a C cast converts it to a generic pointer in the host pass as well.
  const auto* p = (const uint32_t*)__builtin_amdgcn_implicitarg_ptr();
  return {p[0], p[1], p[2]};
}
VK_DEVICE uint32_t lane_id() { return __builtin_amdgcn_mbcnt_lo(~0u, 0u); }
#elif defined(VK_CPU)
inline idx3 thread_idx() {
  const dim3& d = ::vkrt::simt::running()->thread_idx;
  return {d.x, d.y, d.z};
}
inline idx3 block_idx() {
  const dim3& d = ::vkrt::simt::running()->block_idx;
  return {d.x, d.y, d.z};
}
inline idx3 block_dim() {
  const dim3& d = ::vkrt::simt::running()->block_dim;
  return {d.x, d.y, d.z};
}
inline idx3 grid_dim() {
  const dim3& d = ::vkrt::simt::running()->grid_dim;
  return {d.x, d.y, d.z};
}
inline uint32_t lane_id() { return ::vkrt::simt::running()->lane; }
#endif

#if !defined(VELKORA_ROCM)
#define threadIdx (::vk::thread_idx())
#define blockIdx (::vk::block_idx())
#define blockDim (::vk::block_dim())
#define gridDim (::vk::grid_dim())
#endif

// ---- barriers and fences -------------------------------------------------------------------------

#if defined(VK_HIP)
VK_DEVICE void syncthreads() {
  __builtin_amdgcn_fence(__ATOMIC_RELEASE, "workgroup");
  __builtin_amdgcn_s_barrier();
  __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "workgroup");
}
// Block barrier that orders LDS only: it does not invalidate the vector cache. For blocks whose
// threads share nothing through global memory. Global loads still do not stay in flight across
// it on gfx11: clang-19 puts s_waitcnt vmcnt(0) before every s_barrier there, whatever the fence
// (no barrier back-off on the target), so a load issued before a barrier is waited for at it.
VK_DEVICE void lds_barrier() {
  __builtin_amdgcn_fence(__ATOMIC_RELEASE, "workgroup", "local");
  __builtin_amdgcn_s_barrier();
  __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "workgroup", "local");
}
VK_DEVICE void threadfence() { __builtin_amdgcn_fence(__ATOMIC_SEQ_CST, "agent"); }
VK_DEVICE void threadfence_block() { __builtin_amdgcn_fence(__ATOMIC_SEQ_CST, "workgroup"); }
// A wall for the gfx1151 instruction scheduler, no fence for memory: nothing moves across it. Loads
// issued before it stay in flight together, however many registers they hold, and later loads are
// not hoisted above it. Nothing on the CPU.
VK_DEVICE void schedule_fence() { __builtin_amdgcn_sched_barrier(0); }
#elif defined(VK_CPU)
inline void syncthreads() { ::vkrt::simt::barrier(); }
inline void lds_barrier() { ::vkrt::simt::barrier(); }
inline void threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void schedule_fence() {}
#endif

#if !defined(VELKORA_ROCM)
#define __syncthreads() ::vk::syncthreads()
#define __threadfence() ::vk::threadfence()
#endif

// ---- wave collectives ----------------------------------------------------------------------------

namespace detail {
enum CollectiveKind { kShuffle = 1, kBallot = 2, kFirstLane = 3, kWmma = 4 };

// Lane a shuffle reads, computed the same way on both targets.
VK_DEVICE int shfl_index(int self, int src, int width) {
  return (src & (width - 1)) + (self & ~(width - 1));
}
VK_DEVICE int shfl_xor_index(int self, int mask, int width) {
  int i = self ^ mask;
  return i >= ((self + width) & ~(width - 1)) ? self : i;
}
VK_DEVICE int shfl_up_index(int self, int delta, int width) {
  int i = self - delta;
  return i < (self & ~(width - 1)) ? self : i;
}
VK_DEVICE int shfl_down_index(int self, int delta, int width) {
  return (self & (width - 1)) + delta >= width ? self : self + delta;
}

#if defined(VK_CPU)
template <class T>
inline T read_lane(const T& v, int src, const char* file, int line) {
  auto view = ::vkrt::simt::wave_exchange(&v, sizeof(T), kShuffle, file, line);
  T out{};
  src &= kWaveSize - 1;
  if (view.live_mask & (1u << src)) std::memcpy(&out, view.lane(src), sizeof(T));
  return out;
}
#else
template <class T>
VK_DEVICE T read_lane(const T& v, int src, const char*, int) {
  static_assert(sizeof(T) % 4 == 0, "shuffles move whole 32-bit words");
  uint32_t w[sizeof(T) / 4];
  __builtin_memcpy(w, &v, sizeof(T));
  for (unsigned i = 0; i < sizeof(T) / 4; ++i)
    w[i] = static_cast<uint32_t>(__builtin_amdgcn_ds_bpermute(src << 2, static_cast<int>(w[i])));
  T out;
  __builtin_memcpy(&out, w, sizeof(T));
  return out;
}
#endif
}  // namespace detail

#define VK_SITE const char *file = __builtin_FILE(), int line = __builtin_LINE()

// Indexed shuffle within segments of `width` lanes (a power of two up to 32).
template <class T>
VK_DEVICE T shfl(T v, int src, int width = kWaveSize, VK_SITE) {
  return detail::read_lane(v, detail::shfl_index(static_cast<int>(lane_id()), src, width), file,
                           line);
}
#if defined(VK_GPU_CODE)
namespace detail {
// f applied to each 32-bit word of v.
template <class T, class F>
VK_DEVICE T map_words(const T& v, F f) {
  static_assert(sizeof(T) % 4 == 0, "shuffles move whole 32-bit words");
  uint32_t w[sizeof(T) / 4];
  __builtin_memcpy(w, &v, sizeof(T));
  for (unsigned i = 0; i < sizeof(T) / 4; ++i) w[i] = f(w[i]);
  T out;
  __builtin_memcpy(&out, w, sizeof(T));
  return out;
}

// Every lane reads a valid lane in these patterns, so the instructions' "old" operand is never
// used: it is left undefined, which spares a copy into the destination.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"
template <int Ctrl>
VK_DEVICE uint32_t dpp_move(uint32_t x) {
  int unused;
  return static_cast<uint32_t>(
      __builtin_amdgcn_update_dpp(unused, static_cast<int>(x), Ctrl, 0xf, 0xf, false));
}
VK_DEVICE uint32_t swap_halves_word(uint32_t x) {
  uint32_t unused;
  return static_cast<uint32_t>(
      __builtin_amdgcn_permlanex16(unused, x, 0x76543210u, 0xfedcba98u, false, false));
}
#pragma clang diagnostic pop

// The xor patterns that need no LDS round trip: 16 swaps the half-waves (v_permlanex16_b32 with
// the identity selects), 1 and 2 are quad permutations and 4 and 8 row masks (DPP). Returns false
// for any other mask.
template <class T>
VK_DEVICE bool xor_in_registers(const T& v, int mask, T& out) {
  switch (mask) {
    case 16: out = map_words(v, swap_halves_word); return true;
    case 1: out = map_words(v, dpp_move<0xb1>); return true;  // quad_perm [1, 0, 3, 2]
    case 2: out = map_words(v, dpp_move<0x4e>); return true;   // quad_perm [2, 3, 0, 1]
    case 4: out = map_words(v, dpp_move<0x164>); return true;  // row_xmask:4
    case 8: out = map_words(v, dpp_move<0x168>); return true;  // row_xmask:8
    default: return false;
  }
}
}  // namespace detail
#endif

template <class T>
VK_DEVICE T shfl_xor(T v, int mask, int width = kWaveSize, VK_SITE) {
  return detail::read_lane(v, detail::shfl_xor_index(static_cast<int>(lane_id()), mask, width),
                           file, line);
}

// shfl_xor(v, Mask) over the whole wave for Mask 1, 2, 4, 8 or 16, in a register form on the GPU
// (v_permlanex16_b32 for 16, DPP for the others) instead of a ds_bpermute round trip. The result
// stays in VGPRs with no LDS wait to pace it, which raises register pressure where many are in
// flight: kernels opt in where it pays.
template <int Mask, class T>
VK_DEVICE T shfl_xor_reg(T v, VK_SITE) {
  static_assert(Mask == 1 || Mask == 2 || Mask == 4 || Mask == 8 || Mask == 16);
#if defined(VK_GPU_CODE)
  T out;
  (void)detail::xor_in_registers(v, Mask, out);
  return out;
#else
  return detail::read_lane(v, static_cast<int>(lane_id()) ^ Mask, file, line);
#endif
}
// a + shfl_xor(b, Mask) and fmaxf(x, shfl_xor(x, Mask)) for Mask 1, 2, 4 or 8 (reductions over
// rows of 16 lanes), each one DPP instruction on the GPU. The maximum is written out: the compiler
// would first quiet the shuffled operand, and DPP cannot fold into that. x must not be a signalling
// NaN (no arithmetic result is one).
template <int Mask>
VK_DEVICE float add_xor_reg(float a, float b, VK_SITE) {
  static_assert(Mask == 1 || Mask == 2 || Mask == 4 || Mask == 8);
#if defined(VK_GPU_CODE)
  constexpr int ctrl = Mask == 1 ? 0xb1 : Mask == 2 ? 0x4e : Mask == 4 ? 0x164 : 0x168;
  return a + __builtin_bit_cast(float, __builtin_amdgcn_update_dpp(
                                           0, __builtin_bit_cast(int, b), ctrl, 0xf, 0xf, true));
#else
  return a + detail::read_lane(b, static_cast<int>(lane_id()) ^ Mask, file, line);
#endif
}
template <int Mask>
VK_DEVICE float max_xor_reg(float x, VK_SITE) {
  static_assert(Mask == 1 || Mask == 2 || Mask == 4 || Mask == 8);
#if defined(VK_GPU_CODE)
  float r;
  if constexpr (Mask == 1)
    asm("v_max_f32_dpp %0, %1, %1 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x));
  else if constexpr (Mask == 2)
    asm("v_max_f32_dpp %0, %1, %1 quad_perm:[2,3,0,1] row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x));
  else if constexpr (Mask == 4)
    asm("v_max_f32_dpp %0, %1, %1 row_xmask:4 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x));
  else
    asm("v_max_f32_dpp %0, %1, %1 row_xmask:8 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x));
  return r;
#else
  return __builtin_fmaxf(x, detail::read_lane(x, static_cast<int>(lane_id()) ^ Mask, file, line));
#endif
}
// fmaxf(fmaxf(x, shfl_xor(x, Mask)), y) in one v_max3_f32 with DPP (the first step of a
// reduction that also takes a running value y, the same in every lane of the row).
template <int Mask>
VK_DEVICE float max3_xor_reg(float x, float y, VK_SITE) {
  static_assert(Mask == 1 || Mask == 2 || Mask == 4 || Mask == 8);
#if defined(VK_GPU_CODE)
  float r;
  if constexpr (Mask == 1)
    asm("v_max3_f32_e64_dpp %0, %1, %1, %2 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0xf "
        "bound_ctrl:1" : "=v"(r) : "v"(x), "v"(y));
  else if constexpr (Mask == 2)
    asm("v_max3_f32_e64_dpp %0, %1, %1, %2 quad_perm:[2,3,0,1] row_mask:0xf bank_mask:0xf "
        "bound_ctrl:1" : "=v"(r) : "v"(x), "v"(y));
  else if constexpr (Mask == 4)
    asm("v_max3_f32_e64_dpp %0, %1, %1, %2 row_xmask:4 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x), "v"(y));
  else
    asm("v_max3_f32_e64_dpp %0, %1, %1, %2 row_xmask:8 row_mask:0xf bank_mask:0xf bound_ctrl:1"
        : "=v"(r) : "v"(x), "v"(y));
  return r;
#else
  const float partner = detail::read_lane(x, static_cast<int>(lane_id()) ^ Mask, file, line);
  return __builtin_fmaxf(__builtin_fmaxf(x, partner), y);
#endif
}

template <class T>
VK_DEVICE T shfl_up(T v, int delta, int width = kWaveSize, VK_SITE) {
  return detail::read_lane(v, detail::shfl_up_index(static_cast<int>(lane_id()), delta, width),
                           file, line);
}
template <class T>
VK_DEVICE T shfl_down(T v, int delta, int width = kWaveSize, VK_SITE) {
  return detail::read_lane(v, detail::shfl_down_index(static_cast<int>(lane_id()), delta, width),
                           file, line);
}

// ds_bpermute: each lane reads the 32-bit value of lane (byte_addr / 4) mod 32.
VK_DEVICE int bpermute(int byte_addr, int v, VK_SITE) {
  return detail::read_lane(v, (byte_addr >> 2) & (kWaveSize - 1), file, line);
}

// Bit l set when lane l is live and its predicate is true.
#if defined(VK_HIP)
VK_DEVICE uint32_t ballot(bool pred, VK_SITE) { return __builtin_amdgcn_ballot_w32(pred); }
VK_DEVICE int readfirstlane(int v, VK_SITE) { return __builtin_amdgcn_readfirstlane(v); }
#elif defined(VK_CPU)
inline uint32_t ballot(bool pred, VK_SITE) {
  unsigned char p = pred;
  auto view = ::vkrt::simt::wave_exchange(&p, 1, detail::kBallot, file, line);
  uint32_t m = 0;
  for (int l = 0; l < kWaveSize; ++l)
    if ((view.live_mask >> l & 1u) && *static_cast<const unsigned char*>(view.lane(l))) m |= 1u << l;
  return m;
}
// The value of the lowest live lane.
inline int readfirstlane(int v, VK_SITE) {
  auto view = ::vkrt::simt::wave_exchange(&v, 4, detail::kFirstLane, file, line);
  int out;
  std::memcpy(&out, view.lane(__builtin_ctz(view.live_mask)), 4);
  return out;
}
#endif

// ---- atomics (device scope, relaxed; pair with threadfence for ordering) -------------------------

#if defined(VK_HIP)
#define VK_ATOMIC(op, p, v) __hip_atomic_##op(p, v, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT)
template <class T> VK_DEVICE T atomic_add(T* p, T v) { return VK_ATOMIC(fetch_add, p, v); }
template <class T> VK_DEVICE T atomic_max(T* p, T v) { return VK_ATOMIC(fetch_max, p, v); }
template <class T> VK_DEVICE T atomic_exch(T* p, T v) { return VK_ATOMIC(exchange, p, v); }
template <class T>
VK_DEVICE T atomic_cas(T* p, T expected, T desired) {
  __hip_atomic_compare_exchange_strong(p, &expected, desired, __ATOMIC_RELAXED, __ATOMIC_RELAXED,
                                       __HIP_MEMORY_SCOPE_AGENT);
  return expected;
}
VK_DEVICE int atomic_load(const int* p) {
  return __hip_atomic_load(p, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
}
#undef VK_ATOMIC
#elif defined(VK_CPU)
template <class T> inline T atomic_add(T* p, T v) { return std::atomic_ref<T>(*p).fetch_add(v, std::memory_order_relaxed); }
template <class T>
inline T atomic_max(T* p, T v) {
  std::atomic_ref<T> a(*p);
  T cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
  return cur;
}
template <class T> inline T atomic_exch(T* p, T v) { return std::atomic_ref<T>(*p).exchange(v, std::memory_order_relaxed); }
template <class T>
inline T atomic_cas(T* p, T expected, T desired) {
  std::atomic_ref<T>(*p).compare_exchange_strong(expected, desired, std::memory_order_relaxed);
  return expected;
}
inline int atomic_load(const int* p) {
  return std::atomic_ref<int>(*const_cast<int*>(p)).load(std::memory_order_relaxed);
}
#endif

// ---- vector memory access ------------------------------------------------------------------------
// 4-, 8- and 16-byte loads and stores of global memory (16-byte ones become global_load_b128 /
// global_store_b128). On the CPU runtime they count bytes when the launch asks for it, so a
// benchmark can compare a kernel's traffic with the least it needs. Addresses must be aligned to
// the access size.

#if defined(VK_CPU)
namespace detail {
inline void count_read(unsigned n) {
  auto* t = ::vkrt::simt::running();
  if (t && t->count_traffic) t->bytes_read += n;
}
inline void count_write(unsigned n) {
  auto* t = ::vkrt::simt::running();
  if (t && t->count_traffic) t->bytes_written += n;
}
}  // namespace detail
#define VK_COUNT_READ(n) detail::count_read(n)
#define VK_COUNT_WRITE(n) detail::count_write(n)
#else
#define VK_COUNT_READ(n) ((void)0)
#define VK_COUNT_WRITE(n) ((void)0)
#endif

VK_DEVICE u32x4 load16(const void* p) {
  VK_COUNT_READ(16);
  return *static_cast<const u32x4*>(__builtin_assume_aligned(p, 16));
}
VK_DEVICE void store16(void* p, u32x4 v) {
  VK_COUNT_WRITE(16);
  *static_cast<u32x4*>(__builtin_assume_aligned(p, 16)) = v;
}
VK_DEVICE u32x2 load8(const void* p) {
  VK_COUNT_READ(8);
  return *static_cast<const u32x2*>(__builtin_assume_aligned(p, 8));
}
VK_DEVICE void store8(void* p, u32x2 v) {
  VK_COUNT_WRITE(8);
  *static_cast<u32x2*>(__builtin_assume_aligned(p, 8)) = v;
}
VK_DEVICE uint32_t load4(const void* p) {
  VK_COUNT_READ(4);
  return *static_cast<const uint32_t*>(__builtin_assume_aligned(p, 4));
}
VK_DEVICE void store4(void* p, uint32_t v) {
  VK_COUNT_WRITE(4);
  *static_cast<uint32_t*>(__builtin_assume_aligned(p, 4)) = v;
}

// Loads from a wave-uniform base plus a per-lane 32-bit byte offset. On gfx1151 the base becomes a
// buffer resource in scalar registers and the offset the load's VGPR offset, so a loop that moves
// the base by a uniform step spends no VALU on 64-bit lane addresses (the compiler would otherwise
// keep base + offset per lane and add the step to it with carries). The base must be uniform over
// the wave (a divergent one costs a loop over its distinct values); base + offset stays inside the
// allocation, which needs no bounds: the resource checks none.
struct UniformPtr {
#if defined(VK_GPU_CODE)
  __amdgpu_buffer_rsrc_t r;
#else
  const unsigned char* p;
#endif
};
VK_DEVICE UniformPtr uniform_ptr(const void* p) {
#if defined(VK_GPU_CODE)
  // stride 0, the largest record count, dword 3 of a raw gfx11 resource with no range check
  return {__builtin_amdgcn_make_buffer_rsrc(const_cast<void*>(p), 0, 0x7fffffff, 0x31004000)};
#else
  return {static_cast<const unsigned char*>(p)};
#endif
}
VK_DEVICE u32x4 load16(UniformPtr b, uint32_t off) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_raw_buffer_load_b128(b.r, off, 0, 0);
#else
  return load16(b.p + off);
#endif
}
VK_DEVICE u32x2 load8(UniformPtr b, uint32_t off) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_raw_buffer_load_b64(b.r, off, 0, 0);
#else
  return load8(b.p + off);
#endif
}
VK_DEVICE uint32_t load4(UniformPtr b, uint32_t off) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_raw_buffer_load_b32(b.r, off, 0, 0);
#else
  return load4(b.p + off);
#endif
}
VK_DEVICE uint16_t load2(UniformPtr b, uint32_t off) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_raw_buffer_load_b16(b.r, off, 0, 0);
#else
  VK_COUNT_READ(2);
  uint16_t v;
  std::memcpy(&v, b.p + off, 2);
  return v;
#endif
}
VK_DEVICE uint8_t load1(UniformPtr b, uint32_t off) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_raw_buffer_load_b8(b.r, off, 0, 0);
#else
  VK_COUNT_READ(1);
  return b.p[off];
#endif
}

// A 2-byte value at an address uniform over the wave, 2-byte aligned, in memory the kernel does not
// write: on gfx1151 the 4-byte word holding it comes through the scalar cache (s_load_b32, from
// the word's aligned address, which cannot leave the page) and the value lands in a scalar
// register, so neither the address nor the value costs VALU. Not counted as traffic: a read the
// wave shares, of a few bytes a tile (the counts compare a kernel's streamed bytes with the least
// it needs).
VK_DEVICE uint16_t load2_scalar(const void* p) {
#if defined(VK_GPU_CODE)
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uint32_t word =
      *(const __attribute__((address_space(4))) uint32_t*)(a & ~static_cast<uintptr_t>(3));
  return static_cast<uint16_t>(word >> ((a & 2) * 8));
#else
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
#endif
}

}  // namespace vk

// Dynamic LDS of the launch, as an array of `type`, 16-byte aligned.
#if defined(VK_CPU)
#define VK_DYNAMIC_LDS(type, name) \
  type* name = reinterpret_cast<type*>(::vkrt::simt::running()->dynamic_lds)
#else
#define VK_DYNAMIC_LDS(type, name) extern __shared__ __attribute__((aligned(16))) type name[]
#endif
