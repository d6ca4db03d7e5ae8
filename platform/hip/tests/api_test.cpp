// The HIP host API of the CPU runtime.
#include <hip/hip_runtime_api.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

TEST(Errors, LastErrorIsKeptUntilReadThenCleared) {
  (void)hipGetLastError();
  EXPECT_EQ(hipFree(reinterpret_cast<void*>(0x1234)), hipErrorInvalidValue);
  void* p = nullptr;
  EXPECT_EQ(hipMalloc(&p, 64), hipSuccess);  // a success does not hide the earlier failure
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidValue);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_STREQ(hipGetErrorString(hipSuccess), "no error");
  EXPECT_STREQ(hipGetErrorName(hipErrorFileNotFound), "hipErrorFileNotFound");
  EXPECT_EQ(static_cast<int>(hipErrorFileNotFound), 301);
  (void)hipFree(p);
}

TEST(Device, PropertiesOfTheTarget) {
  int dev = -1;
  ASSERT_EQ(hipGetDevice(&dev), hipSuccess);
  EXPECT_EQ(dev, 0);
  hipDeviceProp_tR0600 p;
  ASSERT_EQ(hipGetDevicePropertiesR0600(&p, 0), hipSuccess);
  EXPECT_EQ(p.multiProcessorCount, 20);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.sharedMemPerBlock, 65536u);
  EXPECT_EQ(hipGetDevicePropertiesR0600(&p, 1), hipErrorInvalidDevice);

  vkrt::set_multiprocessor_count(31);
  ASSERT_EQ(hipGetDevicePropertiesR0600(&p, 0), hipSuccess);
  EXPECT_EQ(p.multiProcessorCount, 31);
  vkrt::set_device_query_fails(true);
  EXPECT_NE(hipGetDevice(&dev), hipSuccess);
  EXPECT_NE(hipGetDevicePropertiesR0600(&p, 0), hipSuccess);
  vkrt::set_device_query_fails(false);
  vkrt::set_multiprocessor_count(20);
  (void)hipGetLastError();
}

TEST(Memory, LargeAllocationsCostNothingUntilTouched) {
  size_t before = vkrt::device_bytes_allocated();
  void* p = nullptr;
  ASSERT_EQ(hipMalloc(&p, size_t{8} << 30), hipSuccess);  // 8 GiB of address space
  EXPECT_EQ(vkrt::device_bytes_allocated(), before + (size_t{8} << 30));
  auto* bytes = static_cast<unsigned char*>(p);
  bytes[(size_t{8} << 30) - 1] = 7;  // one page touched
  EXPECT_EQ(bytes[(size_t{8} << 30) - 1], 7);
  EXPECT_EQ(hipFree(p), hipSuccess);
  EXPECT_EQ(vkrt::device_bytes_allocated(), before);
  EXPECT_EQ(hipFree(nullptr), hipSuccess);
  EXPECT_EQ(hipFree(p), hipErrorInvalidValue);  // double free is caught
  (void)hipGetLastError();
}

// An allocation of a 2 MiB page or more starts on a 2 MiB boundary (a whole upload can then go into
// huge pages from its first byte); smaller ones on a 4 KiB page. Every byte stays writable.
TEST(Memory, LargeAllocationsStartOnAHugePageBoundary) {
  constexpr size_t kHuge = size_t{2} << 20;
  for (size_t bytes : {size_t{1}, size_t{4097}, kHuge - 4096, kHuge, kHuge + 4096, 5 * kHuge + 1}) {
    SCOPED_TRACE(bytes);
    void* p = nullptr;
    ASSERT_EQ(hipMalloc(&p, bytes), hipSuccess);
    const auto at = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(at % (bytes >= kHuge ? kHuge : 4096), 0u);
    auto* b = static_cast<unsigned char*>(p);
    b[0] = 1;
    b[bytes - 1] = 2;
    EXPECT_EQ(b[0] + b[bytes - 1], bytes == 1 ? 4 : 3);
    EXPECT_EQ(hipFree(p), hipSuccess);
  }
}

