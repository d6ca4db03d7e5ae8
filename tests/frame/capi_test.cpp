// The export frame: argument checks, mode normalisation, generic queries, the C header and the
// shared library's exports.
#include <velkora/velkora.h>

#include "device/checks.h"
#include "support/fatal_report.h"

#include <dlfcn.h>

#include <climits>
#include <string>

// Declared with C linkage so the call binds to an unmangled symbol; the header test below passes
// only when it returns 0.
extern "C" int c_header_probe(void);

namespace {

using velkora::test::fatal_text;
// The path prefix that fatal reports from the export checks carry, with backslashes, exactly as
// fatal_text must rebuild it.
constexpr const char* kCapi = "csrc\\capi\\velkora_capi";

// ---- argument checks ---------------------------------------------------------------------------

TEST(Checks, KQuantFormatSet) {
  // Every id in the accepted set comes back unchanged.
  for (int32_t fmt : {2, 3, 4, 5, 6, 8, 20, 23}) EXPECT_EQ(velkora::check_kquant_format(fmt), fmt);
  // An optional weight: checked only when present, else Q8_0.
  int present = 0;
  // With no presence pointer the format argument is never checked, so even 99 or -1 yields 8.
  EXPECT_EQ(velkora::check_optional_kquant_format(nullptr, 99), 8);
  EXPECT_EQ(velkora::check_optional_kquant_format(nullptr, -1), 8);
  // When the weight is present, its id is checked and returned as given.
  EXPECT_EQ(velkora::check_optional_kquant_format(&present, 23), 23);
}

TEST(ChecksDeathTest, KQuantFormatOutsideTheSet) {
  // Both extremes of int32_t and values just past the set; the loop below adds every gap under 24.
  std::vector<int32_t> rejected = {-1, INT32_MIN, INT32_MAX, 24, 31, 32, 55, 64};
  // Adds 0, 1, 7, 9 to 19, 21 and 22, which are the ids below 24 outside the accepted set.
  for (int32_t fmt = 0; fmt < 24; ++fmt)
    if (fmt != 2 && (fmt < 3 || fmt > 6) && fmt != 8 && fmt != 20 && fmt != 23) rejected.push_back(fmt);
  // Every rejected id must give the same report with only the number changed, so one check serves
  // all of them.
  for (int32_t fmt : rejected)
    EXPECT_DEATH_EXACTLY(velkora::check_kquant_format(fmt),
                         fatal_text(kCapi, 56,
                                    std::to_string(fmt) +
                                        " is not a k-quant format id (see kquant_sets's FORMATS "
                                        "list)"));
  // A present optional weight goes through the same check and dies with the same report.
  int present = 0;
  EXPECT_DEATH_EXACTLY(velkora::check_optional_kquant_format(&present, 7),
                       fatal_text(kCapi, 56,
                                  "7 is not a k-quant format id (see kquant_sets's FORMATS list)"));
}

TEST(ChecksDeathTest, ExpertFormat) {
  // Ids 0 to 4 are accepted and returned; 5 and any negative value die.
  for (int32_t fmt = 0; fmt < 5; ++fmt) EXPECT_EQ(velkora::check_expert_format(fmt), fmt);
  for (int32_t fmt : {5, -1, INT32_MIN})
    EXPECT_DEATH_EXACTLY(velkora::check_expert_format(fmt),
                         fatal_text(kCapi, 646,
                                    "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 "
                                    "(MXFP4), 3 (IQ2_S) or 4 (IQ3_S), got " +
                                        std::to_string(fmt)));
}

TEST(ChecksDeathTest, DeepSeekV4ProjectionId) {
  // Ids 0 to 11 pass through; 12 and negatives die with the id in the message.
  for (int32_t which = 0; which < 12; ++which)
    EXPECT_EQ(velkora::check_dsv4_proj_which(which), which);
  for (int32_t which : {12, -1, INT32_MIN})
    EXPECT_DEATH_EXACTLY(velkora::check_dsv4_proj_which(which),
                         fatal_text(kCapi, 1424,
                                    "dsv4_proj: `which` must be one of VELKORA_DSV4_PROJ_* (0..11), "
                                    "got " +
                                        std::to_string(which)));
}

TEST(ChecksDeathTest, DraftProjectionIdReportsTheExportsLine) {
  // The second argument matters only on failure, where it is written into the report as the
  // location, so each export can name its own.
  for (int32_t id = 0; id < 8; ++id) EXPECT_EQ(velkora::check_draft_proj_id(id, 332), id);
  // Each bad id is paired with a different location, which shows the report takes it from the
  // argument rather than from the check.
  const struct {
    int32_t id;
    int line;
  } cases[] = {{8, 332}, {-1, 338}, {INT32_MIN, 344}, {9, 353}, {INT32_MAX, 361}};
  for (const auto& c : cases)
    EXPECT_DEATH_EXACTLY(
        velkora::check_draft_proj_id(c.id, c.line),
        fatal_text(kCapi, c.line, "draft projection id " + std::to_string(c.id) + " out of range"));
}

// ---- mode normalisation ------------------------------------------------------------------------

TEST(Modes, CallerModeAndDecodeFlag) {
  const struct {
    int32_t in;
    velkora::ProjMode from_mode, from_flag;
  } cases[] = {
      {0, velkora::Prefill, velkora::Prefill},  {1, velkora::Prefill, velkora::Decode},
      {2, velkora::Decode, velkora::Decode},    {3, velkora::Prefill, velkora::Decode},
      {5, velkora::Prefill, velkora::Decode},   {-1, velkora::Prefill, velkora::Decode},
      {INT32_MIN, velkora::Prefill, velkora::Decode},
      {INT32_MAX, velkora::Prefill, velkora::Decode},
  };
  // mode_from_caller gives Decode only for 2, and mode_from_decode_flag gives Prefill only for 0.
  // Every other input falls to the other side, including out-of-range values.
  for (const auto& c : cases) {
    EXPECT_EQ(velkora::mode_from_caller(c.in), c.from_mode) << c.in;
    EXPECT_EQ(velkora::mode_from_decode_flag(c.in), c.from_flag) << c.in;
  }
  // This pins the enum values the table relies on. A caller's 1, PrefillShuffledA, is folded into
  // Prefill by mode_from_caller.
  static_assert(velkora::Prefill == 0 && velkora::PrefillShuffledA == 1 && velkora::Decode == 2);
}

// ---- generic queries ---------------------------------------------------------------------------

TEST(Queries, Values) {
  // The same version must come back through the dlopened library below.
  EXPECT_EQ(velkora_abi_version(), 58);
  EXPECT_EQ(velkora_sampling_max_k(), 1024);
  // The byte count is returned as is for zero, small and 2^40 sizes.
  for (int64_t n : {int64_t{0}, int64_t{4096}, int64_t{1} << 40, int64_t{12345}})
    EXPECT_EQ(velkora_shuffle_bytes(n), n);
  // STREQ compares the text, so the export need only give the same message as HIP, not the same
  // pointer.
  EXPECT_STREQ(velkora_error_string(hipSuccess), hipGetErrorString(hipSuccess));
  EXPECT_STREQ(velkora_error_string(hipErrorOutOfMemory), hipGetErrorString(hipErrorOutOfMemory));
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  EXPECT_EQ(velkora_synchronize(s), hipSuccess);
  // A null stream is accepted and reports success as well.
  EXPECT_EQ(velkora_synchronize(nullptr), hipSuccess);
  (void)hipStreamDestroy(s);
}

TEST(Queries, LeaveTheLastHipErrorToTheCaller) {
  // hipMalloc with a null out-pointer fails, leaving hipErrorInvalidValue pending as the last
  // error.
  ASSERT_EQ(hipMalloc(nullptr, 16), hipErrorInvalidValue);  // a pending error
  char buf[8];
  VelkoraDraftShape shape;
  int64_t pages[1];
  // Each query below runs with valid or truncating arguments and must neither clear nor replace
  // that pending error.
  velkora_abi_version();
  velkora_sampling_max_k();
  velkora_shuffle_bytes(64);
  velkora_select_geometry(0);
  velkora_active_geometry();
  velkora_geometry_name(0, buf, sizeof buf);
  velkora_kv_block_sizes(pages, 1);
  velkora_draft_count();
  velkora_draft_shape(0, &shape);
  velkora_draft_name(0, buf, sizeof buf);
  velkora_select_draft(shape);
  velkora_active_draft();
  VelkoraModelConfig config;
  velkora_model_config(&config);
  // hipGetLastError reads and resets the error. Still seeing the original one proves that none of
  // the exports consumed it.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// ---- the C interface ---------------------------------------------------------------------------

TEST(CInterface, HeaderCompilesAsCAndAgreesWithTheLibrary) { EXPECT_EQ(c_header_probe(), 0); }

TEST(CInterface, SharedLibraryExportsOnlyTheCFunctions) {
  // RTLD_NOW resolves every symbol at load, so an unresolved reference fails here. RTLD_LOCAL
  // keeps the library's symbols out of the global scope.
  void* lib = dlopen(VELKORA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"velkora_abi_version", "velkora_select_geometry", "velkora_active_geometry",
        "velkora_geometry_name", "velkora_model_config", "velkora_kv_block_sizes",
        "velkora_select_draft", "velkora_active_draft", "velkora_draft_count",
        "velkora_draft_shape", "velkora_draft_name", "velkora_sampling_max_k",
        "velkora_shuffle_bytes", "velkora_error_string", "velkora_synchronize"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internal functions stay inside.
  for (const char* name : {"_ZN7velkora15active_geometryEv", "_ZN7velkora14device_num_cusEv",
                           "_ZN7velkora19check_kquant_formatEi"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  // A call through the dlopened copy must report the same version as the copy linked into the
  // test.
  auto abi = reinterpret_cast<int32_t (*)()>(dlsym(lib, "velkora_abi_version"));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), 58);
  dlclose(lib);
}

}  // namespace
