// Device layer, part 1: which target this translation unit is compiled for, and the qualifiers.
//
// One kernel source has three builds:
//   - CPU: plain C++; kernels run on the CPU runtime, each block's threads as fibers.
//   - gfx1151 check: clang -x hip --cuda-device-only -nogpulib -nogpuinc, no HIP headers at all;
//     the device side maps onto clang's amdgcn builtins.
//   - ROCm: a real HIP build (VELKORA_ROCM), host and device, against the system HIP headers.
#pragma once

#if defined(__HIP__)
#define VK_HIP 1
#if defined(__HIP_DEVICE_COMPILE__)
#define VK_GPU_CODE 1  // this pass generates gfx1151 code
#endif
#else
#define VK_CPU 1
#endif

#if defined(VELKORA_ROCM)
#include <hip/hip_runtime.h>
#else
#include <hip/hip_runtime_api.h>
#endif

#if defined(VK_HIP) && !defined(VELKORA_ROCM)
// No HIP headers in the device-only check build: spell the attributes out.
#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __host__ __attribute__((host))
#define __shared__ __attribute__((shared))
#define __constant__ __attribute__((constant))
#define __launch_bounds__(n) __attribute__((amdgpu_flat_work_group_size(1, n)))
#define __forceinline__ __inline__ __attribute__((always_inline))
#elif defined(VK_CPU)
#define __global__
#define __device__
#define __host__
#define __constant__ const
// LDS: every block runs on one worker thread, one block at a time, so a thread-local object is
// exactly one block's copy. (The CPU build makes thread-locals emulated TLS: a thread allocates a
// kernel's objects when it first runs the kernel, not every kernel's at its start.)
#define __shared__ static thread_local
#define __launch_bounds__(n)
#define __forceinline__ inline __attribute__((always_inline))
#endif

// Device function, host-and-device function.
#define VK_DEVICE __device__ __forceinline__
#define VK_HD __host__ __device__ __forceinline__
