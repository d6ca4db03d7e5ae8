// The SIMT side of the CPU runtime: what a kernel thread running as a fiber can ask of it.
// Included by the device layer's CPU meaning; kernels never include it directly.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstddef>
#include <cstdint>

namespace vkrt::simt {

inline constexpr int kWaveSize = 32;

struct Block;

// Per-thread state of the fiber that is running; the runtime points `current` at it on every
// switch (`running()` below).
struct ThreadCtx {
  dim3 thread_idx;
  dim3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  uint32_t flat;       // linear thread index in the block
  uint32_t lane;       // flat % 32
  uint32_t wave;       // flat / 32
  unsigned char* dynamic_lds;
  Block* block;
  bool count_traffic;
  uint64_t bytes_read;
  uint64_t bytes_written;
};

#if defined(VKRT_RUNTIME)
// The runtime's own: static TLS, read and written straight from the thread pointer.
extern thread_local ThreadCtx* current __asm__("vkrt_simt_current")
    __attribute__((tls_model("initial-exec")));
#endif

// The state of the fiber that is running, for the device layer. Everything but the runtime is built
// with emulated TLS (`-femulated-tls`): on the CPU a kernel's `__shared__` objects are thread-local,
// and as static TLS every thread would start with the LDS of every kernel zeroed (17 MB, tens of
// milliseconds a thread), where emulated TLS gives a thread the objects of the kernels it runs, on
// first use. Code built that way cannot name a static-TLS variable, so this is the initial-exec
// read written out (the same two instructions the runtime's own reads are). Within one kernel thread
// (one fiber) the answer never changes, so the compiler may keep it across barriers and collectives.
ThreadCtx* running_slow();  // the same read as a call into the runtime (hosts other than x86-64)
inline ThreadCtx* running() {
#if defined(__x86_64__)
  ThreadCtx* t;
  __asm__("movq vkrt_simt_current@gottpoff(%%rip), %0\n\tmovq %%fs:(%0), %0" : "=r"(t));
  return t;
#else
  return running_slow();
#endif
}

// Waits for every thread of the block that has not exited.
void barrier();

// What a wave collective hands back: the payload of every lane (stride `bytes`), and which lanes
// took part (lanes that have exited do not).
struct WaveView {
  const unsigned char* data;
  uint32_t live_mask;
  size_t stride;
  const void* result;  // what the collective's combine step wrote (see below), or null
  const void* lane(int l) const { return data + static_cast<size_t>(l) * stride; }
};

// Bytes a combine step may write for the wave.
inline constexpr size_t kWaveResultBytes = 2048;

// Computes something once for the whole wave from all lanes' payloads (into `out`, at most
// kWaveResultBytes), run by the lane that completes the collective before any lane reads the view.
using WaveCombine = void (*)(const WaveView& view, void* out);

// Deposits `bytes` (at most 128) of this lane's payload and waits for every live lane of the wave.
// All lanes must reach the same collective (same kind and call site); a wave whose lanes meet at
// different collectives, or that some lanes never reach, is reported and the process stops.
// The view stays valid until this lane's next collective.
WaveView wave_exchange(const void* payload, size_t bytes, int kind, const char* file, int line,
                       WaveCombine combine = nullptr);

// The gfx11 wave32 matrix instruction D = A x B + C on a 16 x 16 x 16 tile, fp32 accumulation, as
// one wave collective of kind `kind`. `a` and `b` are this lane's 16 raw 16-bit inputs (bf16 or
// f16, as `input` says): lane l holds row l % 16 of A and column l % 16 of B, and lanes 16..31
// repeat lanes 0..15. `c` and `d` are the lane's 8 accumulators: register r holds row 2r + l / 16,
// column l % 16. Each element of D is the 16 exact products of its dot product added in double in
// k order, then C added in double, rounded once to fp32. A wave with a lane missing or with
// half-waves that differ is reported and the process stops.
enum class MatrixInput { bf16, f16 };
void wmma_f32_16x16x16(MatrixInput input, const void* a, const void* b, const float* c, float* d,
                       int kind, const char* file, int line);

// binary16 to float by integer arithmetic, bit for bit the compiler's conversion (a NaN keeps its
// payload and becomes quiet), without the software call it makes on a CPU without fp16 instructions.
// The device layer's widening on the CPU target and the f16 matrix operands both go through it.
inline float f16_bits_to_float(uint16_t v) {
  const uint32_t sign = uint32_t{v & 0x8000u} << 16, e = (v >> 10) & 31u, m = v & 1023u;
  if (e == 0)  // zero or subnormal: m x 2^-24, exact
    return __builtin_bit_cast(
        float, __builtin_bit_cast(uint32_t, static_cast<float>(m) * 0x1p-24f) | sign);
  return __builtin_bit_cast(float, e == 31 ? sign | 0x7f800000u | (m ? 0x400000u | m << 13 : 0u)
                                           : sign | (e + 112u) << 23 | m << 13);
}

// Reports a fault found by the device layer in the running kernel and stops the process.
[[noreturn]] void kernel_fault(const char* what);

}  // namespace vkrt::simt

namespace vkrt {

// How the runtime calls a host-compiled kernel: `fn` is the kernel's address, `args` the array of
// pointers to its arguments that hipLaunchKernel received.
using KernelThunk = void (*)(const void* fn, void** args);

// Registers a kernel before its first launch (the device layer's launch helper does this once per
// kernel). `arg_sizes` gives the size of each by-value argument, for the launch record.
void register_kernel(const void* fn, KernelThunk thunk, const char* name, const size_t* arg_sizes,
                     int arg_count);

}  // namespace vkrt