TEST(Memory, CopiesAndMemsets) {
  std::vector<int> src(1024);
  std::iota(src.begin(), src.end(), 0);
  int *d = nullptr, *h = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&d), 4096), hipSuccess);
  ASSERT_EQ(hipHostMalloc(reinterpret_cast<void**>(&h), 4096, 0), hipSuccess);
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(d, src.data(), 4096, hipMemcpyHostToDevice, s), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(h, d, 4096, hipMemcpyDeviceToHost, s), hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(std::memcmp(h, src.data(), 4096), 0);
  ASSERT_EQ(hipMemsetAsync(d, 0xab, 100, s), hipSuccess);
  ASSERT_EQ(hipMemset(d + 100, 0, 4), hipSuccess);
  auto* b = reinterpret_cast<unsigned char*>(d);
  EXPECT_EQ(b[0], 0xab);
  EXPECT_EQ(b[99], 0xab);
  EXPECT_EQ(d[25], 25);
  EXPECT_EQ(d[100], 0);
  EXPECT_EQ(d[101], 101);
  // 2D: 4 rows of 12 bytes from a pitch of 16 into a pitch of 32.
  ASSERT_EQ(hipMemcpy2DAsync(h, 32, src.data(), 16, 12, 4, hipMemcpyHostToHost, s), hipSuccess);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(h + r * 8, src.data() + r * 4, 12), 0);
  EXPECT_EQ(hipMemcpy2DAsync(h, 8, src.data(), 16, 12, 4, hipMemcpyHostToHost, s),
            hipErrorInvalidValue);
  EXPECT_EQ(hipMemcpyAsync(d, h, 4, static_cast<hipMemcpyKind>(7), s),
            hipErrorInvalidMemcpyDirection);
  (void)hipGetLastError();
  (void)hipStreamDestroy(s);
  (void)hipHostFree(h);
  (void)hipFree(d);
}

// Resident memory of the process, in bytes.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * 4096;
}

// A zero fill of whole device pages releases them: the range reads as zeros, the bytes around it
// (partial pages at both ends) keep their values, and the process gives the memory back. A clear of
// a large untouched buffer commits nothing.
TEST(Memory, ZeroFillReleasesWholePages) {
  constexpr size_t kBytes = size_t{64} << 20;
  unsigned char* d = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&d), kBytes), hipSuccess);
  ASSERT_EQ(hipMemset(d, 0xa5, kBytes), hipSuccess);
  const size_t touched = resident_bytes();
  ASSERT_EQ(hipMemsetAsync(d + 100, 0, kBytes - 300, nullptr), hipSuccess);
  EXPECT_LT(resident_bytes() + kBytes / 2, touched) << "the cleared pages stay resident";
  struct Probe {
    size_t at;
    unsigned char want;
  } probes[] = {{0, 0xa5},     {99, 0xa5},           {100, 0},          {4095, 0},
                {4096, 0},     {kBytes / 2, 0},      {kBytes - 4097, 0}, {kBytes - 201, 0},
                {kBytes - 200, 0xa5}, {kBytes - 1, 0xa5}};
  for (const Probe& p : probes) EXPECT_EQ(d[p.at], p.want) << "byte " << p.at;
  d[kBytes / 2] = 3;  // a released page takes writes again
  EXPECT_EQ(d[kBytes / 2], 3);
  EXPECT_EQ(d[kBytes / 2 + 1], 0);

  // A value whose low byte is not zero is written as before; one under a page is written too.
  ASSERT_EQ(hipMemset(d + 8192, 0x101, 3), hipSuccess);
  EXPECT_EQ(d[8192], 1);
  EXPECT_EQ(d[8194], 1);
  EXPECT_EQ(d[8195], 0);
  ASSERT_EQ(hipMemset(d + 8192, 0, 2), hipSuccess);
  EXPECT_EQ(d[8193], 0);
  EXPECT_EQ(d[8194], 1);
  EXPECT_EQ(hipFree(d), hipSuccess);

  constexpr size_t kLarge = size_t{2} << 30;
  unsigned char* big = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&big), kLarge), hipSuccess);
  const size_t before = resident_bytes();
  ASSERT_EQ(hipMemset(big, 0, kLarge), hipSuccess);
  EXPECT_LT(resident_bytes(), before + (size_t{64} << 20));
  EXPECT_EQ(big[kLarge - 1], 0);
  EXPECT_EQ(hipFree(big), hipSuccess);

  // Host memory is written, never released.
  unsigned char* h = nullptr;
  ASSERT_EQ(hipHostMalloc(reinterpret_cast<void**>(&h), 3 * 4096, 0), hipSuccess);
  std::memset(h, 0x5a, 3 * 4096);
  ASSERT_EQ(hipMemset(h, 0, 3 * 4096), hipSuccess);
  EXPECT_EQ(h[0], 0);
  EXPECT_EQ(h[3 * 4096 - 1], 0);
  EXPECT_EQ(hipHostFree(h), hipSuccess);
}

