/* Host API of the CPU runtime: the subset of the HIP runtime API that velkora calls.
 *
 * Written from the HIP runtime documentation. Types and values follow the documented API so that
 * the same library source builds against a real ROCm installation, where this header is replaced
 * by the system one. C and C++ compatible. */
#ifndef VKHIP_HIP_RUNTIME_API_H
#define VKHIP_HIP_RUNTIME_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VKHIP_API __declspec(dllimport)
#else
#define VKHIP_API __attribute__((visibility("default")))
#endif

/* As in the HIP headers, a status is not to be dropped silently: a caller that means to ignore one
 * says so with a (void) cast. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define VKHIP_NODISCARD [[nodiscard]]
#else
#define VKHIP_NODISCARD
#endif

typedef enum VKHIP_NODISCARD hipError_t {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorNotInitialized = 3,
  hipErrorInvalidConfiguration = 9,
  hipErrorInvalidSymbol = 13,
  hipErrorInvalidDevicePointer = 17,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorInvalidDeviceFunction = 98,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorFileNotFound = 301,
  hipErrorInvalidHandle = 400,
  hipErrorNotFound = 500,
  hipErrorNotReady = 600,
  hipErrorLaunchOutOfResources = 701,
  hipErrorLaunchFailure = 719,
  hipErrorNotSupported = 801,
  hipErrorUnknown = 999
} hipError_t;

typedef enum hipMemcpyKind {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  hipMemcpyDefault = 4
} hipMemcpyKind;

typedef struct ihipStream_t* hipStream_t;
typedef struct ihipEvent_t* hipEvent_t;

#define hipEventDefault 0x0u
#define hipEventBlockingSync 0x1u
#define hipEventDisableTiming 0x2u
#define hipHostMallocDefault 0x0u
#define hipHostMallocPortable 0x1u
#define hipHostMallocMapped 0x2u

typedef struct dim3 {
  uint32_t x, y, z;
#ifdef __cplusplus
  constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
#endif
} dim3;

/* Device properties (the 6.0 layout is 1472 bytes; fields beyond those velkora reads are kept as
 * reserved space). Callers use the unversioned names, which HIP 6.0 and newer define as these
 * macros and HIP 5.x declares directly with its own layout. */
typedef struct hipDeviceProp_tR0600 {
  char name[256];
  char uuid[16];
  char luid[8];
  unsigned int luidDeviceNodeMask;
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  char reserved_[1472 - 392];
} hipDeviceProp_tR0600;
#define hipDeviceProp_t hipDeviceProp_tR0600
#define hipGetDeviceProperties hipGetDevicePropertiesR0600

VKHIP_API hipError_t hipGetLastError(void);
VKHIP_API hipError_t hipPeekAtLastError(void);
VKHIP_API const char* hipGetErrorString(hipError_t status);
VKHIP_API const char* hipGetErrorName(hipError_t status);

VKHIP_API hipError_t hipGetDevice(int* device);
VKHIP_API hipError_t hipSetDevice(int device);
VKHIP_API hipError_t hipGetDeviceCount(int* count);
VKHIP_API hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_tR0600* props, int device);
VKHIP_API hipError_t hipDeviceSynchronize(void);

VKHIP_API hipError_t hipMalloc(void** ptr, size_t bytes);
VKHIP_API hipError_t hipFree(void* ptr);
VKHIP_API hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned int flags);
VKHIP_API hipError_t hipHostFree(void* ptr);
VKHIP_API hipError_t hipMemset(void* dst, int value, size_t bytes);
VKHIP_API hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream);
VKHIP_API hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
VKHIP_API hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                                    hipStream_t stream);
VKHIP_API hipError_t hipMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                                      size_t width, size_t height, hipMemcpyKind kind,
                                      hipStream_t stream);

VKHIP_API hipError_t hipStreamCreate(hipStream_t* stream);
VKHIP_API hipError_t hipStreamDestroy(hipStream_t stream);
VKHIP_API hipError_t hipStreamSynchronize(hipStream_t stream);

VKHIP_API hipError_t hipEventCreate(hipEvent_t* event);
VKHIP_API hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned flags);
VKHIP_API hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream);
VKHIP_API hipError_t hipEventSynchronize(hipEvent_t event);
VKHIP_API hipError_t hipEventQuery(hipEvent_t event);
VKHIP_API hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop);
VKHIP_API hipError_t hipEventDestroy(hipEvent_t event);

/* Launch: the configuration is pushed, popped by the launch stub and handed to hipLaunchKernel
 * with the kernel's host handle and an array of pointers to its arguments. */
VKHIP_API hipError_t __hipPushCallConfiguration(dim3 grid, dim3 block, size_t shared_mem,
                                                hipStream_t stream);
VKHIP_API hipError_t __hipPopCallConfiguration(dim3* grid, dim3* block, size_t* shared_mem,
                                               hipStream_t* stream);
VKHIP_API hipError_t hipLaunchKernel(const void* function, dim3 grid, dim3 block, void** args,
                                     size_t shared_mem, hipStream_t stream);

/* Code-object registration. The CPU runtime runs host-compiled kernels directly, so these are
 * accepted and ignored. */
VKHIP_API void** __hipRegisterFatBinary(const void* data);
VKHIP_API void __hipRegisterFunction(void** modules, const void* host_function,
                                     char* device_function, const char* device_name,
                                     unsigned int thread_limit, void* tid, void* bid,
                                     dim3* block_dim, dim3* grid_dim, int* wsize);
VKHIP_API void __hipUnregisterFatBinary(void** modules);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VKHIP_HIP_RUNTIME_API_H */
