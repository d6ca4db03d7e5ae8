// The split-K counter pool's HIP calls, watched and failed through interposed runtime functions.
// This binary's own definitions of hipMalloc, hipMemset and hipStreamSynchronize take the place of
// the runtime's for the library linked into it; they forward to the runtime unless told to fail.
#include <velkora/velkora.h>

#include "device/device_config.h"
#include "support/fatal_report.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// When this is not hipSuccess, the wrapper returns it without calling the runtime.
hipError_t g_malloc_status = hipSuccess;
hipError_t g_memset_status = hipSuccess;
// Only synchronising this one stream fails. A null stream never matches.
hipStream_t g_failing_stream = nullptr;

// Arguments of the last intercepted call; value stays 0 for hipMalloc.
struct Call {
  const void* ptr;
  int value;
  size_t bytes;
};
Call g_last_malloc{}, g_last_memset{};

// Finds the next definition after this binary's own, which is the runtime's, so each wrapper can
// forward.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" hipError_t hipMalloc(void** ptr, size_t bytes) {
  // Resolved once, on the first call, through a function-local static.
  static auto real = next<hipError_t (*)(void**, size_t)>("hipMalloc");
  // A forced failure returns before the runtime runs, so nothing is allocated and g_last_malloc
  // keeps its earlier record.
  if (g_malloc_status != hipSuccess) return g_malloc_status;
  const hipError_t e = real(ptr, bytes);
  // The pointer is recorded after the call so the test can compare it with the slot it received.
  g_last_malloc = {ptr ? *ptr : nullptr, 0, bytes};
  return e;
}

extern "C" hipError_t hipMemset(void* dst, int value, size_t bytes) {
  static auto real = next<hipError_t (*)(void*, int, size_t)>("hipMemset");
  // Recorded even when the call is made to fail, unlike in hipMalloc.
  g_last_memset = {dst, value, bytes};
  if (g_memset_status != hipSuccess) return g_memset_status;
  return real(dst, value, bytes);
}

extern "C" hipError_t hipStreamSynchronize(hipStream_t stream) {
  static auto real = next<hipError_t (*)(hipStream_t)>("hipStreamSynchronize");
  // Other streams, and null, go to the real runtime.
  if (stream && stream == g_failing_stream) return hipErrorLaunchFailure;
  return real(stream);
}

namespace {

using velkora::test::fatal_text;
constexpr const char* kDeviceConfig = "csrc\\device\\device_config";

// The first request allocates and zeroes 1048576 bytes starting at the returned slot. The hundred
// later requests make neither call, so both cleared records still read 0 bytes.
TEST(CounterPool, AllocatedAndZeroedOnceInOneMebibyte) {
  EXPECT_EXIT(
      {
        int32_t* slot = velkora::splitk_counter_slot(8);
        const Call m = g_last_malloc;
        const Call z = g_last_memset;
        g_last_malloc = g_last_memset = {};
        for (int i = 0; i < 100; ++i) velkora::splitk_counter_slot(8);
        fprintf(stderr, "malloc %zu same=%d; memset %d %zu same=%d; later %zu %zu", m.bytes,
                int(m.ptr == slot), z.value, z.bytes, int(z.ptr == slot), g_last_malloc.bytes,
                g_last_memset.bytes);
        exit(0);
      },
      testing::ExitedWithCode(0),
      testing::StrEq("malloc 1048576 same=1; memset 0 1048576 same=1; later 0 0"));
}

// The failure is set inside the death statement, so only the child sees it.
TEST(CounterPoolDeathTest, AllocationFails) {
  EXPECT_DEATH_EXACTLY(
      {
        g_malloc_status = hipErrorOutOfMemory;
        velkora::splitk_counter_slot(1);
      },
      fatal_text(kDeviceConfig, 62, "split-K reduce: could not allocate the 1048576-byte counter pool"));
}

// Allocation succeeds here, so the zeroing step gets its own report.
TEST(CounterPoolDeathTest, ZeroingFails) {
  EXPECT_DEATH_EXACTLY(
      {
        g_memset_status = hipErrorInvalidValue;
        velkora::splitk_counter_slot(4096);
      },
      fatal_text(kDeviceConfig, 64, "split-K reduce: could not zero the counter pool"));
}

// velkora_synchronize must pass on the stream's status rather than hide it.
TEST(Synchronize, ReturnsTheStreamsStatus) {
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  g_failing_stream = s;
  EXPECT_EQ(velkora_synchronize(s), hipErrorLaunchFailure);
  // The null stream never matches g_failing_stream, so it still succeeds.
  EXPECT_EQ(velkora_synchronize(nullptr), hipSuccess);
  g_failing_stream = nullptr;
  // Once the failure is cleared, the same stream synchronises cleanly.
  EXPECT_EQ(velkora_synchronize(s), hipSuccess);
  (void)hipStreamDestroy(s);
}

}  // namespace