TEST(Events, RecordSynchronizeAndElapsedTime) {
  hipEvent_t a, b;
  ASSERT_EQ(hipEventCreateWithFlags(&a, hipEventDisableTiming), hipSuccess);
  ASSERT_EQ(hipEventCreate(&b), hipSuccess);
  float ms = -1;
  EXPECT_EQ(hipEventElapsedTime(&ms, a, b), hipErrorNotReady);
  ASSERT_EQ(hipEventRecord(a, nullptr), hipSuccess);
  ASSERT_EQ(hipEventRecord(b, nullptr), hipSuccess);
  EXPECT_EQ(hipEventSynchronize(b), hipSuccess);
  EXPECT_EQ(hipEventQuery(b), hipSuccess);
  EXPECT_EQ(hipEventElapsedTime(&ms, a, b), hipSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(hipEventDestroy(a), hipSuccess);
  EXPECT_EQ(hipEventDestroy(b), hipSuccess);
  (void)hipGetLastError();
}

TEST(Launch, ConfigurationStackAndUnknownKernels) {
  int x = 0;
  ASSERT_EQ(__hipPushCallConfiguration(dim3(2, 3), dim3(64), 128, nullptr), 0u);
  dim3 g, b;
  size_t lds;
  hipStream_t s;
  ASSERT_EQ(__hipPopCallConfiguration(&g, &b, &lds, &s), hipSuccess);
  EXPECT_EQ(g.y, 3u);
  EXPECT_EQ(b.x, 64u);
  EXPECT_EQ(lds, 128u);
  EXPECT_EQ(__hipPopCallConfiguration(&g, &b, &lds, &s), hipErrorInvalidConfiguration);
  void* args[] = {&x};
  EXPECT_EQ(hipLaunchKernel(&x, dim3(1), dim3(1), args, 0, nullptr), hipErrorInvalidDeviceFunction);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDeviceFunction);
}

// Without VKRT_WORKERS the pool has a worker per CPU the process may run on, not per CPU of the
// machine: pinned to one CPU (as taskset pins it), one worker. A forked process starts its own
// pool, which is how the pinned one gets a fresh one whatever ran before in this process.
TEST(Workers, DefaultCountFollowsTheAffinityMask) {
  EXPECT_EXIT(
      {
        unsetenv("VKRT_WORKERS");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
        const pid_t child = fork();
        if (child == 0) std::_Exit(vkrt::workers());
        int status = 0;
        waitpid(child, &status, 0);
        std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
      },
      testing::ExitedWithCode(1), "");
}

// Failure injection: a listed runtime call fails as refused, does nothing and leaves its status for
// hipGetLastError; unlisted calls and calls after the scope run as usual.
TEST(FailureInjection, ListedRuntimeCallsAreRefused) {
  void* p = nullptr;
  ASSERT_EQ(hipMalloc(&p, 64), hipSuccess);
  std::memset(p, 7, 64);
  unsigned char src[64] = {};
  {
    vkrt::ScopedOptions o(
        {.fail = {"hipMemsetAsync"}, .fail_status = hipErrorLaunchOutOfResources});
    EXPECT_EQ(hipMemsetAsync(p, 0, 64, nullptr), hipErrorLaunchOutOfResources);
    EXPECT_EQ(hipGetLastError(), hipErrorLaunchOutOfResources);
    EXPECT_EQ(static_cast<unsigned char*>(p)[5], 7);
    EXPECT_EQ(hipMemcpyAsync(p, src, 8, hipMemcpyHostToDevice, nullptr), hipSuccess);
    EXPECT_EQ(static_cast<unsigned char*>(p)[5], 0);
  }
  EXPECT_EQ(hipMemsetAsync(p, 9, 64, nullptr), hipSuccess);
  EXPECT_EQ(static_cast<unsigned char*>(p)[63], 9);
  EXPECT_EQ(hipFree(p), hipSuccess);
}

}  // namespace
