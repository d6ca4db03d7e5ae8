// Device configuration: the compute-unit count and the split-K counter slots. Both are fixed for
// the process at first use, so every case runs in a child process of its own.
#include <vkrt/runtime.h>

#include "device/device_config.h"
#include "support/fatal_report.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using velkora::test::fatal_text;

struct Device {
  int multiprocessors = 20;
  bool query_fails = false;
};

// In the child: the environment variable (null: unset), the simulated device, then the count.
[[noreturn]] void report_cus(const char* env, Device dev = {}) {
  if (env)
    setenv("VELKORA_NUM_CUS", env, 1);
  else
    unsetenv("VELKORA_NUM_CUS");
  vkrt::set_multiprocessor_count(dev.multiprocessors);
  vkrt::set_device_query_fails(dev.query_fails);
  fprintf(stderr, "cus=%d", velkora::device_num_cus());
  // A failed device query is no error of the caller: nothing may be left pending for the next
  // export's hipGetLastError.
  exit(hipGetLastError() == hipSuccess ? 0 : 3);
}

TEST(ComputeUnits, AcceptedOverrides) {
  struct Case {
    const char* env;
    int cus;
  } cases[] = {
      {"64", 64}, {"1024", 1024}, {"1", 1}, {"40", 40},
      {" 64", 64}, {"+64", 64}, {"\t\n8", 8},  // what strtol itself skips and accepts
      {"0064", 64},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(report_cus(c.env, {.multiprocessors = 7}), testing::ExitedWithCode(0),
                testing::StrEq("cus=" + std::to_string(c.cus)))
        << '"' << c.env << '"';
}

TEST(ComputeUnits, FromTheDevice) {
  struct Case {
    const char* env;
    Device dev;
    int cus;
  } cases[] = {
      {nullptr, {20, false}, 40},  // the target: 20 multiprocessors
      {"", {20, false}, 40},       // empty counts as unset
      {nullptr, {7, false}, 14},
      {"", {13, false}, 26},
      {nullptr, {20, true}, 40},   // the device query fails
      {nullptr, {0, false}, 40},   // a device that reports no multiprocessors
      {nullptr, {-4, false}, 40},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(report_cus(c.env, c.dev), testing::ExitedWithCode(0),
                testing::StrEq("cus=" + std::to_string(c.cus)))
        << (c.env ? c.env : "(unset)") << " mp " << c.dev.multiprocessors << " fails "
        << c.dev.query_fails;
}

TEST(ComputeUnits, FixedAtFirstUse) {
  EXPECT_EXIT(
      {
        setenv("VELKORA_NUM_CUS", "64", 1);
        const int first = velkora::device_num_cus();
        setenv("VELKORA_NUM_CUS", "128", 1);
        const int again = velkora::device_num_cus();
        unsetenv("VELKORA_NUM_CUS");
        vkrt::set_multiprocessor_count(3);
        fprintf(stderr, "%d %d %d", first, again, velkora::device_num_cus());
        exit(0);
      },
      testing::ExitedWithCode(0), testing::StrEq("64 64 64"));
}

TEST(ComputeUnitsDeathTest, RejectedOverrides) {
  const char* cases[] = {
      "0", "1025", "-3", "64x", "64 ", "abc", " ", "-", "0x40", "6.4", "-0",
      // Far outside 1..1024: however wide the parsed value is, it must not be narrowed into range
      // (2^32 + 64 would read as 64 in 32 bits).
      "4294967360", "-4294967232", "99999999999999999999", "-99999999999999999999",
      "2147483648", "-2147483648",
  };
  for (const char* env : cases)
    EXPECT_DEATH_EXACTLY(report_cus(env),
                         fatal_text("csrc\\device\\device_config", 24,
                                    std::string("VELKORA_NUM_CUS must be a positive integer <= 1024 "
                                                "(got \"") +
                                        env + "\")"))
        << '"' << env << '"';
}

// ---- split-K counter slots ---------------------------------------------------------------------

TEST(CounterSlots, OutOfRangeTileCountsCreateNoPool) {
  EXPECT_EXIT(
      {
        const size_t before = vkrt::device_bytes_allocated();
        int nulls = 0;
        for (int32_t tiles : {0, 4097, -1, INT32_MIN, INT32_MAX})
          nulls += velkora::splitk_counter_slot(tiles) == nullptr;
        const size_t after_nulls = vkrt::device_bytes_allocated() - before;
        const bool slot = velkora::splitk_counter_slot(4096) != nullptr;
        const size_t after_slot = vkrt::device_bytes_allocated() - before;
        velkora::splitk_counter_slot(1);  // the pool is created once
        fprintf(stderr, "nulls=%d bytes=%zu slot=%d bytes=%zu bytes=%zu", nulls, after_nulls,
                int(slot), after_slot, vkrt::device_bytes_allocated() - before);
        exit(0);
      },
      testing::ExitedWithCode(0),
      testing::StrEq("nulls=5 bytes=0 slot=1 bytes=1048576 bytes=1048576"));
}

TEST(CounterSlots, SixtyFourSlotsInRotationOverAZeroedPool) {
  EXPECT_EXIT(
      {
        int32_t* base = velkora::splitk_counter_slot(1);
        int wrong = 0;
        for (int k = 1; k < 64; ++k)
          wrong += velkora::splitk_counter_slot(1 + (k * 61) % 4096) !=
                   reinterpret_cast<int32_t*>(reinterpret_cast<char*>(base) + k * 16384);
        const bool wrapped = velkora::splitk_counter_slot(4096) == base;
        std::vector<int32_t> counters(1048576 / 4, -1);
        (void)hipMemcpy(counters.data(), base, 1048576, hipMemcpyDeviceToHost);
        int nonzero = 0;
        for (int32_t c : counters) nonzero += c != 0;
        fprintf(stderr, "wrong=%d wrapped=%d nonzero=%d", wrong, int(wrapped), nonzero);
        exit(0);
      },
      testing::ExitedWithCode(0), testing::StrEq("wrong=0 wrapped=1 nonzero=0"));
}

TEST(CounterSlots, ConcurrentFirstUsersShareOnePoolAndGetDistinctSlots) {
  EXPECT_EXIT(
      {
        const size_t before = vkrt::device_bytes_allocated();
        std::vector<int32_t*> slots(64);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([&, t] {
            for (int k = 0; k < 8; ++k) slots[t * 8 + k] = velkora::splitk_counter_slot(16);
          });
        for (auto& th : threads) th.join();
        std::set<int32_t*> distinct(slots.begin(), slots.end());
        const char* lo = reinterpret_cast<const char*>(*distinct.begin());
        const char* hi = reinterpret_cast<const char*>(*distinct.rbegin());
        fprintf(stderr, "distinct=%zu span=%td bytes=%zu", distinct.size(), hi - lo,
                vkrt::device_bytes_allocated() - before);
        exit(0);
      },
      testing::ExitedWithCode(0), testing::StrEq("distinct=64 span=1032192 bytes=1048576"));
}

}  // namespace
