// What the exports refuse before they enqueue anything: null pointers they would dereference,
// negative and oversized counts, misaligned vector buffers and strides, and size queries whose
// arithmetic would overflow. One table per class over the exports with such an argument, each row
// naming the export and the argument; the exact report (path, line, message) once per message
// form; and the boundary cases that must still pass. All through the public C API.
#include <velkora/velkora.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vkrt/runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

// Death tests and pass tests over the library's public C entry points. Each death row builds a
// call whose arguments are all valid except one, runs it in a gtest death-test child, and matches
// the fatal report's path and message while accepting any source line. A second group of cases
// pins the exact line once for each message form. Call structs hold the valid defaults at fake
// device addresses; the with template copies a struct, edits one field and runs one member, and
// Row tables feed these calls to expect_refusals. The pass tests record launches through vkrt
// options so grids and statuses can be read back. Geometry and draft selection are process state,
// so each child or test selects what it needs first.
extern "C" const char* error_string_of_int(int value);  // status_from_c.c

namespace {

using velkora::test::exact_regex;
using velkora::test::fatal_regex;

// Stand-ins for device buffers at kAt: a call refused before it launches never touches them.
using velkora::test::fake;
// Every default fake operand sits at this address, which is a multiple of 16, so default pointers
// pass the 16-byte checks. The only misaligned value the tests use is kAt + 2 from skewed(), which
// is why align_msg can hard-code 0x100002 as the printed address.
constexpr uintptr_t kAt = 0x100000;
// An output stand-in far from kAt: the inputs of the largest calls, from kAt, end below it.
constexpr uintptr_t kFar = uintptr_t{1} << 46;
// An address 2 bytes past a 16-byte boundary.
void* skewed() { return fake<char>(kAt) + 2; }

// 2^32 = 4294967296. A count of kTwo32 or kTwo32 + 1 becomes 0 or 1 if cut to 32 bits, so a
// refusal shows the full int64 value is checked. The message builders print the uncut value; for
// example, a range row with kTwo32 + 1 ends in (got 4294967297).
constexpr int64_t kTwo32 = int64_t{1} << 32;
// Rows a prefill of the output projection holds (geometry 0: K = 4096): its re-layout writes
// roundup(M, 256) x K / 2048 blocks, at most 2^31 - 1.
constexpr int64_t kOprojPrefillRows = 2147483647LL * 2048 / 4096 / 256 * 256;
// Values one vision bias-act launch holds: 2^31 - 1 blocks of 1024.
constexpr int64_t kBiasActValues = 2147483647LL * 1024;
// Rows a decode of the projection chain holds: 65535 row blocks of 32 rows in grid y.
constexpr int64_t kDecodeRows = 65535 * 32;
// Sequences (and checkpoints) of the linear-attention launches: a grid y (z) dimension.
constexpr int64_t kMaxSequences = 65535;

// One death case. expect_refusals and expect_draft_refusals run call in a child and match the
// report that report_regex builds from path and message. export_name and arg only label the
// SCOPED_TRACE, so a failing row names the export and the argument it broke.
struct Row {
  const char* export_name;
  const char* arg;
  // The call must end the child with the report. If it returns, EXPECT_DEATH records a failure for
  // that row, so a refusal that was expected but not made shows up as a test failure.
  std::function<void()> call;
  std::string path;     // the unit that reports
  std::string message;  // the whole message after "path:line: "
};

// The report of `row` at any line (the exact lines are pinned once per message form below).
std::string report_regex(const Row& row) {
  // Escapes the fixed prefix and unit path literally, so the backslashes in the path constants
  // match as written and are not taken as regex escapes.
  std::string re = exact_regex("[velkora] " + row.path + ":");
  // Dropping the end anchor lets the pattern continue past the colon into the line-number part
  // instead of ending at the path.
  re.pop_back();  // the trailing '$'
  // The line is matched by [0-9]+, so table rows need not track source lines; only the
  // EachMessageFormExactly style tests pin them. substr(1) drops the first character of the
  // escaped message so it can join the middle of the pattern. The appended newline, before the end
  // anchor, makes the whole message match, not just a prefix of it.
  return re + "[0-9]+: " + exact_regex(row.message + "\n").substr(1);
}

// Every row dies with its report; geometry 0 is selected in the child first.
void expect_refusals(const std::vector<Row>& rows) {
  // The loop uses EXPECT_ rather than ASSERT_, so a failing row is recorded and the loop goes on;
  // one broken refusal does not hide the rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.export_name) + " / " + row.arg);
    // Geometry 0 is selected inside the death statement, so every child starts from the same
    // geometry whatever the parent last selected. Calls that need another geometry select it
    // inside row.call, and that later selection replaces this one.
    EXPECT_DEATH(
        {
          velkora_select_geometry(0);
          row.call();
        },
        report_regex(row));
  }
}

// Report paths use backslash separators, the form the expected reports carry, and report_regex
// escapes them. Several exports report from the same unit, so one constant serves many rows.
const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kKvExports = "csrc\\capi\\kv_exports";
const std::string kRmsnorm = "csrc\\norm\\rmsnorm";
const std::string kQkNorm = "csrc\\norm\\qk_norm_rope";
const std::string kRope = "csrc\\rope\\rope_partial_mrope";
const std::string kCache = "csrc\\cache\\kv_cache_paged";
const std::string kSlots = "csrc\\cache\\resolve_slots";
const std::string kWindow = "csrc\\attention\\full\\window_view";
const std::string kPlan = "csrc\\attention\\full\\paged_flash_attn_gqa_decode";
const std::string kDecode = "csrc\\attention\\full\\paged_decode_attn";
const std::string kPrefillPlan = "csrc\\attention\\full\\prefill_plan";
const std::string kPrefill = "csrc\\attention\\full\\paged_flash_attn_gqa_prefill";
const std::string kOproj = "csrc\\attention\\full\\out_scale_oproj";
const std::string kOprojShuffle = "csrc\\attention\\full\\out_scale_oproj_shuffle";
const std::string kScaleShuffle = "csrc\\gemm_core\\proj_scale_shuffle";
const std::string kMoeShuffle = "csrc\\gemm\\moe_kquant_shuffle";
const std::string kKquantSizes = "csrc\\gemm\\kquant_sizes";
const std::string kReader = "csrc\\io\\file_read";
const std::string kMoeSplit = "csrc\\capi\\moe_split_exports";
const std::string kMoeLayer = "csrc\\moe\\fused_moe";
const std::string kRouter = "csrc\\moe\\router_topk_softmax";
const std::string kLaExports = "csrc\\capi\\linear_attn_exports";
const std::string kLaLayerExport = "csrc\\capi\\fused_linear_attn_exports";
const std::string kLaLayer = "csrc\\attention\\linear\\fused_linear_attn";
const std::string kLaWorkspace = "csrc\\attention\\linear\\linear_attn_workspace";
const std::string kLaRetain = "csrc\\attention\\linear\\linear_attn_retain";
const std::string kGdr = "csrc\\attention\\linear\\gated_delta_rule_recurrent";
const std::string kQkv = "csrc\\attention\\full\\qkv_proj";
const std::string kGemmExports = "csrc\\capi\\gemm_exports";
const std::string kEdgeExports = "csrc\\capi\\model_edge_exports";
const std::string kLmHead = "csrc\\embedding\\lm_head_gemm";
const std::string kMtp = "csrc\\mtp\\mtp_fc";
const std::string kMoeExports = "csrc\\capi\\moe_exports";
const std::string kSampling = "csrc\\capi\\sampling_exports";
const std::string kVision = "csrc\\capi\\vision_exports";
const std::string kMlp = "csrc\\mlp\\mlp_dense";
const std::string kMoeLayerExports = "csrc\\capi\\moe_layer_exports";
const std::string kMoeFp8Exports = "csrc\\capi\\moe_fp8_layer_exports";
const std::string kMoeShuffleExports = "csrc\\capi\\moe_shuffle_exports";
const std::string kDraftExports = "csrc\\capi\\draft_proj_exports";
const std::string kLinearInProj = "csrc\\attention\\linear\\linear_in_proj";
const std::string kLinearOutProj = "csrc\\attention\\linear\\linear_out_proj";
const std::string kHyper = "csrc\\hyper\\hyper_qwen4exp";
// The .. segment is part of the expected text: the low-bit shuffle's expert-count message is
// matched against this path exactly as written, with no normalisation.
const std::string kLowbitShuffle = "csrc\\gemm\\..\\gemm_core\\gemm_shuffle";
const std::string kDraftRows = "csrc\\dflash\\draft_proj";
const std::string kVisionRope = "csrc\\vision\\vision_rope";
const std::string kVisionAttn = "csrc\\vision\\vision_attn";
const std::string kLmHeadEntry = "csrc\\embedding\\lm_head_gemm";

// Builds the null-pointer message, op: arg is null. op is the report's operation name, which often
// lacks the export's velkora_ prefix; for example null_msg("rmsnorm", "x") gives rmsnorm: x is
// null.
std::string null_msg(const std::string& op, const std::string& arg) {
  return op + ": " + arg + " is null";
}
// Builds the message for checks whose only bound is zero from below; for example
// neg_msg("resolve_slots", "block_table_stride", -4) ends in (got -4). Arguments with both bounds
// use range_msg instead, even when the bad value is negative.
std::string neg_msg(const std::string& op, const std::string& arg, int64_t v) {
  return op + ": " + arg + " must not be negative (got " + std::to_string(v) + ")";
}
// Builds the both-bounds message. lo and hi are inclusive, so lo - 1 and hi + 1 are the nearest
// refused values. For example, range_msg("rmsnorm", "M", 1, 2147483647, -1) gives rmsnorm: M must
// lie in 1..2147483647 (got -1).
std::string range_msg(const std::string& op, const std::string& arg, int64_t lo, int64_t hi,
                      int64_t v) {
  return op + ": " + arg + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi) +
         " (got " + std::to_string(v) + ")";
}
std::string align_msg(const std::string& op, const std::string& arg) {
  // 32 bytes leave ample room for the 0x prefix, the hex digits of one address and the terminator.
  char buf[32];
  // The address is fixed at 0x100002, which is kAt + 2. So this message only matches rows whose
  // misaligned operand comes from skewed(). %lx prints lowercase hex without padding, which is the
  // form the report uses.
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(0x100002));
  return op + ": " + arg + " must be 16-byte aligned (got " + buf + ")";
}
// The stride is counted in 2-byte elements, so rows stay 16-byte aligned only when the stride is a
// multiple of 8. For example, 8192 passes, while 8196 x 2 = 16392 bytes leaves a remainder of 8
// and is refused.
std::string stride_msg(const std::string& op, const std::string& arg, int64_t v) {
  return op + ": " + arg + " must keep rows 16-byte aligned (got " + std::to_string(v) +
         " elements of 2 bytes)";
}
// The overflow message names the two operands of the multiply that would pass INT64_MAX. These can
// be values the query has already derived, such as a dimension divided by its block size, and not
// the raw arguments.
std::string mul_msg(const std::string& op, int64_t a, int64_t b) {
  return op + ": size overflows int64 (" + std::to_string(a) + " x " + std::to_string(b) + ")";
}
// The same message for a sum; for example add_msg("velkora_paged_window_blocks", INT64_MAX, 1)
// ends in (9223372036854775807 + 1).
std::string add_msg(const std::string& op, int64_t a, int64_t b) {
  return op + ": size overflows int64 (" + std::to_string(a) + " + " + std::to_string(b) + ")";
}

// ---- calls with every argument valid, one of them replaced --------------------------------------

// Geometry 0: 16 query and 2 key/value heads of 256, hidden 2048; page 16; one row or token.
struct Norm {
  // Each struct is a call with every argument valid. A row changes exactly one field, or a few
  // that must change together, before the call runs, so the report can only come from that change.
  const void* x = fake(kAt);
  void* residual = fake(kAt);
  const void* weight = fake(kAt);
  void* out = fake(kAt);
  // One row. A count of 0 returns success even with null buffers (EmptyCallsTakeNullBuffers), so a
  // non-zero count is what makes the pointer checks run.
  int64_t M = 1;
  // The status is discarded because a death row's call never returns; the pass tests call exports
  // directly when they need the status. The last argument is the stream, and nullptr selects the
  // default stream.
  void run() const { (void)velkora_rmsnorm(x, weight, out, M, 1e-6f, nullptr); }
  void run_residual() const {
    (void)velkora_rmsnorm_residual(x, residual, weight, out, M, 1e-6f, nullptr);
  }
};

struct QkNorm {
  const void* x = fake(kAt);
  const void* k = fake(kAt);
  // Row strides in 2-byte elements. 8192 and 512 are multiples of 8, so both keep rows 16-byte
  // aligned; the Misaligned rows use 8196 and 516, each 4 elements (8 bytes) off.
  int64_t stride = 8192, k_stride = 512;
  const void* q_weight = fake(kAt);
  const void* k_weight = fake(kAt);
  const float* cos = fake<float>(kAt);
  const float* sin = fake<float>(kAt);
  void* q_out = fake(kAt);
  void* k_out = fake(kAt);
  int64_t M = 1;
  // The three forms share the fields but not all of them: k and k_stride reach only the split
  // form, and cos and sin only the two rope forms. A null k given to run or run_rope therefore
  // could not cause a report.
  void run() const {
    (void)velkora_qk_norm(x, stride, q_weight, k_weight, q_out, k_out, M, 1e-6f, nullptr);
  }
  void run_rope() const {
    (void)velkora_qk_norm_rope(x, stride, q_weight, k_weight, cos, sin, q_out, k_out, M, 1e-6f,
                               nullptr);
  }
  void run_split() const {
    (void)velkora_qk_norm_rope_split_k(x, stride, k, k_stride, q_weight, k_weight, cos, sin, q_out,
                                       k_out, M, 1e-6f, nullptr);
  }
};

struct Rope {
  // positions reaches only the two table builders, and x only the apply and indexer forms. n is
  // the position count or row count, which each form checks against its own grid bound.
  const int64_t* positions = fake<int64_t>(kAt);
  const float* freq = fake<float>(kAt);
  float* cos = fake<float>(kAt);
  float* sin = fake<float>(kAt);
  void* x = fake(kAt);
  int64_t n = 1;
  void table() const { (void)velkora_rope_cos_sin(positions, freq, cos, sin, n, nullptr); }
  void mrope() const { (void)velkora_rope_cos_sin_mrope(positions, freq, cos, sin, n, nullptr); }
  void apply_q() const { (void)velkora_rope_apply_q(x, cos, sin, n, nullptr); }
  void apply_k() const { (void)velkora_rope_apply_k(x, cos, sin, n, nullptr); }
  // The indexer form's M bound is 2147483647 x 8 / 4 = 4294967294, a quarter of the table
  // builder's bound on n.
  void indexer() const { (void)velkora_qwen4exp_indexer_rope(x, cos, sin, n, 4, nullptr); }
};

struct CacheWrite {
  const void* k = fake(kAt);
  const void* v = fake(kAt);
  // Both row strides are 512 elements, a multiple of 8. The int8 row sets v_stride to -32, which
  // would keep rows aligned, to show the sign is checked on its own.
  int64_t k_stride = 512, v_stride = 512;
  void* k_cache = fake(kAt);
  void* v_cache = fake(kAt);
  uint16_t* k_scales = fake<uint16_t>(kAt);
  uint16_t* v_scales = fake<uint16_t>(kAt);
  const int32_t* slots = fake<int32_t>(kAt);
  // One token. tokens = 0 is the no-op that accepts null buffers; negative counts, and counts
  // above INT64_MAX / 64 = 144115188075855871, are refused.
  int64_t tokens = 1;
  void bf16() const {
    (void)velkora_reshape_and_cache(k, v, k_stride, v_stride, k_cache, v_cache, slots, tokens, 16,
                                    nullptr);
  }
  // The int8 form reuses the same fields, casting the cache pointers to int8_t and adding the two
  // scale arrays, so rows can null or skew either cache for either form.
  void int8() const {
    (void)velkora_reshape_and_cache_int8(k, v, k_stride, v_stride, static_cast<int8_t*>(k_cache),
                                         static_cast<int8_t*>(v_cache), k_scales, v_scales, slots,
                                         tokens, 16, nullptr);
  }
};

struct Slots {
  const int32_t* block_table = fake<int32_t>(kAt);
  int64_t stride = 4;
  const int32_t* rows = fake<int32_t>(kAt);
  const int32_t* positions = fake<int32_t>(kAt);
  int32_t* slot_mapping = fake<int32_t>(kAt);
  // One token with a page of 16, inside both bounds the OversizedCounts rows probe: page at most
  // 2147483647 and tokens at most 2147483647 x 256 = 549755813632.
  int64_t tokens = 1, page = 16;
  void run() const {
    (void)velkora_resolve_slots(block_table, stride, rows, positions, slot_mapping, tokens, page,
                                nullptr);
  }
};

struct Window {
  const int32_t* block_table = fake<int32_t>(kAt);
  int64_t stride = 4;
  const int32_t* seq_lens = fake<int32_t>(kAt);
  int32_t requests = 1;
  // a and b must each be non-negative here. The paged_window_blocks query takes a pair with the
  // same names, refuses a + b past INT64_MAX, and counts pages per extent, as in ceil(17 / 16) +
  // ceil(33 / 16) = 2 + 3.
  int64_t a = 16, b = 16;
  int32_t* view_table = fake<int32_t>(kAt);
  int64_t view_stride = 2;
  int32_t* view_lens = fake<int32_t>(kAt);
  int64_t page = 16;
  void run() const {
    (void)velkora_paged_window_view(block_table, stride, seq_lens, requests, a, b, view_table,
                                    view_stride, view_lens, page, nullptr);
  }
};

struct Plan {
  const int32_t* seq_lens = fake<int32_t>(kAt);
  int32_t* plan = fake<int32_t>(kAt);
  // 40 slots is inside the plan's 0..2147483647 range. The literals 1 and 0 after num_slots stay
  // fixed in every row.
  int64_t requests = 1, num_slots = 40;
  void run() const {
    (void)velkora_paged_attn_decode_plan(seq_lens, plan, requests, num_slots, 1, 0, nullptr);
  }
};

struct Decode {
  const void* q = fake(kAt);
  const int32_t* block_table = fake<int32_t>(kAt);
  const void* k_cache = fake(kAt);
  const void* v_cache = fake(kAt);
  const uint16_t* k_scales = fake<uint16_t>(kAt);
  const uint16_t* v_scales = fake<uint16_t>(kAt);
  void* out = fake(kAt);
  const int32_t* seq_lens = fake<int32_t>(kAt);
  const int32_t* plan = fake<int32_t>(kAt);
  // requests must lie in 1..2147483647 for a decode with work, while requests = 0 returns success
  // with every pointer null (EmptyCallsTakeNullBuffers). The block-table stride is only checked
  // for sign.
  int64_t requests = 1, stride = 4, num_slots = 40;
  float* workspace = fake<float>(kAt);
  // Zero stride and zero offset are valid. The int8 rows set each one to -1 to reach its
  // non-negative check.
  int64_t q_row_stride = 0, q_row_offset = 0;
  // 0.0625 equals 1 / sqrt(256), and the literals 1 and 16 after it stay fixed in every row.
  // q_row_stride and q_row_offset follow them in both forms, so one edit serves either form.
  void bf16() const {
    (void)velkora_paged_attn_decode(q, block_table, k_cache, v_cache, out, seq_lens, plan, requests,
                                    stride, num_slots, workspace, 0.0625f, 1, 16, q_row_stride,
                                    q_row_offset, nullptr);
  }
  void int8() const {
    (void)velkora_paged_attn_decode_int8(q, block_table, static_cast<const int8_t*>(k_cache),
                                         static_cast<const int8_t*>(v_cache), k_scales, v_scales,
                                         out, seq_lens, plan, requests, stride, num_slots,
                                         workspace, 0.0625f, 1, 16, q_row_stride, q_row_offset,
                                         nullptr);
  }
};

struct Prefill {
  const void* q = fake(kAt);
  const void* k_cache = fake(kAt);
  const void* v_cache = fake(kAt);
  const uint16_t* k_scales = fake<uint16_t>(kAt);
  const uint16_t* v_scales = fake<uint16_t>(kAt);
  void* out = fake(kAt);
  const int32_t* block_table = fake<int32_t>(kAt);
  const int32_t* kv_lens = fake<int32_t>(kAt);
  const int32_t* q_start = fake<int32_t>(kAt);
  int64_t requests = 1, stride = 4;
  int32_t q_blocks = 1;
  const int32_t* map = fake<int32_t>(kAt);
  // extra is optional: null with both extents 0 is valid. The extra_b row sets extra non-null in
  // the same edit, so the negative extent is the only bad argument.
  const void* extra = nullptr;
  int64_t extra_a = 0, extra_b = 0;
  // map is passed where the report names q_block_map. extra and its two extents are passed only in
  // the bf16 form, so the int8 form cannot reach them.
  void bf16() const {
    (void)velkora_paged_attn_prefill(q, k_cache, v_cache, out, block_table, kv_lens, q_start,
                                     requests, stride, q_blocks, 0.0625f, 16, nullptr, map, extra,
                                     extra_a, extra_b);
  }
  void int8() const {
    (void)velkora_paged_attn_prefill_int8(q, static_cast<const int8_t*>(k_cache),
                                          static_cast<const int8_t*>(v_cache), k_scales, v_scales,
                                          out, block_table, kv_lens, q_start, requests, stride,
                                          q_blocks, 0.0625f, 16, nullptr, map);
  }
};

struct Oproj {
  const void* x = fake(kAt);
  const void* gate = fake(kAt);
  // The gate row stride is in elements; 8192 is a multiple of 8. The M bounds differ by form:
  // kOprojPrefillRows for the bf16, k-quant and shuffled forms, and kDecodeRows for the fp8 form,
  // as the negative and oversized rows show.
  int64_t gate_stride = 8192;
  const void* w = fake(kAt);
  const void* w2 = fake(kAt);
  void* scratch = fake(kAt);
  void* out = fake(kAt);
  int64_t M = 1;
  void bf16() const {
    (void)velkora_attn_out_scale_oproj(x, gate, gate_stride, w, scratch, out, M, 0, nullptr);
  }
  void fp8() const {
    (void)velkora_attn_out_scale_oproj_fp8(x, gate, gate_stride, w, w2, scratch, out, M, 1,
                                           nullptr);
  }
  void kquant() const {
    (void)velkora_attn_out_scale_oproj_kquant(4, x, gate, gate_stride, w, w2, scratch, out, M, 0,
                                              nullptr);
  }
  void shuffled() const { (void)velkora_attn_oproj_shuffled_a(x, w, out, M, nullptr); }
  void shuffled_fp8() const { (void)velkora_attn_oproj_shuffled_a_fp8(x, w, w2, out, M, nullptr); }
  void shuffled_kquant() const {
    (void)velkora_attn_oproj_shuffled_a_kquant(4, x, w, w2, out, M, nullptr);
  }
};

struct Shuffle {
  const void* src = fake(kAt);
  const void* src2 = fake(kAt);
  void* dst = fake(kAt);
  void* dst2 = fake(kAt);
  // N and K are multiples of 128, which the scale re-layout requires. Rows set 200 or 129 to reach
  // the multiple checks, and 2^27 each to reach the block-count bound, since 2^20 x 2^20 = 2^40
  // scale blocks is above 2147483647 x 256.
  int64_t N = 256, K = 256;
  // Expert count for the MoE k-quant shuffles. 1..65535 is accepted, so 65536 and INT32_MAX are
  // refused.
  int32_t experts = 1;
  void w() const { (void)velkora_attn_out_scale_oproj_shuffle_w(src, dst, nullptr); }
  void w_fp8() const { (void)velkora_attn_out_scale_oproj_shuffle_w_fp8(
                           src, dst, nullptr); }
  void w_kquant() const {
    (void)velkora_attn_out_scale_oproj_shuffle_w_kquant(4, src, dst, dst2, nullptr);
  }
  void scales() const { (void)velkora_proj_scale_shuffle_fp8(src, dst, N, K, nullptr); }
  void gate_up() const {
    (void)velkora_moe_kquant_shuffle_gate_up(4, src, src2, dst, dst2, experts, nullptr);
  }
  void down() const { (void)velkora_moe_kquant_shuffle_down(4, src, dst, dst2, experts, nullptr); }
};

// The QKV projections: a decode of one row without norm (nothing to prepare), weights w0 (bf16,
// fp8 data, quant plane; the pair's qk|v or q|kv first half) and w1 .. w3 after it in argument
// order; k-quant planes in Q4_K, the pair's second half in Q8_0.
struct Qkv {
  const void* x = fake(kAt);
  void* residual = fake(kAt);
  // A null norm is the valid default. The Misaligned row for the q|kv residual sets a fake norm in
  // the same edit as the skewed residual, and its expected report names the residual.
  const void* norm = nullptr;
  const void* w0 = fake(kAt);
  const void* w1 = fake(kAt);
  const void* w2 = fake(kAt);
  const void* w3 = fake(kAt);
  void* scratch = fake(kAt);
  void* out = fake(kAt);
  // One row. Every QKV form checks M against kDecodeRows, so 2097121 is the first refused count
  // and -1 gets the range form with lower bound 1.
  int64_t M = 1;
  // The literal 2 after M and the three trailing nulls stay fixed in every QKV form; no row edits
  // them.
  void bf16() const {
    (void)velkora_qkv_proj(x, residual, norm, 1e-6f, w0, scratch, out, M, 2, nullptr, nullptr,
                           nullptr);
  }
  void fp8() const {
    (void)velkora_qkv_proj_fp8(x, residual, norm, 1e-6f, w0, w1, scratch, out, M, 2, nullptr,
                               nullptr, nullptr);
  }
  void kquant() const {
    (void)velkora_qkv_proj_kquant(4, x, residual, norm, 1e-6f, w0, w1, scratch, out, M, 2, nullptr,
                                  nullptr, nullptr);
  }
  void pair() const {
    (void)velkora_qkv_proj_pair_kquant(4, 8, x, residual, norm, 1e-6f, w0, w1, w2, w3, scratch,
                                       out, M, 2, nullptr, nullptr, nullptr);
  }
  void q_kv() const {
    (void)velkora_qkv_proj_q_kv_kquant(4, x, residual, norm, 1e-6f, w0, w1, w2, scratch, out, M, 2,
                                       nullptr, nullptr, nullptr);
  }
};

// The split MoE layers: k-quant routed roles in Q4_K (planes 0 and 1: quant, meta), low-bit ones
// in IQ2_XXS (planes 0-2), a Q8_0 shared expert (both metas given; a row drops them for the bf16
// form).
struct MoeSplit {
  const void* x = fake(kAt);
  const void* router_w = fake(kAt);
  const int64_t* tid2eid = fake<int64_t>(kAt);
  const int32_t* token_ids = fake<int32_t>(kAt);
  const void* gate_up0 = fake(kAt);
  const void* gate_up1 = fake(kAt);
  const void* gate_up2 = fake(kAt);
  const void* down0 = fake(kAt);
  const void* down1 = fake(kAt);
  const void* down2 = fake(kAt);
  const void* shared_gate_up = fake(kAt);
  const void* shared_gate_up_meta = fake(kAt);
  const void* shared_down = fake(kAt);
  const void* shared_down_meta = fake(kAt);
  void* out = fake(kAt);
  void* workspace = fake(kAt);
  // M = 0 returns success with every pointer null (EmptyCallsTakeNullBuffers), so M = 1 is what
  // makes the plane and operand checks run.
  int64_t M = 1;
  // Format ids passed ahead of the operands: 4 for the k-quant routed roles, 0 for the low-bit
  // ones, and 8 for both shared roles. Format 0 is the one whose planes run 0..2, which is why
  // gate_up2 and down2 exist and reach only the low-bit forms.
  static constexpr int32_t kKQuant = 4, kLowbit = 0, kShared = 8;
  void kquant() const {
    (void)velkora_fused_moe_kquant_split(kKQuant, kKQuant, kShared, kShared, x, router_w, gate_up0,
                                         gate_up1, down0, down1, shared_gate_up,
                                         shared_gate_up_meta, shared_down, shared_down_meta, out,
                                         workspace, M, nullptr);
  }
  void lowbit() const {
    (void)velkora_fused_moe_lowbit_split(kLowbit, kLowbit, kShared, kShared, x, router_w, gate_up0,
                                         gate_up1, gate_up2, down0, down1, down2, shared_gate_up,
                                         shared_gate_up_meta, shared_down, shared_down_meta, out,
                                         workspace, M, nullptr);
  }
  void lowbit_kquant_down() const {
    (void)velkora_fused_moe_lowbit_kquant_down_split(kLowbit, kKQuant, kShared, kShared, x,
                                                     router_w, gate_up0, gate_up1, gate_up2, down0,
                                                     down1, shared_gate_up, shared_gate_up_meta,
                                                     shared_down, shared_down_meta, out, workspace,
                                                     M, nullptr);
  }
  void token_id() const {
    (void)velkora_moe_experts_lowbit_split_tid2eid(kLowbit, kLowbit, kShared, kShared, x, router_w,
                                                   tid2eid, token_ids, gate_up0, gate_up1, gate_up2,
                                                   down0, down1, down2, shared_gate_up,
                                                   shared_gate_up_meta, shared_down,
                                                   shared_down_meta, out, workspace, M, nullptr);
  }
};

// The linear-attention layer with bf16 weights and no input norm: a decode of one row (nothing is
// launched before the weight check) or a prefill of one sequence, without checkpoints unless a row
// sets ckpt_max (its tables and buffers are given).
struct LinearAttn {
  const void* x = fake(kAt);
  const void* in_proj = fake(kAt);
  const void* conv_weight = fake(kAt);
  const float* head_decay = fake<float>(kAt);
  const float* head_bias = fake<float>(kAt);
  const void* norm_weight = fake(kAt);
  const void* out_proj = fake(kAt);
  const int32_t* t0 = fake<int32_t>(kAt);
  const int32_t* t1 = fake<int32_t>(kAt);
  const int32_t* t2 = fake<int32_t>(kAt);
  const int32_t* t3 = fake<int32_t>(kAt);
  void* conv_state = fake(kAt);
  float* ssm_state = fake<float>(kAt);
  const int32_t* ckpt_at = fake<int32_t>(kAt);
  const int32_t* ckpt_slots = fake<int32_t>(kAt);
  // 0 means no checkpoints, so the checkpoint tables and buffers are not required when null. The
  // two checkpoint null rows set ckpt_max to 2 in the same edit to make them required.
  int64_t ckpt_max = 0;
  void* conv_ckpt = fake(kAt);
  float* ssm_ckpt = fake<float>(kAt);
  void* workspace = fake(kAt);
  void* out = fake(kAt);
  int64_t B = 1, M = 1;
  // Most of the layer's optional operands are passed as null or 0 literals, and only the fields
  // above can be edited by rows. mode selects the path: the decode wrapper passes 2 and the
  // prefill wrapper passes 0.
  void call(int32_t mode) const {
    (void)velkora_fused_linear_attn(x, nullptr, nullptr, 1e-6f, in_proj, conv_weight, head_decay,
                                    head_bias, norm_weight, out_proj, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                    nullptr, 0, nullptr, nullptr, 0, 0, t0, t1, t2, t3, conv_state,
                                    ssm_state, ckpt_at, ckpt_slots, ckpt_max, conv_ckpt, ssm_ckpt,
                                    workspace, out, B, M, mode, nullptr, nullptr, nullptr, nullptr);
  }
  // A one-row decode. Its weight checks come before any launch, so the conv_weight and out_proj
  // rows use this path and get the layer's message about the chosen weight forms.
  void decode() const { call(2); }
  void prefill() const { call(0); }
};

// The roll-forward's advance and the two delta-rule state exports: one sequence of one row, b|a
// rows at stride 2 HV (geometry 0: HV = 32).
struct Advance {
  const void* pre_conv_rows = fake(kAt);
  const void* post_conv_rows = fake(kAt);
  const void* ba_rows = fake(kAt);
  const void* b = fake(kAt);
  // The b|a rows are at stride 64, twice the 32 heads of geometry 0. The row that sets -1 gets the
  // delta-rule unit's own message, which asks for at least 32.
  int64_t ba_stride = 64;
  const float* head_decay = fake<float>(kAt);
  const float* head_bias = fake<float>(kAt);
  const int32_t* read_slots = fake<int32_t>(kAt);
  const int32_t* write_slots = fake<int32_t>(kAt);
  void* conv_state = fake(kAt);
  float* ssm_state = fake<float>(kAt);
  void* out = fake(kAt);
  // One sequence of one step. B = 0 or T = 0 returns success with most pointers null
  // (EmptyCallsTakeNullBuffers), so both stay at 1 for the null rows.
  int64_t B = 1, T = 1;
  void run() const {
    (void)velkora_linear_attn_advance(pre_conv_rows, post_conv_rows, ba_rows, head_decay, head_bias,
                                      read_slots, write_slots, conv_state, ssm_state, B, T,
                                      nullptr);
  }
  void gdr_readonly() const {
    (void)velkora_gated_delta_rule_decode_readonly(post_conv_rows, b, ba_rows, ba_stride,
                                                   head_decay, head_bias, read_slots, ssm_state,
                                                   out, B, T, nullptr);
  }
  void gdr_advance() const {
    (void)velkora_gated_delta_rule_advance(post_conv_rows, b, ba_rows, ba_stride, head_decay,
                                           head_bias, read_slots, write_slots, ssm_state, B, T,
                                           nullptr);
  }
};

// The general GEMMs of one row and 128 columns over K = 256 (Q4_K weights), the second weight and
// output of the pair form, and the weight re-layouts; w1 is the k-quant meta plane.
struct Gemm {
  const void* a = fake(kAt);
  const void* w0 = fake(kAt);
  const void* w1 = fake(kAt);
  void* out = fake(kAt);
  void* out2 = fake(kAt);
  void* workspace = fake(kAt);
  // K = 256 is one Q4_K block. The k-quant GEMM refuses a K that is not a whole number of
  // 256-weight blocks; EachMessageFormExactly shows this for 32 and for 640, which is 2.5 blocks.
  int64_t M = 1, N = 128, N2 = 128, K = 256;
  // The literal 1 after K stays fixed in every GEMM form, and the workspace is always given.
  void bf16() const { (void)velkora_gemm_bf16_a(a, w0, out, M, N, K, 1, workspace, nullptr); }
  void pair() const {
    (void)velkora_gemm_bf16_a2(a, w0, w1, out, out2, M, N, N2, K, 1, workspace, nullptr);
  }
  void kquant() const {
    (void)velkora_gemm_kquant_a(4, a, w0, w1, out, M, N, K, 1, workspace, nullptr);
  }
  void shuffle() const { (void)velkora_gemm_bf16_shuffle_b(w0, out, N, K, nullptr); }
  void kquant_shuffle() const {
    (void)velkora_gemm_kquant_shuffle_b(4, w0, out, out2, N, K, nullptr);
  }
};

// The vision encoder's operations on one token of the 1152-wide hidden (16 heads of 72) or one row
// of N columns: w is the GEMM weight, the norm's scale, the cos table or the attention's k; w2 the
// bias, the norm's shift or the sin table; v the attention's v.
struct Vision {
  const void* x = fake(kAt);
  const void* w = fake(kAt);
  const void* w2 = fake(kAt);
  const void* v = fake(kAt);
  void* scratch = fake(kAt);
  void* out = fake(kAt);
  // The residual is optional: null is valid for the bias-act and GEMM forms. The Misaligned row
  // gives it the skewed address to reach its 16-byte check.
  const void* residual = nullptr;
  // One token of N = 128 columns. The hidden width 1152, which is 16 heads of 72, is passed as
  // literals, so rows change only rows and N.
  int64_t rows = 1, N = 128;
  void layernorm() const {
    (void)velkora_vision_layernorm(x, w, w2, out, rows, 1152, 1e-6f, nullptr);
  }
  void bias_act() const {
    (void)velkora_vision_bias_act(static_cast<const float*>(x), w, residual, out, rows, N, 0,
                                  nullptr);
  }
  void rope() const {
    (void)velkora_vision_rope_qk(out, static_cast<const float*>(w), static_cast<const float*>(w2),
                                 rows, 1152, 16, 72, nullptr);
  }
  void attn() const { (void)velkora_vision_attn(x, w, v, out, rows, 1152, 16, 72, nullptr); }
  void gemm() const {
    (void)velkora_vision_gemm_bias_act(x, w, scratch, out, w2, residual, rows, N, 1152, 0, nullptr);
  }
};

// The sampling exports over one row of 16 candidates (k = 4).
struct Sampling {
  const float* in = fake<float>(kAt);
  float* probs = fake<float>(kAt);
  int64_t* ids = fake<int64_t>(kAt);
  const float* extra = fake<float>(kAt);  // temperature, top-p or uniforms
  // One row of 16 candidates; the literal 4 is k. rows is checked against 0..2147483647 and V
  // against 0..4294967295.
  int64_t rows = 1, V = 16;
  void softmax() const { (void)velkora_sampling_softmax(in, probs, rows, V, extra, nullptr); }
  void topk_topp() const {
    (void)velkora_sampling_topk_topp(in, probs, ids, rows, V, 4, nullptr, extra, nullptr);
  }
  void multinomial() const {
    (void)velkora_sampling_multinomial(in, ids, extra, ids, rows, 4, nullptr);
  }
  void argmax() const { (void)velkora_sampling_argmax(in, ids, rows, V, nullptr); }
};

// The hyper-connection stream operators of geometry 3 on one token (their own checks first; they
// do not read the geometry).
struct Hc {
  const void* x = fake(kAt);
  const void* y = fake(kAt);
  const void* coeff = fake(kAt);
  const void* weight = fake(kAt);
  void* out = fake(kAt);
  void* norm_out = fake(kAt);
  // One token with a stream width of 2560, a low-rank width of 320 and a stride of 24. The literal
  // 4 passed by every form stays fixed.
  int64_t M = 1, E = 2560, lr = 320, stride = 24;
  void norm() const { (void)velkora_qwen4exp_hc_norm(x, weight, out, M, 4, E, 1e-6f, nullptr); }
  void act() const {
    (void)velkora_qwen4exp_hc_lowrank_act(x, out, M, lr, stride, 1, 4, nullptr);
  }
  void fold() const {
    (void)velkora_qwen4exp_hc_fold(x, coeff, out, M, 4, E, stride, 1, nullptr);
  }
  void combine() const {
    (void)velkora_qwen4exp_hc_combine(x, y, coeff, out, M, 4, E, stride, 0, nullptr);
  }
  void combine_norm() const {
    (void)velkora_qwen4exp_hc_combine_norm(x, y, coeff, out, weight, norm_out, M, 4, E, stride, 1,
                                           1e-6f, nullptr);
  }
};

// Builds a death-row call from a struct type, an edit and a member function. The closure copies
// both, and each invocation starts from a fresh default S, so edits from one row cannot leak into
// another.
template <class S, class F>
std::function<void()> with(F&& edit, void (S::*run)() const) {
  return [edit, run] {
    // A new S per run gives the all-valid defaults again.
    S s;
    // The edit changes one field, or a few that only make sense together, joined with the comma
    // operator in the rows.
    edit(s);
    (s.*run)();
  };
}

// ---- null pointers ------------------------------------------------------------------------------

TEST(BoundaryDeathTest, NullPointers) {
  // Rows for calls with no struct: out-pointers of setup and size queries, the prefill plan
  // helpers and the file reader. The plan and reader units report op names without the velkora_
  // prefix.
  std::vector<Row> rows = {
      {"velkora_model_config", "out", [] { velkora_model_config(nullptr); }, kCapi,
       null_msg("velkora_model_config", "out")},
      {"velkora_draft_shape", "out", [] { velkora_draft_shape(0, nullptr); }, kCapi,
       null_msg("velkora_draft_shape", "out")},
      {"velkora_kv_pool_bytes", "k_bytes",
       [] { velkora_kv_pool_bytes(1, 16, 0, nullptr, fake<int64_t>(kAt)); }, kKvExports,
       null_msg("velkora_kv_pool_bytes", "k_bytes")},
      {"velkora_kv_pool_bytes", "v_bytes",
       [] { int64_t k; velkora_kv_pool_bytes(1, 16, 1, &k, nullptr); }, kKvExports,
       null_msg("velkora_kv_pool_bytes", "v_bytes")},
      {"velkora_kv_scale_bytes", "k_scale_bytes",
       [] { velkora_kv_scale_bytes(1, 16, nullptr, fake<int64_t>(kAt)); }, kKvExports,
       null_msg("velkora_kv_scale_bytes", "k_scale_bytes")},
      {"velkora_kv_scale_bytes", "v_scale_bytes",
       [] { int64_t k; velkora_kv_scale_bytes(1, 16, &k, nullptr); }, kKvExports,
       null_msg("velkora_kv_scale_bytes", "v_scale_bytes")},
      {"velkora_prefill_q_blocks", "seq_lens", [] { velkora_prefill_q_blocks(nullptr, 1); },
       kPrefillPlan, null_msg("prefill_q_blocks", "seq_lens")},
      {"velkora_prefill_q_block_map", "seq_lens",
       [] { velkora_prefill_q_block_map(nullptr, 1, fake<int32_t>(kAt)); }, kPrefillPlan,
       null_msg("prefill_q_block_map", "seq_lens")},
      {"velkora_prefill_q_block_map", "q_block_map",
       [] { const int32_t len = 5; velkora_prefill_q_block_map(&len, 1, nullptr); }, kPrefillPlan,
       null_msg("prefill_q_block_map", "q_block_map")},
      {"velkora_file_reader_read", "reader",
       [] { velkora_file_reader_read(nullptr, "model.bin", 0, 1, fake(kAt), nullptr); }, kReader,
       null_msg("file_reader_read", "reader")},
      {"velkora_file_reader_read", "path",
       [] { velkora_file_reader_read(fake<FileReader>(kAt), nullptr, 0, 1, fake(kAt), nullptr); },
       kReader, null_msg("file_reader_read", "path")},
      {"velkora_file_reader_read", "dst",
       [] { velkora_file_reader_read(fake<FileReader>(kAt), "model.bin", 0, 1, nullptr, nullptr); },
       kReader, null_msg("file_reader_read", "dst")},
  };
  // Structured calls: one row per pointer argument.
  auto add = [&rows](const char* name, const char* arg, std::function<void()> call,
                     const std::string& path, const std::string& op) {
    // The expected message is always the null form with the row's argument name. So arg must be
    // the name the report prints, which is not always the struct's field name.
    rows.push_back({name, arg, std::move(call), path, null_msg(op, arg)});
  };
// field is the member set to null and arg is the name in the report. They differ for renamed
// parameters, for example QkNorm::x reported as q by the split form and CacheWrite::slots reported
// as slot_mapping.
#define NULL_ROW(S, run, name, path, op, field, arg) \
  add(name, arg, with<S>([](S& s) { s.field = nullptr; }, &S::run), path, op)
  NULL_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", x, "x");
  NULL_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", weight, "weight");
  NULL_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", out, "out");
  NULL_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "rmsnorm_residual", x, "x");
  NULL_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "rmsnorm_residual", residual,
           "residual");
  NULL_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "rmsnorm_residual", weight,
           "weight");
  NULL_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "rmsnorm_residual", out,
           "out");
  NULL_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", x, "x");
  NULL_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", q_weight, "q_weight");
  NULL_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", k_weight, "k_weight");
  NULL_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", q_out, "q_out");
  NULL_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", k_out, "k_out");
  NULL_ROW(QkNorm, run_rope, "velkora_qk_norm_rope", kQkNorm, "qk_norm_rope", x, "x");
  NULL_ROW(QkNorm, run_rope, "velkora_qk_norm_rope", kQkNorm, "qk_norm_rope", cos, "cos");
  NULL_ROW(QkNorm, run_rope, "velkora_qk_norm_rope", kQkNorm, "qk_norm_rope", sin, "sin");
  // The split form names its first operand q, while the struct calls it x.
  NULL_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "qk_norm_rope_split_k", x,
           "q");
  NULL_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "qk_norm_rope_split_k", k,
           "k");
  NULL_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "rope_cos_sin", positions, "positions");
  NULL_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "rope_cos_sin", freq, "freq");
  NULL_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "rope_cos_sin", cos, "cos");
  NULL_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "rope_cos_sin", sin, "sin");
  NULL_ROW(Rope, mrope, "velkora_rope_cos_sin_mrope", kRope, "rope_cos_sin_mrope", positions,
           "positions");
  NULL_ROW(Rope, apply_q, "velkora_rope_apply_q", kRope, "rope_apply_q", x, "x");
  NULL_ROW(Rope, apply_q, "velkora_rope_apply_q", kRope, "rope_apply_q", cos, "cos");
  NULL_ROW(Rope, apply_k, "velkora_rope_apply_k", kRope, "rope_apply_k", sin, "sin");
  NULL_ROW(Rope, indexer, "velkora_qwen4exp_indexer_rope", kRope, "qwen4exp_indexer_rope", x, "x");
  NULL_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", k, "k");
  NULL_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", v, "v");
  NULL_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", k_cache,
           "k_cache");
  // The slots field is passed as the slot-mapping argument and reported under that name.
  NULL_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", slots,
           "slot_mapping");
  NULL_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "reshape_and_cache_int8",
           v_cache, "v_cache");
  NULL_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "reshape_and_cache_int8",
           k_scales, "k_scales");
  NULL_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "reshape_and_cache_int8",
           v_scales, "v_scales");
  NULL_ROW(Slots, run, "velkora_resolve_slots", kSlots, "resolve_slots", block_table,
           "block_table");
  NULL_ROW(Slots, run, "velkora_resolve_slots", kSlots, "resolve_slots", rows, "rows");
  NULL_ROW(Slots, run, "velkora_resolve_slots", kSlots, "resolve_slots", positions, "positions");
  NULL_ROW(Slots, run, "velkora_resolve_slots", kSlots, "resolve_slots", slot_mapping,
           "slot_mapping");
  NULL_ROW(Window, run, "velkora_paged_window_view", kWindow, "paged_window_view", block_table,
           "block_table");
  NULL_ROW(Window, run, "velkora_paged_window_view", kWindow, "paged_window_view", seq_lens,
           "seq_lens");
  NULL_ROW(Window, run, "velkora_paged_window_view", kWindow, "paged_window_view", view_table,
           "view_table");
  NULL_ROW(Window, run, "velkora_paged_window_view", kWindow, "paged_window_view", view_lens,
           "view_lens");
  NULL_ROW(Plan, run, "velkora_paged_attn_decode_plan", kPlan, "paged_attn_decode_plan", seq_lens,
           "seq_lens");
  NULL_ROW(Plan, run, "velkora_paged_attn_decode_plan", kPlan, "paged_attn_decode_plan", plan,
           "plan");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", q, "q");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", block_table,
           "block_table");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", k_cache,
           "k_cache");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", v_cache,
           "v_cache");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", out, "out");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", seq_lens,
           "seq_lens");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", plan, "plan");
  NULL_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", workspace,
           "workspace");
  NULL_ROW(Decode, int8, "velkora_paged_attn_decode_int8", kDecode, "paged_attn_decode_int8",
           k_scales, "k_scales");
  NULL_ROW(Decode, int8, "velkora_paged_attn_decode_int8", kDecode, "paged_attn_decode_int8",
           v_scales, "v_scales");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", q, "q");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", k_cache,
           "k_cache");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", v_cache,
           "v_cache");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", out,
           "out");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill",
           block_table, "block_table");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", kv_lens,
           "kv_lens");
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", q_start,
           "q_start");
  // The prefill reports map under the name q_block_map.
  NULL_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", map,
           "q_block_map");
  NULL_ROW(Prefill, int8, "velkora_paged_attn_prefill_int8", kPrefill, "paged_attn_prefill_int8",
           k_scales, "k_scales");
  NULL_ROW(Prefill, int8, "velkora_paged_attn_prefill_int8", kPrefill, "paged_attn_prefill_int8",
           v_scales, "v_scales");
  NULL_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj", x, "x");
  NULL_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj", gate,
           "gate");
  NULL_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj", w, "w");
  NULL_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj", out,
           "out");
  // The fp8 form names w as w_data and w2 as w_scales. The k-quant rows below call the same two
  // fields w_quant and w_meta.
  NULL_ROW(Oproj, fp8, "velkora_attn_out_scale_oproj_fp8", kOproj, "attn_out_scale_oproj_fp8", w,
           "w_data");
  NULL_ROW(Oproj, fp8, "velkora_attn_out_scale_oproj_fp8", kOproj, "attn_out_scale_oproj_fp8", w2,
           "w_scales");
  NULL_ROW(Oproj, kquant, "velkora_attn_out_scale_oproj_kquant", kOproj,
           "attn_out_scale_oproj_kquant", w, "w_quant");
  NULL_ROW(Oproj, kquant, "velkora_attn_out_scale_oproj_kquant", kOproj,
           "attn_out_scale_oproj_kquant", w2, "w_meta");
  // The shuffled forms call their input a, so the struct's x field is reported as a.
  NULL_ROW(Oproj, shuffled, "velkora_attn_oproj_shuffled_a", kOproj, "attn_oproj_shuffled_a", x,
           "a");
  NULL_ROW(Oproj, shuffled, "velkora_attn_oproj_shuffled_a", kOproj, "attn_oproj_shuffled_a", out,
           "out");
  NULL_ROW(Oproj, shuffled_fp8, "velkora_attn_oproj_shuffled_a_fp8", kOproj,
           "attn_oproj_shuffled_a_fp8", w2, "w_scales");
  NULL_ROW(Oproj, shuffled_kquant, "velkora_attn_oproj_shuffled_a_kquant", kOproj,
           "attn_oproj_shuffled_a_kquant", w, "w_quant");
  NULL_ROW(Shuffle, w, "velkora_attn_out_scale_oproj_shuffle_w", kOprojShuffle,
           "attn_out_scale_oproj_shuffle_w", src, "src");
  NULL_ROW(Shuffle, w_fp8, "velkora_attn_out_scale_oproj_shuffle_w_fp8", kOprojShuffle,
           "attn_out_scale_oproj_shuffle_w_fp8", dst, "dst");
  NULL_ROW(Shuffle, w_kquant, "velkora_attn_out_scale_oproj_shuffle_w_kquant", kOprojShuffle,
           "attn_out_scale_oproj_shuffle_w_kquant", dst2, "meta");
  // In the scale re-layout, src holds the scales and is reported under that name.
  NULL_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle,
           "proj_scale_shuffle_fp8", src, "scales");
  NULL_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle,
           "proj_scale_shuffle_fp8", dst, "dst");
  // For the gate-up shuffle, src2 is the up half. dst is reported as quant and dst2 as meta, the
  // two output planes.
  NULL_ROW(Shuffle, gate_up, "velkora_moe_kquant_shuffle_gate_up", kMoeShuffle,
           "moe_kquant_shuffle_gate_up", src2, "up");
  NULL_ROW(Shuffle, gate_up, "velkora_moe_kquant_shuffle_gate_up", kMoeShuffle,
           "moe_kquant_shuffle_gate_up", dst, "quant");
  NULL_ROW(Shuffle, down, "velkora_moe_kquant_shuffle_down", kMoeShuffle,
           "moe_kquant_shuffle_down", src, "down");
  NULL_ROW(Shuffle, down, "velkora_moe_kquant_shuffle_down", kMoeShuffle,
           "moe_kquant_shuffle_down", dst2, "meta");
  NULL_ROW(Qkv, bf16, "velkora_qkv_proj", kQkv, "qkv_proj", x, "x");
  NULL_ROW(Qkv, bf16, "velkora_qkv_proj", kQkv, "qkv_proj", w0, "w");
  NULL_ROW(Qkv, fp8, "velkora_qkv_proj_fp8", kQkv, "qkv_proj_fp8", w1, "w_scales");
  NULL_ROW(Qkv, kquant, "velkora_qkv_proj_kquant", kQkv, "qkv_proj_kquant", w0, "w_quant");
  NULL_ROW(Qkv, kquant, "velkora_qkv_proj_kquant", kQkv, "qkv_proj_kquant", out, "out");
  NULL_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "qkv_proj_pair_kquant", w0,
           "wqk_quant");
  NULL_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "qkv_proj_pair_kquant", w1,
           "wqk_meta");
  NULL_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "qkv_proj_pair_kquant", w2,
           "wv_quant");
  NULL_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "qkv_proj_pair_kquant", w3,
           "wv_meta");
  NULL_ROW(Qkv, q_kv, "velkora_qkv_proj_q_kv_kquant", kQkv, "qkv_proj_q_kv_kquant", w1,
           "wq_meta");
  NULL_ROW(Qkv, q_kv, "velkora_qkv_proj_q_kv_kquant", kQkv, "qkv_proj_q_kv_kquant", w2, "wkv");
  NULL_ROW(Qkv, q_kv, "velkora_qkv_proj_q_kv_kquant", kQkv, "qkv_proj_q_kv_kquant", x, "x");
  // The sampling, GEMM, vision and split-MoE exports report under their full velkora_ names, so op
  // repeats the export name.
  NULL_ROW(Sampling, softmax, "velkora_sampling_softmax", kSampling, "velkora_sampling_softmax",
           probs, "probs");
  // extra stands for whichever auxiliary array a sampling form takes: temperature for softmax and
  // uniforms for multinomial.
  NULL_ROW(Sampling, softmax, "velkora_sampling_softmax", kSampling, "velkora_sampling_softmax",
           extra, "temperature");
  NULL_ROW(Sampling, topk_topp, "velkora_sampling_topk_topp", kSampling,
           "velkora_sampling_topk_topp", ids, "ids");
  NULL_ROW(Sampling, multinomial, "velkora_sampling_multinomial", kSampling,
           "velkora_sampling_multinomial", extra, "uniforms");
  NULL_ROW(Sampling, argmax, "velkora_sampling_argmax", kSampling, "velkora_sampling_argmax", in,
           "logits");
  NULL_ROW(Gemm, bf16, "velkora_gemm_bf16_a", kGemmExports, "velkora_gemm_bf16_a", a, "a");
  NULL_ROW(Gemm, bf16, "velkora_gemm_bf16_a", kGemmExports, "velkora_gemm_bf16_a", workspace,
           "workspace");
  // w1 is the pair form's second weight, reported as b2; out2 is its second output.
  NULL_ROW(Gemm, pair, "velkora_gemm_bf16_a2", kGemmExports, "velkora_gemm_bf16_a2", w1, "b2");
  NULL_ROW(Gemm, pair, "velkora_gemm_bf16_a2", kGemmExports, "velkora_gemm_bf16_a2", out2, "out2");
  NULL_ROW(Gemm, kquant, "velkora_gemm_kquant_a", kGemmExports, "velkora_gemm_kquant_a", w1,
           "w_meta");
  NULL_ROW(Gemm, shuffle, "velkora_gemm_bf16_shuffle_b", kGemmExports,
           "velkora_gemm_bf16_shuffle_b", w0, "src");
  NULL_ROW(Gemm, kquant_shuffle, "velkora_gemm_kquant_shuffle_b", kGemmExports,
           "velkora_gemm_kquant_shuffle_b", out, "quant");
  NULL_ROW(Vision, layernorm, "velkora_vision_layernorm", kVision, "velkora_vision_layernorm", w2,
           "shift");
  NULL_ROW(Vision, bias_act, "velkora_vision_bias_act", kVision, "velkora_vision_bias_act", out,
           "out");
  // In the vision rotary call, w2 is the sin table.
  NULL_ROW(Vision, rope, "velkora_vision_rope_qk", kVision, "velkora_vision_rope_qk", w2,
           "sin_table");
  NULL_ROW(Vision, attn, "velkora_vision_attn", kVision, "velkora_vision_attn", v, "v");
  NULL_ROW(Vision, gemm, "velkora_vision_gemm_bias_act", kVision, "velkora_vision_gemm_bias_act", w,
           "w");
  // The split MoE layers: routed planes, then the layer operands; p2 is refused for IQ2_XXS.
#define MOE_NULL(run, name, field, arg) NULL_ROW(MoeSplit, run, name, kMoeSplit, name, field, arg)
  // The split-MoE exports report under the export name itself, so the macro passes name both as
  // the export and as the op.
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", gate_up0, "gate_up_quant");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", gate_up1, "gate_up_meta");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", down0, "down_quant");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", down1, "down_meta");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", x, "x");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", shared_gate_up, "shared_gate_up");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", shared_down, "shared_down");
  MOE_NULL(kquant, "velkora_fused_moe_kquant_split", out, "out");
  MOE_NULL(lowbit, "velkora_fused_moe_lowbit_split", gate_up2, "gate_up_p2");
  MOE_NULL(lowbit, "velkora_fused_moe_lowbit_split", down0, "down_p0");
  MOE_NULL(lowbit, "velkora_fused_moe_lowbit_split", down1, "down_p1");
  MOE_NULL(lowbit, "velkora_fused_moe_lowbit_split", down2, "down_p2");
  MOE_NULL(lowbit, "velkora_fused_moe_lowbit_split", out, "out");
  MOE_NULL(lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", gate_up0,
           "gate_up_p0");
  MOE_NULL(lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", gate_up1,
           "gate_up_p1");
  MOE_NULL(lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", down1, "down_meta");
  MOE_NULL(lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", shared_down,
           "shared_down");
  MOE_NULL(token_id, "velkora_moe_experts_lowbit_split_tid2eid", tid2eid, "tid2eid");
  MOE_NULL(token_id, "velkora_moe_experts_lowbit_split_tid2eid", token_ids, "token_ids");
  MOE_NULL(token_id, "velkora_moe_experts_lowbit_split_tid2eid", gate_up2, "gate_up_p2");
  MOE_NULL(token_id, "velkora_moe_experts_lowbit_split_tid2eid", x, "x");
#undef MOE_NULL
  // The linear-attention layer's operands (its report names the tables and the delta-rule pool
  // by the layer's names) and the weights its forms read.
#define LA_NULL(run, field, arg)                                                               \
  NULL_ROW(LinearAttn, run, "velkora_fused_linear_attn", kLaLayer, "fused_linear_attn", field, \
           arg)
  // The layer's report names differ from the struct's: t0..t3 are table0..table3 and ssm_state is
  // delta_state. Each row's path is chosen so that field is required on it.
  LA_NULL(decode, x, "x");
  LA_NULL(decode, out, "out");
  LA_NULL(prefill, t0, "table0");
  LA_NULL(prefill, t1, "table1");
  LA_NULL(decode, t2, "table2");
  LA_NULL(decode, t3, "table3");
  LA_NULL(decode, conv_state, "conv_state");
  // The delta-rule state pool is reported as delta_state by the layer.
  LA_NULL(prefill, ssm_state, "delta_state");
#undef LA_NULL
  // With checkpoints, a prefill's tables and buffers are checked before anything is enqueued.
  add("velkora_fused_linear_attn", "ckpt_slots",
      with<LinearAttn>([](LinearAttn& s) { s.ckpt_max = 2, s.ckpt_slots = nullptr; },
                       &LinearAttn::prefill),
      kLaLayerExport, "velkora_fused_linear_attn");
  // The two checkpoint rows turn checkpoints on (ckpt_max = 2) in the same edit as the null,
  // because with ckpt_max 0 neither pointer is required. Both are reported by the export unit, not
  // the layer.
  add("velkora_fused_linear_attn", "ssm_ckpt",
      with<LinearAttn>([](LinearAttn& s) { s.ckpt_max = 2, s.ssm_ckpt = nullptr; },
                       &LinearAttn::prefill),
      kLaLayerExport, "velkora_fused_linear_attn");
  // The advance and the delta-rule state exports.
  NULL_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           head_decay, "head_decay");
  NULL_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           read_slots, "read_slots");
  NULL_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           write_slots, "write_slots");
  NULL_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           ssm_state, "ssm_state");
  NULL_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports,
           "velkora_gated_delta_rule_decode_readonly", post_conv_rows, "qkv");
  NULL_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports,
           "velkora_gated_delta_rule_decode_readonly", b, "b");
  NULL_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports,
           "velkora_gated_delta_rule_decode_readonly", head_bias, "head_bias");
  NULL_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports,
           "velkora_gated_delta_rule_decode_readonly", out, "out");
  NULL_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kLaExports,
           "velkora_gated_delta_rule_advance", ba_rows, "a");
  NULL_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kLaExports,
           "velkora_gated_delta_rule_advance", write_slots, "write_slots");
  NULL_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kLaExports,
           "velkora_gated_delta_rule_advance", ssm_state, "state");
#undef NULL_ROW
  // Reports of their own: the layers' workspace and router weights, the layer's weight record,
  // the advance's retained blocks.
  const auto edit_row = [&rows](const char* name, const char* arg, std::function<void()> call,
                                const std::string& path, const std::string& message) {
    // Unlike add, this takes the whole expected message, for refusals whose text is not the
    // is-null form.
    rows.push_back({name, arg, std::move(call), path, message});
  };
  // A null MoE workspace is reported by the fused-MoE unit as missing the buffer that
  // moe_workspace_bytes(M) sizes, not in the null form.
  edit_row("velkora_fused_moe_kquant_split", "workspace",
           with<MoeSplit>([](MoeSplit& s) { s.workspace = nullptr; }, &MoeSplit::kquant),
           kMoeLayer, "fused_moe_kquant_split needs moe_workspace_bytes(M)");
  // router_w is checked by the router unit, which reports it as required. The token-id form
  // reports under moe_router_tid2eid instead.
  edit_row("velkora_fused_moe_lowbit_split", "router_w",
           with<MoeSplit>([](MoeSplit& s) { s.router_w = nullptr; }, &MoeSplit::lowbit), kRouter,
           "moe_router: router_w is required");
  edit_row("velkora_moe_experts_lowbit_split_tid2eid", "workspace",
           with<MoeSplit>([](MoeSplit& s) { s.workspace = nullptr; }, &MoeSplit::token_id),
           kMoeLayer, "velkora_moe_experts_lowbit_split_tid2eid needs moe_workspace_bytes(M)");
  edit_row("velkora_moe_experts_lowbit_split_tid2eid", "router_w",
           with<MoeSplit>([](MoeSplit& s) { s.router_w = nullptr; }, &MoeSplit::token_id),
           kRouter, "moe_router_tid2eid: router_w is required");
  // A null workspace on the prefill path is reported with the size query that gives its bytes,
  // including its path argument.
  edit_row("velkora_fused_linear_attn", "workspace",
           with<LinearAttn>([](LinearAttn& s) { s.workspace = nullptr; }, &LinearAttn::prefill),
           kLaLayer, "fused_linear_attn needs fused_linear_attn_workspace_bytes(M, path)");
  // The weight requirement depends on which weight forms the call chose, so the message says
  // required by the chosen weight forms and adds (got null).
  edit_row("velkora_fused_linear_attn", "conv_weight",
           with<LinearAttn>([](LinearAttn& s) { s.conv_weight = nullptr; }, &LinearAttn::decode),
           kLaLayer,
           "fused_linear_attn: conv_weight is required by the chosen weight forms (got null)");
  edit_row("velkora_fused_linear_attn", "out_proj",
           with<LinearAttn>([](LinearAttn& s) { s.out_proj = nullptr; }, &LinearAttn::decode),
           kLaLayer,
           "fused_linear_attn: out_proj is required by the chosen weight forms (got null)");
  // The advance's missing post-conv rows are reported by the layer unit, with a message about the
  // rows the roll-forward decode retained.
  edit_row("velkora_linear_attn_advance", "post_conv_rows",
           with<Advance>([](Advance& s) { s.post_conv_rows = nullptr; }, &Advance::run), kLaLayer,
           "linear_attn_advance needs the rows the roll-forward decode retained");
  // Layers and model edges whose calls take a row of fake operands (the dense MLP on geometry 1).
  const auto f = [](uintptr_t at = kAt) { return fake(at); };
  // Rows whose calls are lambdas over fake operands. path binds by reference to the
  // namespace-scope constants, which live for the whole program, so the reference stays valid
  // while rows are built and run.
  const struct {
    const char* name;
    const char* arg;
    std::function<void()> call;
    const std::string& path;
    const char* op;
  } calls[] = {
      {"velkora_fused_mlp", "w_down",
       [=] {
         // The dense MLP exports need geometry 1. Selecting it inside the call replaces the
         // geometry-0 selection expect_refusals makes first in the child.
         velkora_select_geometry(1);
         (void)velkora_fused_mlp(f(), f(), nullptr, f(), f(), 1, 1, nullptr);
       },
       kMlp, "fused_mlp"},
      {"velkora_fused_mlp_fp8", "down_scales",
       [=] {
         velkora_select_geometry(1);
         (void)velkora_fused_mlp_fp8(f(), f(), f(), f(), nullptr, f(), f(), 1, 1, nullptr);
       },
       kMlp, "fused_mlp_fp8"},
      {"velkora_fused_mlp_kquant", "down_meta",
       [=] {
         velkora_select_geometry(1);
         (void)velkora_fused_mlp_kquant(4, 4, f(), f(), f(), f(), nullptr, f(), f(), 1, 1,
                                        nullptr);
       },
       kMlp, "fused_mlp_kquant"},
      {"velkora_fused_mlp_kquant_split", "up_meta",
       [=] {
         velkora_select_geometry(1);
         (void)velkora_fused_mlp_kquant_split(4, 4, 4, f(), f(), f(), f(), nullptr, f(), f(), f(),
                                              f(), 1, 1, nullptr);
       },
       kMlp, "fused_mlp_kquant_split"},
      {"velkora_mlp_down_shuffle_w", "dst",
       [=] {
         velkora_select_geometry(1);
         (void)velkora_mlp_down_shuffle_w(f(), nullptr, nullptr);
       },
       kMlp, "mlp_down_shuffle_w"},
      {"velkora_fused_moe", "x",
       [=] { (void)velkora_fused_moe(nullptr, f(), f(), f(), f(), f(), 1, nullptr); },
       kMoeLayerExports, "velkora_fused_moe"},
      {"velkora_fused_moe", "w_down",
       [=] { (void)velkora_fused_moe(f(), f(), f(), nullptr, f(), f(), 1, nullptr); },
       kMoeLayerExports, "velkora_fused_moe"},
      {"velkora_fused_moe_fp8", "down_scales",
       [=] {
         (void)velkora_fused_moe_fp8(f(), f(), f(), f(), f(), nullptr, f(), f(), 1, nullptr);
       },
       kMoeFp8Exports, "velkora_fused_moe_fp8"},
      {"velkora_moe_router_tid2eid", "tid2eid",
       [=] {
         (void)velkora_moe_router_tid2eid(f(), f(), nullptr, fake<int32_t>(kAt), fake<float>(kAt),
                                          fake<int32_t>(kAt), f(), 1, nullptr);
       },
       kMoeExports, "velkora_moe_router_tid2eid"},
      {"velkora_moe_shuffle_gate_up", "dst",
       [=] { (void)velkora_moe_shuffle_gate_up(f(), f(), nullptr, 2, nullptr); },
       kMoeShuffleExports, "velkora_moe_shuffle_gate_up"},
      {"velkora_moe_shuffle_down", "down",
       [=] { (void)velkora_moe_shuffle_down(nullptr, f(), 2, nullptr); }, kMoeShuffleExports,
       "velkora_moe_shuffle_down"},
      {"velkora_moe_lowbit_shuffle_gate_up", "p1",
       [=] {
         (void)velkora_moe_lowbit_shuffle_gate_up(0, f(), f(), f(), nullptr, f(), 2, nullptr);
       },
       kMoeShuffleExports, "velkora_moe_lowbit_shuffle_gate_up"},
      {"velkora_lm_head", "w",
       [=] { (void)velkora_lm_head(f(), nullptr, fake<float>(kAt), 1, nullptr, nullptr); },
       kEdgeExports, "velkora_lm_head"},
      {"velkora_lm_head_kquant", "w_meta",
       [=] {
         (void)velkora_lm_head_kquant(4, f(), f(), nullptr, fake<float>(kAt), 1, nullptr,
                                      nullptr);
       },
       kEdgeExports, "velkora_lm_head_kquant"},
      {"velkora_lm_head_gemm_decode", "x",
       [=] { (void)velkora_lm_head_gemm_decode(nullptr, f(), fake<float>(kAt), 1, nullptr); },
       kEdgeExports, "velkora_lm_head_gemm_decode"},
      {"velkora_lm_head_shuffle_weight", "w_dst",
       [=] { (void)velkora_lm_head_shuffle_weight(f(), nullptr, nullptr); }, kEdgeExports,
       "velkora_lm_head_shuffle_weight"},
      {"velkora_mtp_fc_shuffle_w", "w_src",
       [=] { (void)velkora_mtp_fc_shuffle_w(nullptr, f(), nullptr); }, kEdgeExports,
       "velkora_mtp_fc_shuffle_w"},
      {"velkora_gather_embedding", "ids",
       [=] { (void)velkora_gather_embedding(nullptr, f(), f(), 1, nullptr); }, kEdgeExports,
       "velkora_gather_embedding"},
      {"velkora_mtp_fc", "w", [=] { (void)velkora_mtp_fc(f(), nullptr, f(), f(), 1, 1, nullptr); },
       kEdgeExports, "velkora_mtp_fc"},
      {"velkora_mtp_pre_fc", "in2",
       [=] { (void)velkora_mtp_pre_fc(f(), f(), nullptr, f(), f(), 1, 1e-6f, nullptr); },
       kEdgeExports, "velkora_mtp_pre_fc"},
      {"velkora_draft_proj", "w",
       [=] { (void)velkora_draft_proj(0, f(), nullptr, f(), f(), 1, 1, nullptr); },
       kDraftExports, "velkora_draft_proj"},
      {"velkora_linear_in_proj_shuffle_w", "dst",
       [=] { (void)velkora_linear_in_proj_shuffle_w(f(), nullptr, nullptr); }, kLinearInProj,
       "linear_in_proj_shuffle_w"},
      {"velkora_qkv_proj_shuffle_w", "dst",
       [=] { (void)velkora_qkv_proj_shuffle_w(f(), nullptr, nullptr); }, kQkv,
       "qkv_proj_shuffle_w"},
      {"velkora_linear_out_proj_shuffle_w", "src",
       [=] { (void)velkora_linear_out_proj_shuffle_w(nullptr, f(), nullptr); }, kLinearOutProj,
       "linear_out_proj_shuffle_w"},
  };
  // Each entry becomes a null-form row under its op and arg. The call is copied into the Row, so
  // the array's own copies are not needed afterwards.
  for (const auto& c : calls) edit_row(c.name, c.arg, c.call, c.path, null_msg(c.op, c.arg));
  // With these arguments a null out is refused. With 0 in the third argument the same export
  // returns null instead (EmptyCallsTakeNullBuffers).
  edit_row("velkora_linear_state_slots", "out",
           [] { velkora_linear_state_slots(0, -1, 1, 4, nullptr); }, kLaExports,
           null_msg("velkora_linear_state_slots", "out"));
  // hyper-connection stream operators
  for (const auto& [name, arg, call] :
       std::vector<std::tuple<const char*, const char*, std::function<void()>>>{
           {"velkora_qwen4exp_hc_norm", "x", with<Hc>([](Hc& h) { h.x = nullptr; }, &Hc::norm)},
           {"velkora_qwen4exp_hc_lowrank_act", "in",
            with<Hc>([](Hc& h) { h.x = nullptr; }, &Hc::act)},
           {"velkora_qwen4exp_hc_fold", "coeff",
            with<Hc>([](Hc& h) { h.coeff = nullptr; }, &Hc::fold)},
           {"velkora_qwen4exp_hc_combine", "y", with<Hc>([](Hc& h) { h.y = nullptr; }, &Hc::combine)},
           {"velkora_qwen4exp_hc_combine_norm", "norm_out",
            with<Hc>([](Hc& h) { h.norm_out = nullptr; }, &Hc::combine_norm)}})
    rows.push_back({name, arg, call, kHyper,
                    null_msg(std::string(name).substr(std::string("velkora_").size()), arg)});
  // The weight re-layouts, the MoE expert shuffles and the remaining forms, one pointer each (the
  // geometry the export needs selected in the row).
  const struct {
    const char* name;
    const char* arg;
    // The geometry the export needs: 1 for the dense MLP re-layouts, 2 for the fp8 scale shuffles,
    // 3 for the fp8 expert shuffles and the indexer re-layout, 0 otherwise.
    int32_t geometry;
    std::function<void()> call;
    const std::string& path;
    const char* op;
  } more[] = {
      {"velkora_moe_shuffle_gate_up_fused", "dst", 0,
       [=] { (void)velkora_moe_shuffle_gate_up_fused(f(), nullptr, 1, nullptr); },
       kMoeShuffleExports, "velkora_moe_shuffle_gate_up_fused"},
      {"velkora_moe_shuffle_gate_up_fp8", "up", 3,
       [=] { (void)velkora_moe_shuffle_gate_up_fp8(f(), nullptr, f(), 1, nullptr); },
       kMoeShuffleExports, "velkora_moe_shuffle_gate_up_fp8"},
      {"velkora_moe_shuffle_down_fp8", "down", 3,
       [=] { (void)velkora_moe_shuffle_down_fp8(nullptr, f(), 1, nullptr); }, kMoeShuffleExports,
       "velkora_moe_shuffle_down_fp8"},
      {"velkora_moe_scale_shuffle_gate_up_fp8", "gate_scales", 2,
       [=] { (void)velkora_moe_scale_shuffle_gate_up_fp8(nullptr, f(), f(), 1, nullptr); },
       kMoeShuffleExports, "velkora_moe_scale_shuffle_gate_up_fp8"},
      {"velkora_moe_scale_shuffle_down_fp8", "dst", 2,
       [=] { (void)velkora_moe_scale_shuffle_down_fp8(f(), nullptr, 1, nullptr); },
       kMoeShuffleExports, "velkora_moe_scale_shuffle_down_fp8"},
      {"velkora_moe_shuffle_router", "dst", 0,
       [=] { (void)velkora_moe_shuffle_router(f(), nullptr, nullptr, nullptr); },
       kMoeShuffleExports, "velkora_moe_shuffle_router"},
      {"velkora_moe_lowbit_shuffle_down", "p0", 0,
       [=] { (void)velkora_moe_lowbit_shuffle_down(0, f(), nullptr, f(), f(), 1, nullptr); },
       kMoeShuffleExports, "velkora_moe_lowbit_shuffle_down"},
      {"velkora_moe_lowbit_shuffle_gate_up_fused", "gate_up", 0,
       [=] {
         (void)velkora_moe_lowbit_shuffle_gate_up_fused(0, nullptr, f(), f(), f(), 1, nullptr);
       },
       kMoeShuffleExports, "velkora_moe_lowbit_shuffle_gate_up_fused"},
      {"velkora_lm_head_kquant_shuffle_weight", "quant", 0,
       [=] { (void)velkora_lm_head_kquant_shuffle_weight(4, f(), nullptr, f(), nullptr); },
       kEdgeExports, "velkora_lm_head_kquant_shuffle_weight"},
      {"velkora_linear_in_proj_ba_shuffle_w", "src", 0,
       [=] { (void)velkora_linear_in_proj_ba_shuffle_w(nullptr, f(), nullptr); }, kLinearInProj,
       "linear_in_proj_ba_shuffle_w"},
      {"velkora_linear_in_proj_qz_shuffle_w_fp8", "dst", 0,
       [=] { (void)velkora_linear_in_proj_qz_shuffle_w_fp8(f(), nullptr, nullptr); },
       kLinearInProj, "linear_in_proj_qz_shuffle_w_fp8"},
      {"velkora_linear_in_proj_qz_shuffle_w_kquant", "meta", 0,
       [=] { (void)velkora_linear_in_proj_qz_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); },
       kLinearInProj, "linear_in_proj_qz_shuffle_w_kquant"},
      {"velkora_linear_in_proj_qkv_shuffle_w_kquant", "src", 0,
       [=] { (void)velkora_linear_in_proj_qkv_shuffle_w_kquant(4, nullptr, f(), f(), nullptr); },
       kLinearInProj, "linear_in_proj_qkv_shuffle_w_kquant"},
      {"velkora_linear_in_proj_z_shuffle_w_kquant", "quant", 0,
       [=] { (void)velkora_linear_in_proj_z_shuffle_w_kquant(4, f(), nullptr, f(), nullptr); },
       kLinearInProj, "linear_in_proj_z_shuffle_w_kquant"},
      {"velkora_linear_out_proj_shuffle_w_fp8", "src", 0,
       [=] { (void)velkora_linear_out_proj_shuffle_w_fp8(nullptr, f(), nullptr); },
       kLinearOutProj, "linear_out_proj_shuffle_w_fp8"},
      {"velkora_linear_out_proj_shuffle_w_kquant", "meta", 0,
       [=] { (void)velkora_linear_out_proj_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); },
       kLinearOutProj, "linear_out_proj_shuffle_w_kquant"},
      {"velkora_qkv_proj_index_shuffle_w", "src", 3,
       [=] { (void)velkora_qkv_proj_index_shuffle_w(nullptr, f(), nullptr); }, kQkv,
       "qkv_proj_index_shuffle_w"},
      {"velkora_qkv_proj_shuffle_w_fp8", "dst", 0,
       [=] { (void)velkora_qkv_proj_shuffle_w_fp8(f(), nullptr, nullptr); }, kQkv,
       "qkv_proj_shuffle_w_fp8"},
      {"velkora_qkv_proj_kv_shuffle_w", "src", 0,
       [=] { (void)velkora_qkv_proj_kv_shuffle_w(nullptr, f(), nullptr); }, kQkv,
       "qkv_proj_kv_shuffle_w"},
      {"velkora_qkv_proj_shuffle_w_kquant", "meta", 0,
       [=] { (void)velkora_qkv_proj_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); }, kQkv,
       "qkv_proj_shuffle_w_kquant"},
      {"velkora_qkv_proj_qk_shuffle_w_kquant", "src", 0,
       [=] { (void)velkora_qkv_proj_qk_shuffle_w_kquant(4, nullptr, f(), f(), nullptr); }, kQkv,
       "qkv_proj_qk_shuffle_w_kquant"},
      {"velkora_qkv_proj_v_shuffle_w_kquant", "quant", 0,
       [=] { (void)velkora_qkv_proj_v_shuffle_w_kquant(4, f(), nullptr, f(), nullptr); }, kQkv,
       "qkv_proj_v_shuffle_w_kquant"},
      {"velkora_qkv_proj_q_shuffle_w_kquant", "meta", 0,
       [=] { (void)velkora_qkv_proj_q_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); }, kQkv,
       "qkv_proj_q_shuffle_w_kquant"},
      {"velkora_mlp_gate_up_shuffle_w", "src", 1,
       [=] { (void)velkora_mlp_gate_up_shuffle_w(nullptr, f(), nullptr); }, kMlp,
       "mlp_gate_up_shuffle_w"},
      {"velkora_mlp_gate_up_shuffle_w_fp8", "dst", 1,
       [=] { (void)velkora_mlp_gate_up_shuffle_w_fp8(f(), nullptr, nullptr); }, kMlp,
       "mlp_gate_up_shuffle_w_fp8"},
      {"velkora_mlp_gate_up_shuffle_w_kquant", "meta", 1,
       [=] { (void)velkora_mlp_gate_up_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); }, kMlp,
       "mlp_gate_up_shuffle_w_kquant"},
      // The gate and up halves are one operation: its report names both.
      {"velkora_mlp_gate_shuffle_w_kquant", "src", 1,
       [=] { (void)velkora_mlp_gate_shuffle_w_kquant(4, nullptr, f(), f(), nullptr); }, kMlp,
       "mlp_{gate,up}_shuffle_w_kquant"},
      {"velkora_mlp_up_shuffle_w_kquant", "quant", 1,
       [=] { (void)velkora_mlp_up_shuffle_w_kquant(4, f(), nullptr, f(), nullptr); }, kMlp,
       "mlp_{gate,up}_shuffle_w_kquant"},
      {"velkora_mlp_down_shuffle_w_fp8", "src", 1,
       [=] { (void)velkora_mlp_down_shuffle_w_fp8(nullptr, f(), nullptr); }, kMlp,
       "mlp_down_shuffle_w_fp8"},
      {"velkora_mlp_down_shuffle_w_kquant", "meta", 1,
       [=] { (void)velkora_mlp_down_shuffle_w_kquant(4, f(), f(), nullptr, nullptr); }, kMlp,
       "mlp_down_shuffle_w_kquant"},
      {"velkora_fused_mlp_kquant_bf16_down", "w_down", 1,
       [=] {
         (void)velkora_fused_mlp_kquant_bf16_down(4, f(), f(), f(), nullptr, f(), f(), 1, 1,
                                                  nullptr);
       },
       kMlp, "fused_mlp_kquant_bf16_down"},
      {"velkora_fused_mlp_kquant_split_bf16_down", "up_meta", 1,
       [=] {
         (void)velkora_fused_mlp_kquant_split_bf16_down(4, 8, f(), f(), f(), f(), nullptr, f(),
                                                        f(), f(), 1, 1, nullptr);
       },
       kMlp, "fused_mlp_kquant_split_bf16_down"},
      {"velkora_draft_proj_shuffle_w", "src", 0,
       [=] { (void)velkora_draft_proj_shuffle_w(0, nullptr, f(), nullptr); }, kDraftExports,
       "velkora_draft_proj_shuffle_w"},
      {"velkora_draft_proj_shuffle_w_kquant", "meta", 0,
       [=] { (void)velkora_draft_proj_shuffle_w_kquant(0, 4, f(), f(), nullptr, nullptr); },
       kDraftExports, "velkora_draft_proj_shuffle_w_kquant"},
      {"velkora_draft_proj_kquant", "w_meta", 0,
       [=] { (void)velkora_draft_proj_kquant(0, 4, f(), f(), nullptr, f(), f(), 1, 1, nullptr); },
       kDraftExports, "velkora_draft_proj_kquant"},
      {"velkora_vision_supported_head_dims", "out", 0,
       [] { velkora_vision_supported_head_dims(nullptr, 1); }, kVision,
       "velkora_vision_supported_head_dims"},
      {"velkora_vision_supported_ln_hidden", "out", 0,
       [] { velkora_vision_supported_ln_hidden(nullptr, 3); }, kVision,
       "velkora_vision_supported_ln_hidden"},
  };
  // Wraps each call so its geometry is selected in the child after the default geometry 0. The
  // lambda copies the whole entry, including its call.
  for (const auto& c : more)
    edit_row(c.name, c.arg, [c] { velkora_select_geometry(c.geometry); c.call(); }, c.path,
             null_msg(c.op, c.arg));
  // All null rows run here, each in its own child, in the order they were added.
  expect_refusals(rows);
}

// ---- negative counts, strides and offsets -------------------------------------------------------

TEST(BoundaryDeathTest, NegativeCounts) {
  std::vector<Row> rows;
  // The same row builder as the null table's, but it takes the whole message, because negative
  // values meet several forms: range, non-negative and operator-specific text.
  auto add = [&rows](const char* name, const char* arg, std::function<void()> call,
                     const std::string& path, std::string message) {
    rows.push_back({name, arg, std::move(call), path, std::move(message)});
  };
// The edit is a statement pasted into a lambda over S& s. Commas inside parentheses let one row
// set two fields, as the extra_b row does.
#define EDIT_ROW(S, run, name, path, arg, edit, message) \
  add(name, arg, with<S>([](S& s) { edit; }, &S::run), path, message)
  // rmsnorm's M has both bounds, so a negative M gets the range form with lower bound 1, not the
  // non-negative form.
  EDIT_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "M", s.M = -1,
           range_msg("rmsnorm", "M", 1, 2147483647, -1));
  EDIT_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "M", s.M = -1,
           range_msg("rmsnorm_residual", "M", 1, 2147483647, -1));
  // The bound is 2147483647 x 8 / 18: 17179869176 / 18 = 954437176 rows.
  EDIT_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "M", s.M = -1,
           range_msg("qk_norm", "M", 1, 2147483647LL * 8 / 18, -1));
  // Strides are only bounded below, so -8 gets the non-negative form even though -8 is a multiple
  // of 8.
  EDIT_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "row_stride", s.stride = -8,
           neg_msg("qk_norm", "row_stride", -8));
  EDIT_ROW(QkNorm, run_rope, "velkora_qk_norm_rope", kQkNorm, "M", s.M = -1,
           range_msg("qk_norm_rope", "M", 1, 2147483647LL * 8 / 18, -1));
  EDIT_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "q_stride",
           s.stride = -8, neg_msg("qk_norm_rope_split_k", "q_stride", -8));
  EDIT_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "k_stride",
           s.k_stride = -8, neg_msg("qk_norm_rope_split_k", "k_stride", -8));
  // Table positions up to 2147483647 x 8 = 17179869176, the same bound for the plain and
  // multi-axis builders.
  EDIT_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "n", s.n = -1,
           range_msg("rope_cos_sin", "n", 1, 2147483647LL * 8, -1));
  EDIT_ROW(Rope, mrope, "velkora_rope_cos_sin_mrope", kRope, "n", s.n = -1,
           range_msg("rope_cos_sin_mrope", "n", 1, 2147483647LL * 8, -1));
  // The rotary application bounds divide 17179869176: by 16 gives 1073741823 for q, by 2 gives
  // 8589934588 for k, and by 4 gives 4294967294 for the indexer form. All three rows edit n, which
  // the report names M.
  EDIT_ROW(Rope, apply_q, "velkora_rope_apply_q", kRope, "M", s.n = -1,
           range_msg("rope_apply_q", "M", 1, 2147483647LL * 8 / 16, -1));
  EDIT_ROW(Rope, apply_k, "velkora_rope_apply_k", kRope, "M", s.n = -1,
           range_msg("rope_apply_k", "M", 1, 2147483647LL * 8 / 2, -1));
  EDIT_ROW(Rope, indexer, "velkora_qwen4exp_indexer_rope", kRope, "M", s.n = -1,
           range_msg("qwen4exp_indexer_rope", "M", 1, 2147483647LL * 8 / 4, -1));
  EDIT_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "k_row_stride",
           s.k_stride = -8, neg_msg("reshape_and_cache", "k_row_stride", -8));
  EDIT_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "v_row_stride",
           s.v_stride = -32, neg_msg("reshape_and_cache_int8", "v_row_stride", -32));
  EDIT_ROW(Slots, run, "velkora_resolve_slots", kSlots, "block_table_stride", s.stride = -4,
           neg_msg("resolve_slots", "block_table_stride", -4));
  // The window view's requests is int32. Negative requests, a, b and view_stride each get the
  // non-negative form.
  EDIT_ROW(Window, run, "velkora_paged_window_view", kWindow, "requests", s.requests = -1,
           neg_msg("paged_window_view", "requests", -1));
  EDIT_ROW(Window, run, "velkora_paged_window_view", kWindow, "a", s.a = -1,
           neg_msg("paged_window_view", "a", -1));
  EDIT_ROW(Window, run, "velkora_paged_window_view", kWindow, "b", s.b = -1,
           neg_msg("paged_window_view", "b", -1));
  EDIT_ROW(Window, run, "velkora_paged_window_view", kWindow, "view_stride", s.view_stride = -2,
           neg_msg("paged_window_view", "view_stride", -2));
  EDIT_ROW(Plan, run, "velkora_paged_attn_decode_plan", kPlan, "requests", s.requests = -1,
           neg_msg("paged_attn_decode_plan", "requests", -1));
  // The decode's requests has lower bound 1, unlike the plan's 0, so -1 here gets the range form.
  EDIT_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "requests", s.requests = -1,
           range_msg("paged_attn_decode", "requests", 1, 2147483647, -1));
  EDIT_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "block_table_stride",
           s.stride = -4, neg_msg("paged_attn_decode", "block_table_stride", -4));
  EDIT_ROW(Decode, int8, "velkora_paged_attn_decode_int8", kDecode, "q_row_stride",
           s.q_row_stride = -1, neg_msg("paged_attn_decode_int8", "q_row_stride", -1));
  EDIT_ROW(Decode, int8, "velkora_paged_attn_decode_int8", kDecode, "q_row_offset",
           s.q_row_offset = -1, neg_msg("paged_attn_decode_int8", "q_row_offset", -1));
  // q_blocks has the range 1..2147483647, while the same prefill's requests is only checked for
  // sign.
  EDIT_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "q_blocks", s.q_blocks = -1,
           range_msg("paged_attn_prefill", "q_blocks", 1, 2147483647, -1));
  EDIT_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "requests", s.requests = -1,
           neg_msg("paged_attn_prefill", "requests", -1));
  // extra must be non-null before its extents are checked, so both edits share the row through the
  // comma operator.
  EDIT_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "extra_b",
           (s.extra = fake(kAt), s.extra_b = -512), neg_msg("paged_attn_prefill", "extra_b", -512));
  EDIT_ROW(Prefill, int8, "velkora_paged_attn_prefill_int8", kPrefill, "block_table_stride",
           s.stride = -4, neg_msg("paged_attn_prefill_int8", "block_table_stride", -4));
  // Bound kOprojPrefillRows = 1073741568.
  EDIT_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "M", s.M = -1,
           range_msg("attn_out_scale_oproj", "M", 1, kOprojPrefillRows, -1));
  EDIT_ROW(Oproj, fp8, "velkora_attn_out_scale_oproj_fp8", kOproj, "gate_stride",
           s.gate_stride = -8, neg_msg("attn_out_scale_oproj_fp8", "gate_stride", -8));
  EDIT_ROW(Oproj, kquant, "velkora_attn_out_scale_oproj_kquant", kOproj, "M", s.M = -1,
           range_msg("attn_out_scale_oproj_kquant", "M", 1, kOprojPrefillRows, -1));
  EDIT_ROW(Oproj, shuffled_fp8, "velkora_attn_oproj_shuffled_a_fp8", kOproj, "M", s.M = -1,
           range_msg("attn_oproj_shuffled_a_fp8", "M", 1, kOprojPrefillRows, -1));
  // The scale re-layout's N and K lie in 0..2147483647 x 128 = 274877906816. Zero is valid;
  // negatives are not.
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "N", s.N = -128,
           range_msg("proj_scale_shuffle_fp8", "N", 0, 2147483647LL * 128, -128));
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "K", s.K = -128,
           range_msg("proj_scale_shuffle_fp8", "K", 0, 2147483647LL * 128, -128));
  // The general GEMMs accept M = 0 (lower bound 0); only values below 0 or above 2147483647 are
  // refused.
  EDIT_ROW(Gemm, bf16, "velkora_gemm_bf16_a", kGemmExports, "M", s.M = -1,
           range_msg("velkora_gemm_bf16_a", "M", 0, 2147483647, -1));
  EDIT_ROW(Gemm, pair, "velkora_gemm_bf16_a2", kGemmExports, "N2", s.N2 = -128,
           range_msg("velkora_gemm_bf16_a2", "N2", 0, 2147483647, -128));
  EDIT_ROW(Gemm, shuffle, "velkora_gemm_bf16_shuffle_b", kGemmExports, "K", s.K = -256,
           range_msg("velkora_gemm_bf16_shuffle_b", "K", 0, 2147483647, -256));
  EDIT_ROW(Vision, layernorm, "velkora_vision_layernorm", kVision, "rows", s.rows = -1,
           range_msg("velkora_vision_layernorm", "rows", 0, 2147483647, -1));
  // The vision bias-act's N is reported as cols, bounded by kBiasActValues = 2199023254528.
  EDIT_ROW(Vision, bias_act, "velkora_vision_bias_act", kVision, "cols", s.N = -1,
           range_msg("velkora_vision_bias_act", "cols", 0, kBiasActValues, -1));
  EDIT_ROW(Vision, gemm, "velkora_vision_gemm_bias_act", kVision, "N", s.N = -128,
           range_msg("velkora_vision_gemm_bias_act", "N", 0, 2147483647, -128));
  EDIT_ROW(Sampling, argmax, "velkora_sampling_argmax", kSampling, "rows", s.rows = -1,
           range_msg("velkora_sampling_argmax", "rows", 0, 2147483647, -1));
  // V may reach 4294967295, which is 2^32 - 1.
  EDIT_ROW(Sampling, topk_topp, "velkora_sampling_topk_topp", kSampling, "V", s.V = -16,
           range_msg("velkora_sampling_topk_topp", "V", 0, 4294967295LL, -16));
  // Decode bound kDecodeRows = 2097120 for the fp8, pair and q|kv forms alike.
  EDIT_ROW(Qkv, fp8, "velkora_qkv_proj_fp8", kQkv, "M", s.M = -1,
           range_msg("qkv_proj_fp8", "M", 1, kDecodeRows, -1));
  EDIT_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "M", s.M = -1,
           range_msg("qkv_proj_pair_kquant", "M", 1, kDecodeRows, -1));
  EDIT_ROW(Qkv, q_kv, "velkora_qkv_proj_q_kv_kquant", kQkv, "M", s.M = -1,
           range_msg("qkv_proj_q_kv_kquant", "M", 1, kDecodeRows, -1));
  // The four split-MoE exports have lower bound 0, since M = 0 is a valid empty call.
  EDIT_ROW(MoeSplit, kquant, "velkora_fused_moe_kquant_split", kMoeSplit, "M", s.M = -1,
           range_msg("velkora_fused_moe_kquant_split", "M", 0, 2147483647, -1));
  EDIT_ROW(MoeSplit, lowbit, "velkora_fused_moe_lowbit_split", kMoeSplit, "M", s.M = -1,
           range_msg("velkora_fused_moe_lowbit_split", "M", 0, 2147483647, -1));
  EDIT_ROW(MoeSplit, lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", kMoeSplit,
           "M", s.M = -1,
           range_msg("velkora_fused_moe_lowbit_kquant_down_split", "M", 0, 2147483647, -1));
  EDIT_ROW(MoeSplit, token_id, "velkora_moe_experts_lowbit_split_tid2eid", kMoeSplit, "M",
           s.M = -1, range_msg("velkora_moe_experts_lowbit_split_tid2eid", "M", 0, 2147483647, -1));
  // A prefill's B was once passed on to the conv's grid after the input projection had been
  // enqueued; a decode's is the layer's own check.
  EDIT_ROW(LinearAttn, prefill, "velkora_fused_linear_attn", kLaLayerExport, "B", s.B = -1,
           range_msg("velkora_fused_linear_attn", "B", 0, kMaxSequences, -1));
  // A decode checks that M divides into B sequences before checking B's range, so B = -1 gives the
  // divisibility message with both values and no op prefix.
  EDIT_ROW(LinearAttn, decode, "velkora_fused_linear_attn", kLaLayer, "B", s.B = -1,
           "decode needs M a multiple of B (M=1, B=-1)");
  // A negative checkpoint count was refused only after the conv had written the pool.
  EDIT_ROW(LinearAttn, prefill, "velkora_fused_linear_attn", kLaLayerExport, "ckpt_max",
           s.ckpt_max = -1,
           range_msg("velkora_fused_linear_attn", "ckpt_max", 0, kMaxSequences, -1));
  // A negative prefill M reaches the workspace planner first, which reports it in the non-negative
  // form under the planner's op name.
  EDIT_ROW(LinearAttn, prefill, "velkora_fused_linear_attn", kLaWorkspace, "M", s.M = -1,
           neg_msg("linear_attn_workspace_plan", "M", -1));
  // B of the advance and the two delta-rule exports lies in 0..65535. T is only bounded below,
  // which the message shows as 0..INT64_MAX.
  EDIT_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "B", s.B = -1,
           range_msg("velkora_linear_attn_advance", "B", 0, kMaxSequences, -1));
  EDIT_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "T", s.T = -1,
           range_msg("velkora_linear_attn_advance", "T", 0, INT64_MAX, -1));
  EDIT_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports, "T",
           s.T = -1, range_msg("velkora_gated_delta_rule_decode_readonly", "T", 0, INT64_MAX, -1));
  EDIT_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kLaExports, "B", s.B = -1,
           range_msg("velkora_gated_delta_rule_advance", "B", 0, kMaxSequences, -1));
  // The delta-rule unit's own stride check: -1 is below the 32 per-head logits it asks for, and
  // its message carries no op prefix.
  EDIT_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kGdr, "ba_stride",
           s.ba_stride = -1, "ba_stride must span the per-head logits (got -1, need >= 32)");
#undef EDIT_ROW
  // Size queries that take a count. Each refuses -1 in the non-negative form under its own op name
  // and unit.
  const struct {
    const char* name;
    const char* arg;
    std::function<void()> call;
    const std::string& path;
    const char* op;
  } queries[] = {
      {"velkora_shuffle_bytes", "n", [] { velkora_shuffle_bytes(-1); }, kCapi,
       "velkora_shuffle_bytes"},
      {"velkora_kquant_quant_bytes", "rows", [] { velkora_kquant_quant_bytes(4, -1, 256); },
       kKquantSizes, "kquant_quant_bytes"},
      {"velkora_kquant_meta_bytes", "cols", [] { velkora_kquant_meta_bytes(4, 32, -1); },
       kKquantSizes, "kquant_meta_bytes"},
      {"velkora_kquant_gguf_bytes", "rows", [] { velkora_kquant_gguf_bytes(8, -1, 32); },
       kKquantSizes, "kquant_gguf_bytes"},
      {"velkora_moe_kquant_gate_up_quant_bytes", "experts",
       [] { velkora_moe_kquant_gate_up_quant_bytes(4, -1); }, kMoeShuffle,
       "moe_kquant_gate_up_quant_bytes"},
      {"velkora_moe_kquant_gate_up_meta_bytes", "experts",
       [] { velkora_moe_kquant_gate_up_meta_bytes(4, -1); }, kMoeShuffle,
       "moe_kquant_gate_up_meta_bytes"},
      {"velkora_moe_kquant_down_quant_bytes", "experts",
       [] { velkora_moe_kquant_down_quant_bytes(4, -1); }, kMoeShuffle,
       "moe_kquant_down_quant_bytes"},
      {"velkora_moe_kquant_down_meta_bytes", "experts",
       [] { velkora_moe_kquant_down_meta_bytes(4, -1); }, kMoeShuffle,
       "moe_kquant_down_meta_bytes"},
      {"velkora_kv_pool_bytes", "blocks",
       [] { int64_t k, v; velkora_kv_pool_bytes(-1, 16, 0, &k, &v); }, kKvExports,
       "velkora_kv_pool_bytes"},
      {"velkora_kv_scale_bytes", "blocks",
       [] { int64_t k, v; velkora_kv_scale_bytes(-1, 16, &k, &v); }, kKvExports,
       "velkora_kv_scale_bytes"},
      {"velkora_kv_blocks_for", "len", [] { velkora_kv_blocks_for(-1, 16); }, kSlots,
       "kv_blocks_for"},
      {"velkora_paged_window_blocks", "a", [] { velkora_paged_window_blocks(-1, 0, 16); },
       kKvExports, "velkora_paged_window_blocks"},
      {"velkora_paged_window_blocks", "b", [] { velkora_paged_window_blocks(0, -1, 16); },
       kKvExports, "velkora_paged_window_blocks"},
      {"velkora_paged_decode_plan_elems", "requests",
       [] { velkora_paged_decode_plan_elems(-1, 40); }, kPlan, "paged_decode_plan_elems"},
      {"velkora_paged_decode_plan_elems", "num_slots",
       [] { velkora_paged_decode_plan_elems(1, -1); }, kPlan, "paged_decode_plan_elems"},
      {"velkora_paged_decode_workspace_size", "num_slots",
       [] { velkora_paged_decode_workspace_size(-1, 1); }, kPlan, "paged_decode_workspace_size"},
      {"velkora_paged_decode_workspace_size", "q_rows",
       [] { velkora_paged_decode_workspace_size(40, -1); }, kPlan, "paged_decode_workspace_size"},
      {"velkora_attn_out_scale_oproj_scratch_bytes", "M",
       [] { velkora_attn_out_scale_oproj_scratch_bytes(-1); }, kOproj,
       "attn_out_scale_oproj_scratch_bytes"},
      // The general GEMMs' workspace queries once gave a size for a negative M or K.
      {"velkora_gemm_bf16_a_ws_bytes", "M", [] { velkora_gemm_bf16_a_ws_bytes(-1, 256); },
       kGemmExports, "velkora_gemm_bf16_a_ws_bytes"},
      {"velkora_gemm_kquant_a_ws_bytes", "K", [] { velkora_gemm_kquant_a_ws_bytes(256, -1); },
       kGemmExports, "velkora_gemm_kquant_a_ws_bytes"},
      // The LM head's scratch query once gave 0 for a negative M.
      {"velkora_lm_head_scratch_bytes", "M", [] { velkora_lm_head_scratch_bytes(-1); },
       kEdgeExports, "velkora_lm_head_scratch_bytes"},
      {"velkora_lm_head_prefill_scratch_bytes", "M",
       [] { velkora_lm_head_prefill_scratch_bytes(-1); }, kLmHead,
       "lm_head_prefill_scratch_bytes"},
      {"velkora_mtp_fc_scratch_bytes", "M", [] { velkora_mtp_fc_scratch_bytes(-1); }, kMtp,
       "mtp_fc_scratch_bytes"},
      {"velkora_qkv_proj_scratch_bytes", "M", [] { velkora_qkv_proj_scratch_bytes(-1); }, kQkv,
       "qkv_proj_scratch_bytes"},
      {"velkora_moe_lowbit_gate_up_p0_bytes", "experts",
       [] { velkora_moe_lowbit_gate_up_p0_bytes(0, -1); }, kMoeShuffleExports,
       "velkora_moe_lowbit_gate_up_p0_bytes"},
      {"velkora_moe_lowbit_down_p2_bytes", "experts",
       [] { velkora_moe_lowbit_down_p2_bytes(3, -1); }, kMoeShuffleExports,
       "velkora_moe_lowbit_down_p2_bytes"},
  };
  // Every query row uses -1, which matches the literal in each lambda.
  for (const auto& q : queries) add(q.name, q.arg, q.call, q.path, neg_msg(q.op, q.arg, -1));
  // Requests up to 2147483647 / 2 = 1073741823. For that maximum the query answers 2147483646
  // (LargestValidArgumentsPass).
  add("velkora_paged_decode_num_slots", "requests", [] { velkora_paged_decode_num_slots(-1); },
      kPlan, range_msg("paged_decode_num_slots", "requests", 0, 2147483647 / 2, -1));
  // A page of 0 is outside 1..INT64_MAX and refused even though a and b are valid.
  add("velkora_paged_window_blocks", "page", [] { velkora_paged_window_blocks(1, 1, 0); },
      kKvExports, range_msg("velkora_paged_window_blocks", "page", 1, INT64_MAX, 0));
  // Dense MLP on geometry 1 with M = -1: range form with lower bound 1 and the decode bound
  // kDecodeRows. The 1 after M stays fixed.
  add("velkora_fused_mlp", "M",
      [] {
        velkora_select_geometry(1);
        (void)velkora_fused_mlp(fake(kAt), fake(kAt), fake(kAt), fake(kAt), fake(kAt), -1, 1,
                                nullptr);
      },
      kMlp, range_msg("fused_mlp", "M", 1, kDecodeRows, -1));
  // The fused MoE accepts M = 0, so -1 is reported against 0..2147483647.
  add("velkora_fused_moe", "M",
      [] {
        (void)velkora_fused_moe(fake(kAt), fake(kAt), fake(kAt), fake(kAt), fake(kAt), fake(kAt),
                                -1, nullptr);
      },
      kMoeLayerExports, range_msg("velkora_fused_moe", "M", 0, 2147483647, -1));
  // The draft scratch query with id 0 refuses -1 in range form against 0..INT64_MAX.
  // OversizedCounts reports the same query under draft_fc with a lower bound after selecting a
  // draft shape.
  add("velkora_draft_proj_scratch_bytes", "M", [] { velkora_draft_proj_scratch_bytes(0, -1, 1); },
      kDraftExports, range_msg("velkora_draft_proj_scratch_bytes", "M", 0, INT64_MAX, -1));
  add("velkora_moe_workspace_bytes", "M", [] { velkora_moe_workspace_bytes(-1); }, kMoeExports,
      range_msg("velkora_moe_workspace_bytes", "M", 0, 2147483647, -1));
  // The null out-pointers are not what gets reported: the negative dimension is named, under range
  // 0..INT64_MAX.
  add("velkora_linear_state_pool", "n_seqs",
      [] { velkora_linear_state_pool(-1, 4, nullptr, nullptr); }, kLaExports,
      range_msg("velkora_linear_state_pool", "n_seqs", 0, INT64_MAX, -1));
  add("velkora_linear_state_pool", "per_seq",
      [] { velkora_linear_state_pool(4, -1, nullptr, nullptr); }, kLaExports,
      range_msg("velkora_linear_state_pool", "per_seq", 0, INT64_MAX, -1));
  // The workspace query and the prefill row share the planner's check, so both report
  // linear_attn_workspace_plan.
  add("velkora_fused_linear_attn_workspace_bytes", "M",
      [] { velkora_fused_linear_attn_workspace_bytes(-1, 2); }, kLaWorkspace,
      neg_msg("linear_attn_workspace_plan", "M", -1));
  // Retain bytes with M = -1 and path 0: the non-negative form from the retain unit.
  add("velkora_linear_attn_retain_bytes", "M", [] { velkora_linear_attn_retain_bytes(-1, 0); },
      kLaRetain, neg_msg("linear_attn_retain_bytes", "M", -1));
  // hyper-connection stream operators
  add("velkora_qwen4exp_hc_norm", "M", with<Hc>([](Hc& h) { h.M = -1; }, &Hc::norm), kHyper,
      range_msg("qwen4exp_hc_norm", "M", 1, 536870911, -1));
  // lr bound 549755813632 = 2147483647 x 256 at M = 1. The M bound in OversizedCounts, 1717986917,
  // is the same product divided by lr = 320, rounded down.
  add("velkora_qwen4exp_hc_lowrank_act", "lr", with<Hc>([](Hc& h) { h.lr = -1; }, &Hc::act),
      kHyper, range_msg("qwen4exp_hc_lowrank_act", "lr", 1, 549755813632, -1));
  // The stride is only bounded below: 0..INT64_MAX.
  add("velkora_qwen4exp_hc_lowrank_act", "stride",
      with<Hc>([](Hc& h) { h.stride = -1; }, &Hc::act), kHyper,
      range_msg("qwen4exp_hc_lowrank_act", "stride", 0, INT64_MAX, -1));
  add("velkora_qwen4exp_hc_fold", "stride", with<Hc>([](Hc& h) { h.stride = -4; }, &Hc::fold),
      kHyper, range_msg("qwen4exp_hc_fold", "stride", 0, INT64_MAX, -4));
  // E lies in 1..2147483647, so -8 is refused in range form.
  add("velkora_qwen4exp_hc_combine", "E", with<Hc>([](Hc& h) { h.E = -8; }, &Hc::combine),
      kHyper, range_msg("qwen4exp_hc_combine", "E", 1, 2147483647, -8));
  // The index queries' scale: the scores sum ReLU(q . k), which a negative (or NaN) scale flips.
  for (const float alpha : {-1.0f, std::nanf("")}) {
    // Two bad alphas, -1 and NaN. The expected text formats each with %g, so it must carry alpha
    // in exactly that form.
    char got[32];
    std::snprintf(got, sizeof got, "%g", static_cast<double>(alpha));
    // All pointers are valid fakes, so the scale is the only bad argument. The path is the indexer
    // unit's literal path.
    add("velkora_qwen4exp_indexer_q", "alpha",
        [alpha] {
          (void)velkora_qwen4exp_indexer_q(fake(kAt), 512, fake<float>(kAt), fake<float>(kAt),
                                           fake<float>(kAt), fake(kAt), 1, 4, 128, alpha, nullptr);
        },
        "csrc\\attention\\mla\\qsa_indexer",
        "qwen4exp_indexer_q: alpha must not be negative (got " + std::string(got) + ")");
  }
  // A negative token count once returned success from both cache writes (tokens = 0 is the no-op).
  add("velkora_reshape_and_cache", "tokens",
      with<CacheWrite>([](CacheWrite& c) { c.tokens = -1; }, &CacheWrite::bf16), kCache,
      range_msg("reshape_and_cache", "tokens", 1, INT64_MAX / 64, -1));
  // tokens = -1 for the int8 writer, with the same bound INT64_MAX / 64 = 144115188075855871 as
  // the bf16 writer.
  add("velkora_reshape_and_cache_int8", "tokens",
      with<CacheWrite>([](CacheWrite& c) { c.tokens = -1; }, &CacheWrite::int8), kCache,
      range_msg("reshape_and_cache_int8", "tokens", 1, INT64_MAX / 64, -1));
  // The low-bit strides once gave negative strides for a negative count; the other plane sizes.
  for (const auto& [name, query] :
       std::initializer_list<std::pair<const char*, int64_t (*)(int32_t)>>{
           {"velkora_moe_lowbit_gate_up_stride", velkora_moe_lowbit_gate_up_stride},
           {"velkora_moe_lowbit_down_stride", velkora_moe_lowbit_down_stride}}) {
    // Both stride queries take an int32 expert count. -1 and INT32_MIN each get the non-negative
    // form under the export's full name.
    add(name, "experts", [query] { query(-1); }, kMoeShuffleExports, neg_msg(name, "experts", -1));
    // INT32_MIN widens to int64_t unchanged for neg_msg, so the message prints -2147483648.
    add(name, "experts", [query] { query(INT32_MIN); }, kMoeShuffleExports,
        neg_msg(name, "experts", INT32_MIN));
  }
  // Plane-size queries with format 0 and -1 experts. The format is valid, so the count is what
  // gets refused.
  for (const auto& [name, query] :
       std::initializer_list<std::pair<const char*, int64_t (*)(int32_t, int32_t)>>{
           {"velkora_moe_lowbit_gate_up_p1_bytes", velkora_moe_lowbit_gate_up_p1_bytes},
           {"velkora_moe_lowbit_gate_up_p2_bytes", velkora_moe_lowbit_gate_up_p2_bytes},
           {"velkora_moe_lowbit_down_p0_bytes", velkora_moe_lowbit_down_p0_bytes},
           {"velkora_moe_lowbit_down_p1_bytes", velkora_moe_lowbit_down_p1_bytes}})
    add(name, "experts", [query] { query(0, -1); }, kMoeShuffleExports,
        neg_msg(name, "experts", -1));
  // Fake pointer factory; the default argument gives kAt, and the lambdas below capture the
  // factory by copy.
  const auto f = [](uintptr_t at = kAt) { return fake(at); };
  // The expert shuffles: the count before the pointers (the low-bit ones count in the shuffle).
  add("velkora_moe_shuffle_gate_up_fused", "experts",
      [=] { (void)velkora_moe_shuffle_gate_up_fused(f(), f(), -1, nullptr); }, kMoeShuffleExports,
      neg_msg("velkora_moe_shuffle_gate_up_fused", "experts", -1));
  // The fp8 forms, on geometries with fp8 experts (3) and fp8 expert scales (2).
  const struct {
    const char* name;
    int32_t geometry;
    std::function<void()> call;
  } fp8_shuffles[] = {
      {"velkora_moe_shuffle_gate_up_fp8", 3,
       [=] { (void)velkora_moe_shuffle_gate_up_fp8(f(), f(), f(), -1, nullptr); }},
      {"velkora_moe_shuffle_down_fp8", 3,
       [=] { (void)velkora_moe_shuffle_down_fp8(f(), f(), -1, nullptr); }},
      {"velkora_moe_scale_shuffle_gate_up_fp8", 2,
       [=] { (void)velkora_moe_scale_shuffle_gate_up_fp8(f(), f(), f(), -1, nullptr); }},
      {"velkora_moe_scale_shuffle_down_fp8", 2,
       [=] { (void)velkora_moe_scale_shuffle_down_fp8(f(), f(), -1, nullptr); }},
  };
  // Each fp8 shuffle selects its geometry in the child before the call. The -1 count is refused
  // even though every pointer is a valid fake.
  for (const auto& c : fp8_shuffles)
    add(c.name, "experts",
        [c] {
          // The geometry must be selected inside the child; selecting it while building the rows
          // would change nothing in the child, which expect_refusals resets to 0.
          velkora_select_geometry(c.geometry);
          c.call();
        },
        kMoeShuffleExports, neg_msg(c.name, "experts", -1));
  // The two low-bit shuffles share one message from the shuffle core unit, with no op prefix and
  // the count -1.
  const std::string lowbit_experts = "low-bit shuffle needs 0 or more experts (got -1)";
  add("velkora_moe_lowbit_shuffle_down", "experts",
      [=] { (void)velkora_moe_lowbit_shuffle_down(0, f(), f(), f(), f(), -1, nullptr); },
      kLowbitShuffle, lowbit_experts);
  add("velkora_moe_lowbit_shuffle_gate_up_fused", "experts",
      [=] { (void)velkora_moe_lowbit_shuffle_gate_up_fused(0, f(), f(), f(), f(), -1, nullptr); },
      kLowbitShuffle, lowbit_experts);
  // Router shuffle buffer size for M rows, 0..2147483647.
  add("velkora_moe_router_shuffle_bytes", "M", [] { velkora_moe_router_shuffle_bytes(-1); },
      kMoeExports, range_msg("velkora_moe_router_shuffle_bytes", "M", 0, 2147483647, -1));
  // The MLP workspace query needs geometry 1; with geometry 0 it dies with the other-geometry
  // message instead (UnknownIdsAndGeometries).
  add("velkora_fused_mlp_workspace_bytes", "M",
      [] {
        velkora_select_geometry(1);
        velkora_fused_mlp_workspace_bytes(-1);
      },
      kMlp, neg_msg("fused_mlp_workspace_bytes", "M", -1));
  // The vision GEMM scratch checks M and K only for sign.
  add("velkora_vision_gemm_scratch_bytes", "M", [] { velkora_vision_gemm_scratch_bytes(-1, 1152); },
      kVision, neg_msg("velkora_vision_gemm_scratch_bytes", "M", -1));
  add("velkora_vision_gemm_scratch_bytes", "K", [] { velkora_vision_gemm_scratch_bytes(1, -1); },
      kVision, neg_msg("velkora_vision_gemm_scratch_bytes", "K", -1));
  // Prefill (decode 0): the re-layout's bound, 2^31 - 1 blocks of 2048 over I = 17408.
  add("velkora_fused_mlp_kquant_bf16_down", "M",
      [=] {
        // Prefill mode (the 0 after M). The bound is 2147483647 x 2048 / 17408 = 252645134,
        // rounded down to a multiple of 256: 252645120.
        velkora_select_geometry(1);
        (void)velkora_fused_mlp_kquant_bf16_down(4, f(), f(), f(), f(), f(), f(), -1, 0, nullptr);
      },
      kMlp, range_msg("fused_mlp_kquant_bf16_down", "M", 1, 252645120, -1));
  add("velkora_fused_mlp_kquant_split_bf16_down", "M",
      [=] {
        velkora_select_geometry(1);
        (void)velkora_fused_mlp_kquant_split_bf16_down(4, 8, f(), f(), f(), f(), f(), f(), f(),
                                                       f(), -1, 0, nullptr);
      },
      kMlp, range_msg("fused_mlp_kquant_split_bf16_down", "M", 1, 252645120, -1));
  // Draft projection id 0 with k-quant format 4. M = -1 is refused in range form against
  // 0..INT64_MAX.
  add("velkora_draft_proj_kquant", "M",
      [=] { (void)velkora_draft_proj_kquant(0, 4, f(), f(), f(), f(), f(), -1, 1, nullptr); },
      kDraftExports, range_msg("velkora_draft_proj_kquant", "M", 0, INT64_MAX, -1));
  // Every negative-value row runs here.
  expect_refusals(rows);
}

// ---- counts the grid or a 32-bit index cannot hold ----------------------------------------------

TEST(BoundaryDeathTest, OversizedCounts) {
  std::vector<Row> rows;
  auto add = [&rows](const char* name, const char* arg, std::function<void()> call,
                     const std::string& path, std::string message) {
    rows.push_back({name, arg, std::move(call), path, std::move(message)});
  };
// The same macro as in NegativeCounts, redefined because it was undefined at the end of that test.
#define EDIT_ROW(S, run, name, path, arg, edit, message) \
  add(name, arg, with<S>([](S& s) { edit; }, &S::run), path, message)
  // 2^32 + 1 rows were once truncated to one row and reported as a success.
  EDIT_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "M", s.M = kTwo32 + 1,
           range_msg("rmsnorm", "M", 1, 2147483647, kTwo32 + 1));
  // 2147483648 = 2^31 is the first value past the residual form's int32 range.
  EDIT_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "M", s.M = 2147483648LL,
           range_msg("rmsnorm_residual", "M", 1, 2147483647, 2147483648LL));
  // 2^32 rows for the split form, against the bound 954437176.
  EDIT_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "M", s.M = kTwo32,
           range_msg("qk_norm_rope_split_k", "M", 1, 2147483647LL * 8 / 18, kTwo32));
  // kTwo32 x 4 = 17179869184 exceeds 2147483647 x 8 = 17179869176 by only 8, so the check compares
  // the exact bound.
  EDIT_ROW(Rope, table, "velkora_rope_cos_sin", kRope, "n", s.n = kTwo32 * 4,
           range_msg("rope_cos_sin", "n", 1, 2147483647LL * 8, kTwo32 * 4));
  // The k rotation's bound is 2147483647 x 4 = 8589934588, and 2^34 passes it by 8.
  EDIT_ROW(Rope, apply_k, "velkora_rope_apply_k", kRope, "M", s.n = kTwo32 * 4,
           range_msg("rope_apply_k", "M", 1, 2147483647LL * 4, kTwo32 * 4));
  // INT64_MAX tokens, far above INT64_MAX / 64.
  EDIT_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "tokens", s.tokens = INT64_MAX,
           range_msg("reshape_and_cache", "tokens", 1, INT64_MAX / 64, INT64_MAX));
  // Page sizes above 32 bits: slot ids and view lengths are int32.
  EDIT_ROW(Slots, run, "velkora_resolve_slots", kSlots, "page", s.page = kTwo32 + 16,
           range_msg("resolve_slots", "page", 1, 2147483647, kTwo32 + 16));
  // tokens bound 2147483647 x 256 = 549755813632; kTwo32 x 256 = 1099511627776.
  EDIT_ROW(Slots, run, "velkora_resolve_slots", kSlots, "tokens", s.tokens = kTwo32 * 256,
           range_msg("resolve_slots", "tokens", 1, 2147483647LL * 256, kTwo32 * 256));
  // A page of kTwo32 + 16 would become 16 if cut to 32 bits.
  EDIT_ROW(Window, run, "velkora_paged_window_view", kWindow, "page", s.page = kTwo32 + 16,
           range_msg("paged_window_view", "page", 1, 2147483647, kTwo32 + 16));
  // num_slots 2^31 is one past 2147483647.
  EDIT_ROW(Plan, run, "velkora_paged_attn_decode_plan", kPlan, "num_slots",
           s.num_slots = 2147483648LL,
           range_msg("paged_attn_decode_plan", "num_slots", 0, 2147483647, 2147483648LL));
  EDIT_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "requests",
           s.requests = 2147483648LL,
           range_msg("paged_attn_decode", "requests", 1, 2147483647, 2147483648LL));
  EDIT_ROW(Decode, int8, "velkora_paged_attn_decode_int8", kDecode, "num_slots",
           s.num_slots = kTwo32,
           range_msg("paged_attn_decode_int8", "num_slots", 1, 2147483647, kTwo32));
  EDIT_ROW(Oproj, shuffled, "velkora_attn_oproj_shuffled_a", kOproj, "M", s.M = kTwo32,
           range_msg("attn_oproj_shuffled_a", "M", 1, kOprojPrefillRows, kTwo32));
  EDIT_ROW(Oproj, fp8, "velkora_attn_out_scale_oproj_fp8", kOproj, "M", s.M = kTwo32,
           range_msg("attn_out_scale_oproj_fp8", "M", 1, kDecodeRows, kTwo32));
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "N",
           s.N = 2147483648LL * 128,
           range_msg("proj_scale_shuffle_fp8", "N", 0, 2147483647LL * 128, 2147483648LL * 128));
  // N = K = 2^27 gives N / 128 x K / 128 = 2^20 x 2^20 = 2^40 scale blocks, above 2147483647 x 256
  // = 549755813632, while each dimension alone is within its own bound.
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "N/128 x K/128",
           (s.N = int64_t{1} << 27, s.K = int64_t{1} << 27),
           range_msg("proj_scale_shuffle_fp8", "N/128 x K/128", 1, 2147483647LL * 256,
                     int64_t{1} << 40));
  // Partial 128 x 128 scale blocks were dropped.
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "N", s.N = 200,
           "proj_scale_shuffle_fp8: N must be a multiple of 128 (got 200)");
  // K = 129 is one past a multiple of 128.
  EDIT_ROW(Shuffle, scales, "velkora_proj_scale_shuffle_fp8", kScaleShuffle, "K", s.K = 129,
           "proj_scale_shuffle_fp8: K must be a multiple of 128 (got 129)");
  // 65536 experts is one past 65535.
  EDIT_ROW(Shuffle, gate_up, "velkora_moe_kquant_shuffle_gate_up", kMoeShuffle, "experts",
           s.experts = 65536, range_msg("moe_kquant_shuffle_gate_up", "experts", 1, 65535, 65536));
  EDIT_ROW(Shuffle, down, "velkora_moe_kquant_shuffle_down", kMoeShuffle, "experts",
           s.experts = INT32_MAX,
           range_msg("moe_kquant_shuffle_down", "experts", 1, 65535, INT32_MAX));
  // K = 2^31 is a multiple of 256, so only its range refuses it.
  EDIT_ROW(Gemm, kquant, "velkora_gemm_kquant_a", kGemmExports, "K", s.K = 2147483648LL,
           range_msg("velkora_gemm_kquant_a", "K", 0, 2147483647, 2147483648LL));
  EDIT_ROW(Gemm, kquant_shuffle, "velkora_gemm_kquant_shuffle_b", kGemmExports, "N",
           s.N = kTwo32 + 128,
           range_msg("velkora_gemm_kquant_shuffle_b", "N", 0, 2147483647, kTwo32 + 128));
  EDIT_ROW(Vision, layernorm, "velkora_vision_layernorm", kVision, "rows", s.rows = kTwo32 + 1,
           range_msg("velkora_vision_layernorm", "rows", 0, 2147483647, kTwo32 + 1));
  // Ids are int64 but vocabularies stop below 2^32; rows are a 32-bit grid width.
  EDIT_ROW(Sampling, softmax, "velkora_sampling_softmax", kSampling, "V", s.V = kTwo32,
           range_msg("velkora_sampling_softmax", "V", 0, 4294967295LL, kTwo32));
  // 2^31 rows for multinomial, one past the 32-bit grid width.
  EDIT_ROW(Sampling, multinomial, "velkora_sampling_multinomial", kSampling, "rows",
           s.rows = 2147483648LL,
           range_msg("velkora_sampling_multinomial", "rows", 0, 2147483647, 2147483648LL));
  EDIT_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "M", s.M = kTwo32 + 1,
           range_msg("qkv_proj_pair_kquant", "M", 1, kDecodeRows, kTwo32 + 1));
  EDIT_ROW(MoeSplit, kquant, "velkora_fused_moe_kquant_split", kMoeSplit, "M",
           s.M = 2147483648LL,
           range_msg("velkora_fused_moe_kquant_split", "M", 0, 2147483647, 2147483648LL));
  EDIT_ROW(MoeSplit, token_id, "velkora_moe_experts_lowbit_split_tid2eid", kMoeSplit, "M",
           s.M = kTwo32 + 1,
           range_msg("velkora_moe_experts_lowbit_split_tid2eid", "M", 0, 2147483647, kTwo32 + 1));
  // 2^32 + 1 sequences would have reached the conv's grid as one.
  EDIT_ROW(LinearAttn, prefill, "velkora_fused_linear_attn", kLaLayerExport, "B",
           s.B = kTwo32 + 1,
           range_msg("velkora_fused_linear_attn", "B", 0, kMaxSequences, kTwo32 + 1));
  // A ckpt_max of kTwo32 + 2 would become 2 if cut to 32 bits.
  EDIT_ROW(LinearAttn, prefill, "velkora_fused_linear_attn", kLaLayerExport, "ckpt_max",
           s.ckpt_max = kTwo32 + 2,
           range_msg("velkora_fused_linear_attn", "ckpt_max", 0, kMaxSequences, kTwo32 + 2));
  EDIT_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "B", s.B = 2147483648LL,
           range_msg("velkora_linear_attn_advance", "B", 0, kMaxSequences, 2147483648LL));
  EDIT_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports, "B",
           s.B = kTwo32 + 1,
           range_msg("velkora_gated_delta_rule_decode_readonly", "B", 0, kMaxSequences,
                     kTwo32 + 1));
#undef EDIT_ROW
  // INT32_MAX requests, above 1073741823.
  add("velkora_paged_decode_num_slots", "requests",
      [] { velkora_paged_decode_num_slots(INT32_MAX); }, kPlan,
      range_msg("paged_decode_num_slots", "requests", 0, 2147483647 / 2, INT32_MAX));
  // n = 2^31 blocks' worth of sequences with valid fake arrays.
  add("velkora_prefill_q_block_map", "n",
      [] { velkora_prefill_q_block_map(fake<int32_t>(kAt), 2147483648LL, fake<int32_t>(kAt)); },
      kPrefillPlan, range_msg("prefill_q_block_map", "n", 1, 2147483647, 2147483648LL));
  // Queue depths and buffer counts near INT_MAX once ended in an uncaught std::bad_alloc.
  add("velkora_file_reader_create", "queue_depth",
      [] { velkora_file_reader_create(INT32_MAX - 1, 4096, INT32_MAX); }, kReader,
      range_msg("file_reader_create", "queue_depth", 1, 4096, INT32_MAX - 1));
  // queue_depth 2 is valid here, so num_buffers INT32_MAX, past 65536, is the argument reported.
  // The row before has both out of range and is reported for queue_depth.
  add("velkora_file_reader_create", "num_buffers",
      [] { velkora_file_reader_create(2, 4096, INT32_MAX); }, kReader,
      range_msg("file_reader_create", "num_buffers", 2, 65536, INT32_MAX));
  // hyper-connection stream operators: 4 M blocks of the norms, M lr values of the activation
  add("velkora_qwen4exp_hc_norm", "M", with<Hc>([](Hc& h) { h.M = 536870912; }, &Hc::norm),
      kHyper, range_msg("qwen4exp_hc_norm", "M", 1, 536870911, 536870912));
  // The hc norm bound is 536870911 = 2^29 - 1: 4 x 536870911 = 2147483644 fits grid x, while
  // 536870912 x 4 = 2^31 does not. 2^32 + 1 for combine_norm is refused by the same bound.
  add("velkora_qwen4exp_hc_combine_norm", "M",
      with<Hc>([](Hc& h) { h.M = kTwo32 + 1; }, &Hc::combine_norm), kHyper,
      range_msg("qwen4exp_hc_combine_norm", "M", 1, 536870911, kTwo32 + 1));
  // The bound is 2147483647 x 256 / 320 = 1717986917 (rounded down) with lr = 320.
  add("velkora_qwen4exp_hc_lowrank_act", "M",
      with<Hc>([](Hc& h) { h.M = kTwo32; }, &Hc::act), kHyper,
      range_msg("qwen4exp_hc_lowrank_act", "M", 1, 1717986917, kTwo32));
  // Counts a launch's grid cannot hold once reached it and came back as a launch error (a
  // multi-launch operator after its first steps were enqueued): each is refused up front from
  // the bound its launches set (65535 decode row blocks of 32 rows; a prefill's re-layout and
  // tiles in 2^31 - 1 blocks).
  const auto f = [](uintptr_t at = kAt) { return fake(at); };
  // The plain QKV projection with 2097121 rows.
  add("velkora_qkv_proj", "M", with<Qkv>([](Qkv& q) { q.M = kDecodeRows + 1; }, &Qkv::bf16), kQkv,
      range_msg("qkv_proj", "M", 1, kDecodeRows, kDecodeRows + 1));
  // 2147483647 rows for the k-quant QKV, far above the decode bound.
  add("velkora_qkv_proj_kquant", "M",
      with<Qkv>([](Qkv& q) { q.M = 2147483647; }, &Qkv::kquant), kQkv,
      range_msg("qkv_proj_kquant", "M", 1, kDecodeRows, 2147483647));
  // One past kOprojPrefillRows: 1073741569.
  add("velkora_attn_out_scale_oproj", "M",
      with<Oproj>([](Oproj& o) { o.M = kOprojPrefillRows + 1; }, &Oproj::bf16), kOproj,
      range_msg("attn_out_scale_oproj", "M", 1, kOprojPrefillRows, kOprojPrefillRows + 1));
  add("velkora_draft_proj", "M",
      [=] {
        // Selects a draft by its shape. With this shape the reports speak of draft 0
        // (EachMessageFormExactly), and the projection's M bound is kDecodeRows.
        velkora_select_draft(VelkoraDraftShape{2048, 6, 32, 8, 128, 6144, 8});
        (void)velkora_draft_proj(0, f(), f(), f(), f(), 2147483647, 1, nullptr);
      },
      kDraftRows, range_msg("draft_fc", "M", 0, kDecodeRows, 2147483647));
  // Id 2 with format 4. The report uses the draft unit's name for that projection,
  // draft_qkv_proj_kquant, not the export's.
  add("velkora_draft_proj_kquant", "M",
      [=] {
        velkora_select_draft(VelkoraDraftShape{2048, 6, 32, 8, 128, 6144, 8});
        (void)velkora_draft_proj_kquant(2, 4, f(), f(), f(), f(), f(), kDecodeRows + 1, 1,
                                        nullptr);
      },
      kDraftRows, range_msg("draft_qkv_proj_kquant", "M", 0, kDecodeRows, kDecodeRows + 1));
  // The scratch query once wrapped: 0 at M = 2^60, a negative size at INT64_MAX.
  for (const int64_t M : {int64_t{1} << 60, INT64_MAX})
    add("velkora_draft_proj_scratch_bytes", "M",
        [M] {
          // Each child selects the draft again, since the row builds no state outside the call.
          velkora_select_draft(VelkoraDraftShape{2048, 6, 32, 8, 128, 6144, 8});
          // M = 2^60 and INT64_MAX are both refused by the range check, before any size is formed.
          velkora_draft_proj_scratch_bytes(0, M, 1);
        },
        kDraftRows, range_msg("draft_fc", "M", 0, kDecodeRows, M));
  // MTP fc with kDecodeRows + 1 rows; its lower bound is 0.
  add("velkora_mtp_fc", "M", [=] { (void)velkora_mtp_fc(f(), f(), f(), f(), kDecodeRows + 1, 1,
                                                          nullptr); },
      kEdgeExports, range_msg("velkora_mtp_fc", "M", 0, kDecodeRows, kDecodeRows + 1));
  // LM-head decode with 2^32 rows against kDecodeRows.
  add("velkora_lm_head_gemm_decode", "M",
      [=] { (void)velkora_lm_head_gemm_decode(f(), f(), fake<float>(kAt), kTwo32, nullptr); },
      kEdgeExports, range_msg("velkora_lm_head_gemm_decode", "M", 0, kDecodeRows, kTwo32));
  add("velkora_fused_mlp", "M",
      [=] {
        velkora_select_geometry(1);
        (void)velkora_fused_mlp(f(), f(), f(), f(), f(), kDecodeRows + 1, 1, nullptr);
      },
      kMlp, range_msg("fused_mlp", "M", 1, kDecodeRows, kDecodeRows + 1));
  // A prefill of 2^31 rows is reported by the layer unit against kDecodeRows, with lower bound 1.
  add("velkora_fused_linear_attn", "M",
      with<LinearAttn>([](LinearAttn& l) { l.M = int64_t{1} << 31; }, &LinearAttn::prefill),
      kLaLayer, range_msg("fused_linear_attn", "M", 1, kDecodeRows, int64_t{1} << 31));
  // A decode with M = B = 65536 keeps M a multiple of B, so B's own range is reached.
  add("velkora_fused_linear_attn", "B",
      with<LinearAttn>([](LinearAttn& l) { l.M = l.B = kMaxSequences + 1; }, &LinearAttn::decode),
      kLaLayer, range_msg("fused_linear_attn", "B", 1, kMaxSequences, kMaxSequences + 1));
  // A MoE layer's row tiles in grid y: geometry 0 has 257 expert ids and 9 slots a token, so
  // (65535 - 257) x 128 / 9 rows at 128-row tiles.
  constexpr int64_t kMoeRows = (65535 - 257) * 128 / 9;
  // kMoeRows = (65535 - 257) x 128 / 9 = 8355584 / 9 = 928398; one more row is refused.
  add("velkora_fused_moe", "M",
      [=] { (void)velkora_fused_moe(f(), f(), f(), f(), f(), f(), kMoeRows + 1, nullptr); },
      kMoeLayerExports, range_msg("velkora_fused_moe", "M", 0, kMoeRows, kMoeRows + 1));
  // The split k-quant MoE checks M against the same kMoeRows.
  add("velkora_fused_moe_kquant_split", "M",
      with<MoeSplit>([](MoeSplit& m) { m.M = 2147483647; }, &MoeSplit::kquant), kMoeSplit,
      range_msg("velkora_fused_moe_kquant_split", "M", 0, kMoeRows, 2147483647));
  add("velkora_moe_router_tid2eid", "M",
      [=] {
        (void)velkora_moe_router_tid2eid(f(), f(), fake<int64_t>(kAt), fake<int32_t>(kAt),
                                         fake<float>(kAt), fake<int32_t>(kAt), f(), kMoeRows + 1,
                                         nullptr);
      },
      kMoeExports, range_msg("velkora_moe_router_tid2eid", "M", 0, kMoeRows, kMoeRows + 1));
  // The vision rotary grid was cast to 32 bits: 2^34 + 1 tokens ran 3 blocks.
  add("velkora_vision_rope_qk", "tokens",
      with<Vision>([](Vision& v) { v.rows = (int64_t{1} << 34) + 1; }, &Vision::rope), kVisionRope,
      range_msg("vision_rope_qk", "tokens", 1, 2147483647LL * 256 / 576, (int64_t{1} << 34) + 1));
  // The rotary row above has bound 2147483647 x 256 / 576 = 954437176 tokens. The attention bound
  // is 2147483647 x 256 = 549755813632, far below INT64_MAX.
  add("velkora_vision_attn", "tokens",
      with<Vision>([](Vision& v) { v.rows = INT64_MAX; }, &Vision::attn), kVisionAttn,
      range_msg("vision_attn", "tokens", 1, 2147483647LL * 256, INT64_MAX));
  // INT64_MAX columns, above kBiasActValues.
  add("velkora_vision_bias_act", "cols",
      with<Vision>([](Vision& v) { v.N = INT64_MAX; }, &Vision::bias_act), kVision,
      range_msg("velkora_vision_bias_act", "cols", 0, kBiasActValues, INT64_MAX));
  // Every oversized row runs here.
  expect_refusals(rows);
}

// ---- misaligned vector buffers and strides ------------------------------------------------------

TEST(BoundaryDeathTest, Misaligned) {
  std::vector<Row> rows;
  auto add = [&rows](const char* name, const char* arg, std::function<void()> call,
                     const std::string& path, std::string message) {
    rows.push_back({name, arg, std::move(call), path, std::move(message)});
  };
// Replaces one pointer field with skewed(), cast through decltype to the field's own type so
// constness and element type match. The expected message is the 16-byte form at 0x100002.
#define SKEW_ROW(S, run, name, path, op, field, arg)                                            \
  add(name, arg,                                                                                 \
      with<S>([](S& s) { s.field = static_cast<decltype(s.field)>(skewed()); }, &S::run), path, \
      align_msg(op, arg))
// Sets a stride field to v and expects the row-alignment message that names v.
#define STRIDE_ROW(S, run, name, path, op, field, arg, v) \
  add(name, arg, with<S>([](S& s) { s.field = v; }, &S::run), path, stride_msg(op, arg, v))
  SKEW_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", x, "x");
  SKEW_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", weight, "weight");
  SKEW_ROW(Norm, run, "velkora_rmsnorm", kRmsnorm, "rmsnorm", out, "out");
  SKEW_ROW(Norm, run_residual, "velkora_rmsnorm_residual", kRmsnorm, "rmsnorm_residual", residual,
           "residual");
  SKEW_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", x, "x");
  SKEW_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", q_weight, "q_weight");
  SKEW_ROW(QkNorm, run_rope, "velkora_qk_norm_rope", kQkNorm, "qk_norm_rope", k_out, "k_out");
  SKEW_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "qk_norm_rope_split_k", k,
           "k");
  // 8196 and 516 are each 4 elements off a multiple of 8, so rows land 8 bytes off a 16-byte
  // boundary.
  STRIDE_ROW(QkNorm, run, "velkora_qk_norm", kQkNorm, "qk_norm", stride, "row_stride", 8196);
  STRIDE_ROW(QkNorm, run_split, "velkora_qk_norm_rope_split_k", kQkNorm, "qk_norm_rope_split_k",
             k_stride, "k_stride", 516);
  SKEW_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", k, "k");
  SKEW_ROW(CacheWrite, bf16, "velkora_reshape_and_cache", kCache, "reshape_and_cache", v_cache,
           "v_cache");
  SKEW_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "reshape_and_cache_int8", v,
           "v");
  SKEW_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", q, "q");
  SKEW_ROW(Decode, bf16, "velkora_paged_attn_decode", kDecode, "paged_attn_decode", k_cache,
           "k_cache");
  SKEW_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", v_cache,
           "v_cache");
  SKEW_ROW(Prefill, int8, "velkora_paged_attn_prefill_int8", kPrefill, "paged_attn_prefill_int8",
           q, "q");
  SKEW_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj", x, "x");
  SKEW_ROW(Oproj, kquant, "velkora_attn_out_scale_oproj_kquant", kOproj,
           "attn_out_scale_oproj_kquant", gate, "gate");
  STRIDE_ROW(Oproj, bf16, "velkora_attn_out_scale_oproj", kOproj, "attn_out_scale_oproj",
             gate_stride, "gate_stride", 8196);
  SKEW_ROW(Oproj, shuffled_kquant, "velkora_attn_oproj_shuffled_a_kquant", kOproj,
           "attn_oproj_shuffled_a_kquant", x, "a");
  SKEW_ROW(Shuffle, w, "velkora_attn_out_scale_oproj_shuffle_w", kOprojShuffle,
           "attn_out_scale_oproj_shuffle_w", dst, "dst");
  SKEW_ROW(Gemm, bf16, "velkora_gemm_bf16_a", kGemmExports, "velkora_gemm_bf16_a", out, "out");
  SKEW_ROW(Gemm, kquant, "velkora_gemm_kquant_a", kGemmExports, "velkora_gemm_kquant_a", w1,
           "w_meta");
  SKEW_ROW(Gemm, shuffle, "velkora_gemm_bf16_shuffle_b", kGemmExports,
           "velkora_gemm_bf16_shuffle_b", out, "dst");
  SKEW_ROW(Vision, layernorm, "velkora_vision_layernorm", kVision, "velkora_vision_layernorm", w,
           "scale");
  SKEW_ROW(Vision, attn, "velkora_vision_attn", kVision, "velkora_vision_attn", w, "k");
  // Vision::residual is const void* and null by default, so the row sets it directly instead of
  // through SKEW_ROW.
  add("velkora_vision_gemm_bias_act", "residual",
      with<Vision>([](Vision& s) { s.residual = skewed(); }, &Vision::gemm), kVision,
      align_msg("velkora_vision_gemm_bias_act", "residual"));
  // a_scratch is the third pointer; 33 rows, with fakes for every other operand.
  add("velkora_lm_head_gemm_prefill", "a_scratch",
      [] {
        (void)velkora_lm_head_gemm_prefill(fake(kAt), fake(kAt), skewed(), fake<float>(kAt), 33,
                                           nullptr);
      },
      kEdgeExports, align_msg("velkora_lm_head_gemm_prefill", "a_scratch"));
  SKEW_ROW(Qkv, kquant, "velkora_qkv_proj_kquant", kQkv, "qkv_proj_kquant", x, "x");
  SKEW_ROW(Qkv, pair, "velkora_qkv_proj_pair_kquant", kQkv, "qkv_proj_pair_kquant", x, "x");
  // The q|kv form's residual row also sets norm non-null in the same edit, and the expected report
  // names the residual.
  add("velkora_qkv_proj_q_kv_kquant", "residual",
      with<Qkv>(
          [](Qkv& s) {
            s.norm = fake(kAt);
            s.residual = skewed();
          },
          &Qkv::q_kv),
      kQkv, align_msg("qkv_proj_q_kv_kquant", "residual"));
  SKEW_ROW(MoeSplit, kquant, "velkora_fused_moe_kquant_split", kMoeSplit,
           "velkora_fused_moe_kquant_split", x, "x");
  SKEW_ROW(MoeSplit, lowbit, "velkora_fused_moe_lowbit_split", kMoeSplit,
           "velkora_fused_moe_lowbit_split", router_w, "router_w");
  SKEW_ROW(MoeSplit, lowbit_kquant_down, "velkora_fused_moe_lowbit_kquant_down_split", kMoeSplit,
           "velkora_fused_moe_lowbit_kquant_down_split", out, "out");
  SKEW_ROW(MoeSplit, token_id, "velkora_moe_experts_lowbit_split_tid2eid", kMoeSplit,
           "velkora_moe_experts_lowbit_split_tid2eid", workspace, "workspace");
  // A bf16 shared expert (no metas) is read in vectors; a k-quant one's planes need not be.
  add("velkora_fused_moe_kquant_split", "shared_down",
      with<MoeSplit>(
          [](MoeSplit& s) {
            // Nulling both shared metas selects the bf16 shared expert, so the skewed shared_down
            // is the refused operand.
            s.shared_gate_up_meta = s.shared_down_meta = nullptr;
            s.shared_down = skewed();
          },
          &MoeSplit::kquant),
      kMoeSplit, align_msg("velkora_fused_moe_kquant_split", "shared_down"));
  SKEW_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           post_conv_rows, "post_conv_rows");
  SKEW_ROW(Advance, run, "velkora_linear_attn_advance", kLaExports, "velkora_linear_attn_advance",
           conv_state, "conv_state");
  SKEW_ROW(Advance, gdr_readonly, "velkora_gated_delta_rule_decode_readonly", kLaExports,
           "velkora_gated_delta_rule_decode_readonly", out, "out");
  SKEW_ROW(Advance, gdr_advance, "velkora_gated_delta_rule_advance", kLaExports,
           "velkora_gated_delta_rule_advance", post_conv_rows, "qkv");
  // Rows the header declares 16-byte aligned that were taken off it: the rotary application's rows
  // (once a success), the int8 key pool (once a crash: keys are stored as 16-byte vectors) and the
  // prefill attention's output (16-byte stores).
  SKEW_ROW(Rope, apply_q, "velkora_rope_apply_q", kRope, "rope_apply_q", x, "x");
  SKEW_ROW(Rope, apply_k, "velkora_rope_apply_k", kRope, "rope_apply_k", x, "x");
  SKEW_ROW(Rope, indexer, "velkora_qwen4exp_indexer_rope", kRope, "qwen4exp_indexer_rope", x, "x");
  SKEW_ROW(CacheWrite, int8, "velkora_reshape_and_cache_int8", kCache, "reshape_and_cache_int8",
           k_cache, "k_cache");
  SKEW_ROW(Prefill, bf16, "velkora_paged_attn_prefill", kPrefill, "paged_attn_prefill", out, "out");
  SKEW_ROW(Prefill, int8, "velkora_paged_attn_prefill_int8", kPrefill, "paged_attn_prefill_int8",
           out, "out");
#undef SKEW_ROW
#undef STRIDE_ROW
  // hyper-connection stream operators: the 16-byte vector operands
  {
    // The hc operators report without the velkora_ prefix, so the expected op strings are built
    // from this stem.
    const std::string op = "qwen4exp_hc_";
    add("velkora_qwen4exp_hc_norm", "out",
        with<Hc>([](Hc& h) { h.out = skewed(); }, &Hc::norm), kHyper, align_msg(op + "norm", "out"));
    add("velkora_qwen4exp_hc_fold", "out",
        with<Hc>([](Hc& h) { h.out = skewed(); }, &Hc::fold), kHyper, align_msg(op + "fold", "out"));
    add("velkora_qwen4exp_hc_combine", "x",
        with<Hc>([](Hc& h) { h.x = skewed(); }, &Hc::combine), kHyper,
        align_msg(op + "combine", "x"));
    add("velkora_qwen4exp_hc_combine_norm", "weight",
        with<Hc>([](Hc& h) { h.weight = skewed(); }, &Hc::combine_norm), kHyper,
        align_msg(op + "combine_norm", "weight"));
  }
  // The activation's buffers need only their element's alignment (bf16 2, fp32 4 bytes).
  for (const auto& [arg, in_off, out_off, bf16_in, bytes] :
       std::vector<std::tuple<const char*, uintptr_t, uintptr_t, int32_t, int>>{
           {"in", 1, 0, 1, 2}, {"in", 2, 0, 0, 4}, {"out", 0, 1, 1, 2}}) {
    // Element-alignment cases: in at kAt + 1 with bf16 input needs 2 bytes; in at kAt + 2 with
    // fp32 input needs 4, because kAt + 2 is 2-aligned but not 4-aligned; out at kAt + 1 needs 2.
    char got[128];
    // Only one offset is non-zero per case, so kAt + in_off + out_off is the misaligned pointer.
    // %p prints it the way the report does.
    std::snprintf(got, sizeof got, "qwen4exp_hc_lowrank_act: %s must be %d-byte aligned (got %p)",
                  arg, bytes, static_cast<void*>(fake<char>(kAt + in_off + out_off)));
    // Stride 384 and lr 320 stay fixed; bf16_in selects the input element type, and with it the
    // alignment required.
    add("velkora_qwen4exp_hc_lowrank_act", arg,
        [=] {
          (void)velkora_qwen4exp_hc_lowrank_act(fake<char>(kAt + in_off), fake<char>(kAt + out_off),
                                                1, 320, 384, bf16_in, 4, nullptr);
        },
        kHyper, got);
  }
  // The weight re-layouts and the remaining forms with 16-byte vector buffers.
  const auto f = [](uintptr_t at = kAt) { return fake(at); };
  // The k-quant LM-head re-layout with its quant output skewed; the two other pointers are fakes.
  add("velkora_lm_head_kquant_shuffle_weight", "quant",
      [=] { (void)velkora_lm_head_kquant_shuffle_weight(4, f(), skewed(), f(), nullptr); },
      kEdgeExports, align_msg("velkora_lm_head_kquant_shuffle_weight", "quant"));
  add("velkora_linear_in_proj_ba_shuffle_w", "dst",
      [=] { (void)velkora_linear_in_proj_ba_shuffle_w(f(), skewed(), nullptr); }, kLinearInProj,
      align_msg("linear_in_proj_ba_shuffle_w", "dst"));
  add("velkora_qkv_proj_kv_shuffle_w", "dst",
      [=] { (void)velkora_qkv_proj_kv_shuffle_w(f(), skewed(), nullptr); }, kQkv,
      align_msg("qkv_proj_kv_shuffle_w", "dst"));
  add("velkora_mlp_gate_up_shuffle_w", "dst",
      [=] {
        velkora_select_geometry(1);
        (void)velkora_mlp_gate_up_shuffle_w(f(), skewed(), nullptr);
      },
      kMlp, align_msg("mlp_gate_up_shuffle_w", "dst"));
  add("velkora_fused_mlp_kquant_bf16_down", "x",
      [=] {
        velkora_select_geometry(1);
        (void)velkora_fused_mlp_kquant_bf16_down(4, skewed(), f(), f(), f(), f(), f(), 1, 1,
                                                 nullptr);
      },
      kMlp, align_msg("fused_mlp_kquant_bf16_down", "x"));
  add("velkora_fused_mlp_kquant_split_bf16_down", "x",
      [=] {
        velkora_select_geometry(1);
        (void)velkora_fused_mlp_kquant_split_bf16_down(4, 8, skewed(), f(), f(), f(), f(), f(),
                                                       f(), f(), 1, 1, nullptr);
      },
      kMlp, align_msg("fused_mlp_kquant_split_bf16_down", "x"));
  // Every alignment row runs here.
  expect_refusals(rows);
}

// ---- size queries whose arithmetic overflows int64 ----------------------------------------------

TEST(BoundaryDeathTest, SizeQueryOverflow) {
  // big = 2^40, so big x big = 2^80. The messages name the operands at the failing multiply,
  // sometimes after the query has divided an input; for example the k-quant workspace uses
  // ceil(2^40 / 256) = 2^32 times K.
  const int64_t big = int64_t{1} << 40;
  // Worked operands: the gguf rows 2^31 x 2^25 = 2^56, then x 272 overflows; the meta query has
  // ceil(INT64_MAX / 256) = 2^55 and INT64_MAX / 32 = 2^58 - 1; the KV pool has 2^50 blocks x
  // 16384 bytes; the LM-head prefill has 2^62 / 256 = 2^54 x 1048576; the vision scratch has 2^60
  // / 256 = 2^52 x 2^40.
  const std::vector<Row> rows = {
      {"velkora_kquant_quant_bytes", "rows x cols",
       [=] { velkora_kquant_quant_bytes(4, big, big); }, kKquantSizes,
       mul_msg("kquant_quant_bytes", big, big)},
      {"velkora_kquant_gguf_bytes", "rows x cols x 34/32",
       [] { velkora_kquant_gguf_bytes(8, int64_t{1} << 31, int64_t{1} << 25); }, kKquantSizes,
       mul_msg("kquant_gguf_bytes", int64_t{1} << 56, 272)},
      {"velkora_kquant_meta_bytes", "rows x cols",
       [=] { velkora_kquant_meta_bytes(4, INT64_MAX, INT64_MAX); }, kKquantSizes,
       mul_msg("kquant_meta_bytes", INT64_MAX / 32, INT64_MAX / 256 + 1)},
      {"velkora_kv_pool_bytes", "blocks",
       [] { int64_t k, v; velkora_kv_pool_bytes(int64_t{1} << 50, 16, 0, &k, &v); }, kKvExports,
       mul_msg("velkora_kv_pool_bytes", int64_t{1} << 50, int64_t{1} << 14)},
      {"velkora_kv_scale_bytes", "blocks",
       [] { int64_t k, v; velkora_kv_scale_bytes(int64_t{1} << 60, 16, &k, &v); }, kKvExports,
       mul_msg("velkora_kv_scale_bytes", int64_t{1} << 60, 512)},
      {"velkora_paged_window_blocks", "a + b",
       [] { velkora_paged_window_blocks(INT64_MAX, INT64_MAX, 1); }, kKvExports,
       add_msg("velkora_paged_window_blocks", INT64_MAX, INT64_MAX)},
      {"velkora_paged_decode_plan_elems", "num_slots",
       [] { velkora_paged_decode_plan_elems(1, int64_t{1} << 62); }, kPlan,
       mul_msg("paged_decode_plan_elems", int64_t{1} << 62, 4)},
      {"velkora_paged_decode_workspace_size", "num_slots x q_rows",
       [=] { velkora_paged_decode_workspace_size(big, big); }, kPlan,
       mul_msg("paged_decode_workspace_size", big, big)},
      {"velkora_attn_out_scale_oproj_scratch_bytes", "M",
       [] { velkora_attn_out_scale_oproj_scratch_bytes(int64_t{1} << 60); }, kOproj,
       mul_msg("attn_out_scale_oproj_scratch_bytes", int64_t{1} << 60, 4096 * 2)},
      // The general GEMMs' workspace queries once wrapped to a size (here 0).
      {"velkora_gemm_kquant_a_ws_bytes", "ceil(M / 256) x K",
       [=] { velkora_gemm_kquant_a_ws_bytes(big, big); }, kGemmExports,
       mul_msg("velkora_gemm_kquant_a_ws_bytes", big / 256, big)},
      {"velkora_gemm_bf16_a_ws_bytes", "ceil(M / 256) x K x 512",
       [] { velkora_gemm_bf16_a_ws_bytes(int64_t{1} << 40, int64_t{1} << 22); }, kGemmExports,
       mul_msg("velkora_gemm_bf16_a_ws_bytes", int64_t{1} << 54, 512)},
      {"velkora_lm_head_prefill_scratch_bytes", "M",
       [] { velkora_lm_head_prefill_scratch_bytes(int64_t{1} << 62); }, kLmHead,
       mul_msg("lm_head_prefill_scratch_bytes", int64_t{1} << 54, 1048576)},
      {"velkora_qkv_proj_scratch_bytes", "M",
       [] { velkora_qkv_proj_scratch_bytes(int64_t{1} << 62); }, kQkv,
       mul_msg("qkv_proj_scratch_bytes", int64_t{1} << 62, 16384)},
      {"velkora_fused_linear_attn_workspace_bytes", "M x 2E",
       [] { velkora_fused_linear_attn_workspace_bytes(int64_t{1} << 50, 0); }, kLaWorkspace,
       mul_msg("linear_attn_workspace_plan", int64_t{1} << 50, 2 * 12416)},
      {"velkora_linear_attn_retain_bytes", "M x 2C",
       [] { velkora_linear_attn_retain_bytes(int64_t{1} << 60, 1); }, kLaRetain,
       mul_msg("linear_attn_retain_bytes", int64_t{1} << 60, 2 * 8192)},
      {"velkora_linear_state_pool", "n_seqs x per_seq",
       [] { velkora_linear_state_pool(int64_t{1} << 32, int64_t{1} << 31, nullptr, nullptr); },
       kLaExports,
       "velkora_linear_state_pool: a pool of 4294967296 x 2147483648 slots overflows a 64-bit "
       "count"},
      // The vision scratch once gave 0 here; the header said both "no check" and "stops".
      {"velkora_vision_gemm_scratch_bytes", "ceil(M / 256) x K",
       [] { velkora_vision_gemm_scratch_bytes(int64_t{1} << 60, int64_t{1} << 40); }, kVision,
       mul_msg("velkora_vision_gemm_scratch_bytes", int64_t{1} << 52, int64_t{1} << 40)},
      // M + 255 once overflowed before the check, which then printed the wrapped operand.
      {"velkora_fused_mlp_workspace_bytes", "M + 255",
       [] {
         // The MLP workspace query needs geometry 1 selected in the child.
         velkora_select_geometry(1);
         // INT64_MAX + 255 would wrap. The report names the operands INT64_MAX and 255 as given,
         // not a wrapped sum.
         velkora_fused_mlp_workspace_bytes(INT64_MAX);
       },
       kMlp, add_msg("fused_mlp_workspace_bytes", INT64_MAX, 255)},
  };
  // Every overflow row runs here.
  expect_refusals(rows);
}

// ---- unknown ids, formats and knob values; geometries without the operation --------------------

TEST(BoundaryDeathTest, UnknownIdsAndGeometries) {
  const auto f = [](uintptr_t at = kAt) { return fake(at); };
  // The geometry unit reports both the no-geometry and the other-geometry refusals.
  const std::string kGeometryUnit = "csrc\\device\\geometry";
  const std::string kMoeKnobs = "csrc\\moe\\grouped_expert_gemm";
  const std::string kKquantSwitch = "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_entry_proj";
  // Builds the message for a format id outside the k-quant set; for example not_kquant(7) begins
  // with 7 is not a k-quant format id. It has no op prefix.
  const auto not_kquant = [](int fmt) {
    return std::to_string(fmt) + " is not a k-quant format id (see kquant_sets's FORMATS list)";
  };
  // Expert formats run 0..4, so 5 is the first unknown id and every expert row uses it.
  const std::string not_expert =
      "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 (MXFP4), 3 (IQ2_S) or 4 (IQ3_S), "
      "got 5";
  // The message for a call made after the selection is cleared with select_geometry_id(-1).
  const std::string no_geometry =
      "no model geometry is selected; call velkora_select_geometry(id) once before any other "
      "entry point";
  // For a geometry that exists but does not carry the operation; the id is printed in the message.
  const auto other_geometry = [](int id) {
    return "geometry " + std::to_string(id) +
           " does not carry this op; it belongs to a model family this build instantiates for "
           "other ids (see velkora_geometry_name)";
  };
  std::vector<Row> rows = {
      // Format ids: the k-quant set, then a set the operation's chain lacks; the expert formats.
      {"velkora_lm_head_kquant_quant_bytes", "fmt", [] { velkora_lm_head_kquant_quant_bytes(7); },
       kCapi, not_kquant(7)},
      {"velkora_lm_head_kquant_meta_bytes", "geometry",
       [] {
         velkora::select_geometry_id(-1);  // none: the C API only selects
         // The meta-size query is refused for the missing geometry before its format is
         // considered, and format 4 is valid anyway.
         velkora_lm_head_kquant_meta_bytes(4);
       },
       kGeometryUnit, no_geometry},
      {"velkora_lm_head_kquant_gguf_bytes", "fmt", [] { velkora_lm_head_kquant_gguf_bytes(24); },
       kCapi, not_kquant(24)},
      {"velkora_linear_in_proj_z_shuffle_w_kquant", "fmt (Q2_K)",
       [=] { (void)velkora_linear_in_proj_z_shuffle_w_kquant(2, f(), f(), f(), nullptr); },
       kKquantSwitch,
       "k-quant format 2 is not in this build's dense-projection set (kquant_sets)"},
      {"velkora_fused_mlp_kquant_bf16_down", "gate_up_fmt",
       [=] {
         // Geometry 1 is selected so the geometry check passes and the gate-up format 7 is what
         // the capi unit refuses.
         velkora_select_geometry(1);
         (void)velkora_fused_mlp_kquant_bf16_down(7, f(), f(), f(), f(), f(), f(), 1, 1, nullptr);
       },
       kCapi, not_kquant(7)},
      {"velkora_fused_mlp_kquant_split_bf16_down", "up_fmt",
       [=] {
         // The up format is the second id; the gate format 4 is valid, so 7 is refused.
         velkora_select_geometry(1);
         (void)velkora_fused_mlp_kquant_split_bf16_down(4, 7, f(), f(), f(), f(), f(), f(), f(),
                                                        f(), 1, 1, nullptr);
       },
       kCapi, not_kquant(7)},
      {"velkora_draft_proj_shuffle_w_kquant", "fmt",
       [=] { (void)velkora_draft_proj_shuffle_w_kquant(0, 7, f(), f(), f(), nullptr); }, kCapi,
       not_kquant(7)},
      {"velkora_draft_proj_kquant", "fmt",
       [=] { (void)velkora_draft_proj_kquant(0, 7, f(), f(), f(), f(), f(), 1, 1, nullptr); },
       kCapi, not_kquant(7)},
      {"velkora_moe_lowbit_gate_up_p1_bytes", "fmt",
       [] { velkora_moe_lowbit_gate_up_p1_bytes(5, 1); }, kCapi, not_expert},
      {"velkora_moe_lowbit_gate_up_p2_bytes", "fmt",
       [] { velkora_moe_lowbit_gate_up_p2_bytes(5, 1); }, kCapi, not_expert},
      {"velkora_moe_lowbit_down_p0_bytes", "fmt", [] { velkora_moe_lowbit_down_p0_bytes(5, 1); },
       kCapi, not_expert},
      {"velkora_moe_lowbit_down_p1_bytes", "fmt", [] { velkora_moe_lowbit_down_p1_bytes(5, 1); },
       kCapi, not_expert},
      {"velkora_moe_lowbit_shuffle_down", "fmt",
       [=] { (void)velkora_moe_lowbit_shuffle_down(5, f(), f(), f(), f(), 1, nullptr); }, kCapi,
       not_expert},
      {"velkora_moe_lowbit_shuffle_gate_up_fused", "fmt",
       [=] { (void)velkora_moe_lowbit_shuffle_gate_up_fused(5, f(), f(), f(), f(), 1, nullptr); },
       kCapi, not_expert},
      // Projection ids; the indexer only geometry 3 has.
      {"velkora_draft_proj_shuffle_w", "id",
       [=] { (void)velkora_draft_proj_shuffle_w(9, f(), f(), nullptr); }, kCapi,
       "draft projection id 9 out of range"},
      {"velkora_qkv_proj_index_shuffle_w", "geometry 0",
       [=] { (void)velkora_qkv_proj_index_shuffle_w(f(), f(), nullptr); }, kQkv,
       "qkv_proj_index_shuffle_w: this geometry has no indexer"},
      // Knob values outside their sets.
      {"velkora_moe_dispatch_force", "tile_rows", [] { velkora_moe_dispatch_force(5, 0); },
       kMoeKnobs, "moe dispatch tile rows must be 0, 16, 64 or 128 (got 5)"},
      {"velkora_moe_lowbit_narrow_force_max_m", "max_m",
       [] { velkora_moe_lowbit_narrow_force_max_m(5); }, kMoeKnobs,
       "max_m must be in 0..4 (got 5)"},
      {"velkora_moe_kquant_narrow_force_max_m", "max_m",
       [] { velkora_moe_kquant_narrow_force_max_m(-1); }, kMoeKnobs,
       "max_m must be in 0..4 (got -1)"},
      {"velkora_moe_fp8_narrow_force_max_m", "max_m",
       [] { velkora_moe_fp8_narrow_force_max_m(9); }, kMoeKnobs, "max_m must be in 0..4 (got 9)"},
      // Geometries without the operation, or none.
      {"velkora_moe_shuffle_router_bytes", "geometry 1",
       [] {
         // Geometry 1 has no router shuffle; the size query dies in the geometry unit.
         velkora_select_geometry(1);
         // The size query takes no arguments, so the selected geometry is its only input.
         velkora_moe_shuffle_router_bytes();
       },
       kGeometryUnit, other_geometry(1)},
      {"velkora_fused_mlp_workspace_bytes", "geometry 0",
       [] { velkora_fused_mlp_workspace_bytes(1); }, kGeometryUnit, other_geometry(0)},
      {"velkora_mlp_down_shuffle_w_fp8", "geometry 0",
       [=] { (void)velkora_mlp_down_shuffle_w_fp8(f(), f(), nullptr); }, kGeometryUnit,
       other_geometry(0)},
      {"velkora_paged_prefill_max_tokens", "geometry",
       [] {
         // Clears the selection so the prefill token query has no geometry to read.
         velkora::select_geometry_id(-1);  // none: the C API only selects
         velkora_paged_prefill_max_tokens();
       },
       kGeometryUnit, no_geometry},
      {"velkora_moe_shuffle_router", "geometry",
       [=] {
         // Clears the selection; the router shuffle is refused for the missing geometry before its
         // null destination is considered.
         velkora::select_geometry_id(-1);  // none: the C API only selects
         (void)velkora_moe_shuffle_router(f(), nullptr, f(), nullptr);
       },
       kGeometryUnit, no_geometry},
  };
  // The k-quant weight re-layouts check the format id first (7 is none).
  using KQuantShuffle = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);
  // K-quant re-layouts sharing one signature. Each is called with format 7 and valid fakes, so the
  // format check is what refuses.
  const struct {
    const char* name;
    KQuantShuffle shuffle;
    int32_t geometry;
  } shuffles[] = {
      {"velkora_lm_head_kquant_shuffle_weight", velkora_lm_head_kquant_shuffle_weight, 0},
      {"velkora_linear_in_proj_qz_shuffle_w_kquant", velkora_linear_in_proj_qz_shuffle_w_kquant, 0},
      {"velkora_linear_in_proj_qkv_shuffle_w_kquant", velkora_linear_in_proj_qkv_shuffle_w_kquant,
       0},
      {"velkora_linear_out_proj_shuffle_w_kquant", velkora_linear_out_proj_shuffle_w_kquant, 0},
      {"velkora_qkv_proj_shuffle_w_kquant", velkora_qkv_proj_shuffle_w_kquant, 0},
      {"velkora_qkv_proj_qk_shuffle_w_kquant", velkora_qkv_proj_qk_shuffle_w_kquant, 0},
      {"velkora_qkv_proj_v_shuffle_w_kquant", velkora_qkv_proj_v_shuffle_w_kquant, 0},
      {"velkora_qkv_proj_q_shuffle_w_kquant", velkora_qkv_proj_q_shuffle_w_kquant, 0},
      {"velkora_mlp_gate_up_shuffle_w_kquant", velkora_mlp_gate_up_shuffle_w_kquant, 1},
      {"velkora_mlp_gate_shuffle_w_kquant", velkora_mlp_gate_shuffle_w_kquant, 1},
      {"velkora_mlp_up_shuffle_w_kquant", velkora_mlp_up_shuffle_w_kquant, 1},
      {"velkora_mlp_down_shuffle_w_kquant", velkora_mlp_down_shuffle_w_kquant, 1},
  };
  // The lambda copies k and the pointer factory f. The geometry is selected inside the child,
  // after expect_refusals selects 0.
  for (const auto& k : shuffles)
    rows.push_back({k.name, "fmt",
                    [k, f] {
                      velkora_select_geometry(k.geometry);
                      (void)k.shuffle(7, f(), f(), f(), nullptr);
                    },
                    kCapi, not_kquant(7)});
  // All unknown-id and geometry rows run here.
  expect_refusals(rows);
}

// ---- each message form, whole: path, line and text ----------------------------------------------

TEST(BoundaryDeathTest, EachMessageFormExactly) {
  // One case per message form with its exact line: fatal_regex pins path, line and message
  // together. Worked values: kTwo32 + 1 prints 4294967297; stride 8204 is 4 elements off a
  // multiple of 8; the KV pool with the second type gives 2^50 x 8192; the variant rows print 72 +
  // 2^32 = 4294967368, and 1152 + 9 x 2^32 = 38654706816 from 16 + 2^29 heads of 72.
  const struct {
    const char* what;
    std::function<void()> call;
    std::string path;
    // The source line of the check that prints the report; any other line fails the case.
    int line;
    std::string message;
  } cases[] = {
      {"null", [] { velkora_model_config(nullptr); }, kCapi, 93,
       "velkora_model_config: out is null"},
      {"range", with<Norm>([](Norm& n) { n.M = kTwo32 + 1; }, &Norm::run), kRmsnorm, 26,
       "rmsnorm: M must lie in 1..2147483647 (got 4294967297)"},
      {"negative", [] { velkora_shuffle_bytes(-5); }, kCapi, 127,
       "velkora_shuffle_bytes: n must not be negative (got -5)"},
      {"multiple", with<Shuffle>([](Shuffle& sh) { sh.N = 1000; }, &Shuffle::scales),
       kScaleShuffle, 27, "proj_scale_shuffle_fp8: N must be a multiple of 128 (got 1000)"},
      {"alignment", with<Norm>([](Norm& n) { n.weight = skewed(); }, &Norm::run), kRmsnorm, 34,
       "rmsnorm: weight must be 16-byte aligned (got 0x100002)"},
      {"element alignment",
       [] {
         (void)velkora_qwen4exp_hc_lowrank_act(fake<char>(kAt + 2), fake(kAt), 1, 320, 384, 0, 4,
                                               nullptr);
       },
       kHyper, 329, "qwen4exp_hc_lowrank_act: in must be 4-byte aligned (got 0x100002)"},
      {"real not negative",
       [] {
         (void)velkora_qwen4exp_indexer_q(fake(kAt), 512, fake<float>(kAt), fake<float>(kAt),
                                          fake<float>(kAt), fake(kAt), 1, 4, 128, -0.5f, nullptr);
       },
       "csrc\\attention\\mla\\qsa_indexer", 673,
       "qwen4exp_indexer_q: alpha must not be negative (got -0.5)"},
      {"stride", with<QkNorm>([](QkNorm& q) { q.stride = 8200 + 4; }, &QkNorm::run), kQkNorm, 27,
       "qk_norm: row_stride must keep rows 16-byte aligned (got 8204 elements of 2 bytes)"},
      {"product", [] { int64_t k, v; velkora_kv_pool_bytes(int64_t{1} << 50, 16, 1, &k, &v); },
       kKvExports, 44,
       "velkora_kv_pool_bytes: size overflows int64 (1125899906842624 x 8192)"},
      {"sum", [] { velkora_paged_window_blocks(INT64_MAX, 1, 1); }, kKvExports, 112,
       "velkora_paged_window_blocks: size overflows int64 (9223372036854775807 + 1)"},
      // K of a k-quant GEMM in whole blocks of its format (256 weights for Q4_K): K = 32 and
      // K = 640 once returned success.
      {"block", with<Gemm>([](Gemm& g) { g.K = 32; }, &Gemm::kquant), kGemmExports, 23,
       "velkora_gemm_kquant_a: K must be a multiple of 256 (got 32)"},
      {"block", with<Gemm>([](Gemm& g) { g.K = 640; }, &Gemm::kquant), kGemmExports, 23,
       "velkora_gemm_kquant_a: K must be a multiple of 256 (got 640)"},
      // Draft 0 carries no rows 6 and 7: the report names the row.
      {"projection",
       [] {
         // With this shape the active draft is draft 0, which carries no projections 6 and 7, so
         // the report names the id, its label and the draft.
         velkora_select_draft(VelkoraDraftShape{2048, 6, 32, 8, 128, 6144, 8});
         // The scratch query with projection 6 and M = 4 is refused for the projection before M
         // matters.
         velkora_draft_proj_scratch_bytes(6, 4, 1);
       },
       kDraftRows, 37, "draft projection 6 (draft_conv_proj): draft 0 has no such projection"},
      {"projection",
       [] {
         // Each case selects the draft inside its own child.
         velkora_select_draft(VelkoraDraftShape{2048, 6, 32, 8, 128, 6144, 8});
         (void)velkora_draft_proj(7, fake(kAt), fake(kAt), fake(kAt), fake(kAt), 1, 1, nullptr);
       },
       kDraftRows, 37,
       "draft projection 7 (draft_selector_hidden): draft 0 has no such projection"},
      // A width beyond int32 has no variant: 72 + 2^32 was once taken for 72.
      {"variant",
       [] {
         (void)velkora_vision_rope_qk(fake(kAt), fake<float>(kAt), fake<float>(kAt), 1,
                                      16 * (72 + kTwo32), 16, 72 + kTwo32, nullptr);
       },
       "include\\velkora\\dispatch", 52, "no compiled variant for 4294967368"},
      {"variant",
       [] {
         (void)velkora_vision_attn(fake(kAt), fake(kAt), fake(kAt), fake(kAt), 1,
                                   1152 + 9 * kTwo32, 16 + (int64_t{1} << 29), 72, nullptr);
       },
       "include\\velkora\\dispatch", 52, "no compiled variant for 38654706816"},
  };
  // Each case runs in its own child with geometry 0 selected first, like the table rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          velkora_select_geometry(0);
          c.call();
        },
        fatal_regex(c.path, c.line, c.message));
  }
}

// ---- what must still pass -----------------------------------------------------------------------

// A call that launches nothing for its counts checks no pointer: null buffers pass.
TEST(Boundary, EmptyCallsTakeNullBuffers) {
  // Geometry 0 for the body of the test.
  velkora::test::ScopedGeometry geo(0);
  // Records launches so the test can end by asserting none were enqueued.
  vkrt::ScopedOptions o({.record = true});
  // Zero rows: the norm accepts every pointer null and returns hipSuccess.
  EXPECT_EQ(velkora_rmsnorm(nullptr, nullptr, nullptr, 0, 1e-6f, nullptr), hipSuccess);
  EXPECT_EQ(velkora_rmsnorm_residual(nullptr, nullptr, nullptr, nullptr, 0, 1e-6f, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_qk_norm(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1e-6f, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_qk_norm_rope_split_k(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, 0, 1e-6f, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_rope_cos_sin(nullptr, nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_rope_apply_q(nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_reshape_and_cache(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 16,
                                      nullptr),
            hipSuccess);
  // A token count of -3 also takes the empty path here.
  EXPECT_EQ(velkora_resolve_slots(nullptr, 0, nullptr, nullptr, nullptr, -3, 16, nullptr),
            hipSuccess);
  // Zero requests with zero strides and slots: no pointer is checked.
  EXPECT_EQ(velkora_paged_attn_decode(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, 0, 0, nullptr, 1.0f, 1, 16, 0, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_paged_attn_prefill(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0, 0, 0, 1.0f, 16, nullptr, nullptr, nullptr, 0,
                                       0),
            hipSuccess);
  EXPECT_EQ(velkora_attn_out_scale_oproj(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 1,
                                         nullptr),
            hipSuccess);
  // M = 0 with format 4 and every pointer null.
  EXPECT_EQ(velkora_attn_oproj_shuffled_a_kquant(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  // M = 0: the formats and the geometry are checked, nothing else.
  EXPECT_EQ(velkora_fused_moe_kquant_split(4, 4, 8, 8, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr),
            hipSuccess);
  // Routed format 0 and shared format 8 with M = 0: the formats and the geometry pass, and nothing
  // else is checked.
  EXPECT_EQ(velkora_moe_experts_lowbit_split_tid2eid(0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, 0, nullptr),
            hipSuccess);
  // B = -1 and M = 0 for the prefill (0) and decode (2) paths. With no rows, B's sign is not
  // checked.
  for (int32_t mode : {0, 2})
    EXPECT_EQ(velkora_fused_linear_attn(
                  nullptr, nullptr, nullptr, 1e-6f, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  0, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                  nullptr, -1, 0, mode, nullptr, nullptr, nullptr, nullptr),
              hipSuccess)
        << mode;
  // B = 0 or T = 0: of the advance's pointers only the retained blocks are read.
  EXPECT_EQ(velkora_linear_attn_advance(fake(kAt), fake(kAt), fake(kAt), nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, 0, 5, nullptr),
            hipSuccess);
  // B = 3 sequences with T = 0 steps pass with every pointer null and a stride of 64.
  EXPECT_EQ(velkora_gated_delta_rule_decode_readonly(nullptr, nullptr, nullptr, 64, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, 3, 0,
                                                     nullptr),
            hipSuccess);
  // With the third argument 0, the slot query returns null instead of refusing its null out.
  EXPECT_EQ(velkora_linear_state_slots(0, -1, 0, 4, nullptr), nullptr);
  // No sequences need no query blocks.
  EXPECT_EQ(velkora_prefill_q_blocks(nullptr, 0), 0);
  // n = 0 writes nothing, so a null map is accepted.
  velkora_prefill_q_block_map(nullptr, 0, nullptr);
  // Lengths 0 and -4 produce no query block, so the null map is never written.
  const int32_t empty_lens[] = {0, -4};
  velkora_prefill_q_block_map(empty_lens, 2, nullptr);  // no block, nothing written
  // Reading 0 bytes with a null reader, path and destination returns 0.
  EXPECT_EQ(velkora_file_reader_read(nullptr, nullptr, 0, 0, nullptr, nullptr), 0);
  // None of the calls above enqueued a launch.
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The largest counts and sizes the checks accept: launches are recorded with their full grids
// and size queries give exact values.
TEST(Boundary, LargestValidArgumentsPass) {
  velkora::test::ScopedGeometry geo(0);
  // Records launches with their grids and statuses, taken back with take_launches.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // 2147483647 rows is the top of rmsnorm's range. The first record shows grid x 2147483647, one
  // block per row.
  EXPECT_EQ(velkora_rmsnorm(fake(kAt), fake(kAt), fake(kAt), 2147483647, 1e-6f, nullptr),
            hipSuccess);
  // A page of INT32_MAX with one token and block-table stride 0.
  EXPECT_EQ(velkora_resolve_slots(fake<int32_t>(kAt), 0, fake<int32_t>(kAt), fake<int32_t>(kAt),
                                  fake<int32_t>(kAt), 1, INT32_MAX, nullptr),
            hipSuccess);
  // n = 2147483647 x 8 gives grid x 2147483647 in recs[2], eight positions a block.
  EXPECT_EQ(velkora_rope_cos_sin(fake<int64_t>(kAt), fake<float>(kAt), fake<float>(kAt),
                                 fake<float>(kAt), 2147483647LL * 8, nullptr),
            hipSuccess);
  Shuffle sh;
  sh.N = int64_t{1} << 23;
  // N/128 x K/128 = 2^16 x 2^16 = 2^32 scales. At 256 a block that is 2^24 blocks, the grid of
  // recs[3].
  sh.K = int64_t{1} << 23;  // 2^32 scales: 2^24 blocks
  sh.scales();
  const auto recs = vkrt::take_launches();
  // One launch per call, in call order: norm, slot resolution, rotary table, scale re-layout.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].grid.x, 2147483647u);
  EXPECT_EQ(recs[0].status, hipSuccess);
  EXPECT_EQ(recs[2].grid.x, 2147483647u);
  EXPECT_EQ(recs[3].grid.x, 1u << 24);
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;

  int64_t k = 0, v = 0;
  // INT64_MAX >> 14 blocks x 16384 bytes gives (INT64_MAX >> 14) << 14, the largest page-16 pool
  // whose product fits; the value pool is the same size.
  velkora_kv_pool_bytes(INT64_MAX >> 14, 16, 0, &k, &v);
  EXPECT_EQ(k, (INT64_MAX >> 14) << 14);
  EXPECT_EQ(v, k);
  // ceil(INT64_MAX / 16) = INT64_MAX / 16 + 1, formed without INT64_MAX + 15 overflowing. 17
  // tokens need 2 pages.
  EXPECT_EQ(velkora_kv_blocks_for(INT64_MAX, 16), INT64_MAX / 16 + 1);
  EXPECT_EQ(velkora_kv_blocks_for(17, 16), 2);
  // INT64_MAX + 0 does not overflow, and page 1 leaves the count unchanged.
  EXPECT_EQ(velkora_paged_window_blocks(INT64_MAX, 0, 1), INT64_MAX);
  EXPECT_EQ(velkora_paged_window_blocks(17, 33, 16), 2 + 3);
  // Two slots per request: 1073741823 x 2 = 2147483646.
  EXPECT_EQ(velkora_paged_decode_num_slots(2147483647 / 2), 2147483647 / 2 * 2);
  // The shuffle size of n bytes is n, even at INT64_MAX.
  EXPECT_EQ(velkora_shuffle_bytes(INT64_MAX), INT64_MAX);
  // Zero slots need no workspace, whatever the row count.
  EXPECT_EQ(velkora_paged_decode_workspace_size(0, 8), 0);
  EXPECT_EQ(velkora_gemm_kquant_a_ws_bytes(0, 2048), 0);
  // ceil(257 / 256) = 2 row blocks x K 2048 x 512 = 2097152 bytes.
  EXPECT_EQ(velkora_gemm_kquant_a_ws_bytes(257, 2048), 2 * 2048 * 512);
  EXPECT_EQ(velkora_lm_head_scratch_bytes(0), 0);
  // The LM head needs no scratch at 0 or 32 rows.
  EXPECT_EQ(velkora_lm_head_scratch_bytes(32), 0);
}

// The exports with nothing to refuse: any argument has a defined answer (ids without a name, caps
// of 0 or below, null buffers where the header makes them optional), and the knobs take any value
// their header allows.
TEST(Boundary, ExportsWithoutRefusalsAnswerAnyArgument) {
  velkora::test::ScopedGeometry geo(0);
  // The ABI version these tests are written against.
  EXPECT_EQ(velkora_abi_version(), 58);
  // Unknown ids, both above and below the range, return 1 and leave the selection unchanged.
  EXPECT_EQ(velkora_select_geometry(99), 1);
  EXPECT_EQ(velkora_select_geometry(-1), 1);
  EXPECT_EQ(velkora_active_geometry(), 0);  // left as it was
  char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // An unknown id writes an empty string into a buffer with room, and returns 0.
  EXPECT_EQ(velkora_geometry_name(-1, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');
  buf[0] = 'x';
  // Returns the name's full length, 15, whatever the buffer. A negative size copies nothing, a
  // null buffer is accepted, and size 4 copies three characters plus the terminator.
  EXPECT_EQ(velkora_geometry_name(0, buf, -1), 15);  // "qwen3.6-35b-a3b", nothing copied
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(velkora_geometry_name(0, nullptr, 8), 15);
  EXPECT_EQ(velkora_geometry_name(0, buf, 4), 15);
  EXPECT_EQ(std::string(buf), "qwe");
  EXPECT_EQ(velkora_draft_count(), 2);
  const int32_t draft = velkora_active_draft();
  // A zero shape matches no draft: the call returns 1 and the active draft stays as it was.
  EXPECT_EQ(velkora_select_draft(VelkoraDraftShape{}), 1);
  EXPECT_EQ(velkora_active_draft(), draft);
  // Id 2 is past the two drafts, and INT32_MIN with no buffer also gives 0.
  EXPECT_EQ(velkora_draft_name(2, buf, sizeof buf), 0);
  EXPECT_EQ(velkora_draft_name(INT32_MIN, nullptr, 0), 0);
  // Draft 0's name has length 22, returned even with no buffer and a negative size.
  EXPECT_EQ(velkora_draft_name(0, nullptr, -5), 22);  // "qwen3.6-35b-a3b-dflash"
  EXPECT_EQ(velkora_sampling_max_k(), 1024);
  EXPECT_EQ(velkora_synchronize(nullptr), hipSuccess);
  int64_t sizes[2] = {-1, -1};
  // Returns 1 for every capacity shown. Only the capacity of 2 writes sizes[0] = 16, and sizes[1]
  // stays -1, so at most one entry is written.
  EXPECT_EQ(velkora_kv_block_sizes(nullptr, 4), 1);
  EXPECT_EQ(velkora_kv_block_sizes(sizes, -1), 1);
  EXPECT_EQ(velkora_kv_block_sizes(sizes, 0), 1);
  EXPECT_EQ(sizes[0], -1);
  EXPECT_EQ(velkora_kv_block_sizes(sizes, 2), 1);
  EXPECT_EQ(sizes[0], 16);
  EXPECT_EQ(sizes[1], -1);
  // Query tokens per decode request and prefill token cap for geometry 0.
  EXPECT_EQ(velkora_paged_decode_max_q_tokens(), 8);
  EXPECT_EQ(velkora_paged_prefill_max_tokens(), 262144);
  EXPECT_EQ(velkora_vision_supported_head_dims(nullptr, 0), 1);
  EXPECT_EQ(velkora_vision_supported_ln_hidden(nullptr, -3), 1);
  // The router shuffle buffer size for geometry 0.
  EXPECT_EQ(velkora_moe_shuffle_router_bytes(), 1052672);
  EXPECT_EQ(velkora_moe_lowbit_gate_up_stride(0), 128);
  EXPECT_EQ(velkora_moe_lowbit_down_stride(0), 128);
  // The down stride grows by 2048 per unit of the argument on top of 128: 0 gives 128 and 2 gives
  // 4224.
  EXPECT_EQ(velkora_moe_lowbit_down_stride(2), 2 * 2048 + 128);
  EXPECT_EQ(velkora_moe_variant_count(), 3);
  // Indices outside 0..2 name the automatic choice, and 3 equals the variant count, so it is
  // already outside.
  for (int32_t i : {-1, 3, INT32_MAX, INT32_MIN})
    EXPECT_STREQ(velkora_moe_variant_name(i), "auto") << i;
  EXPECT_STREQ(velkora_moe_variant_name(2), "variant-2");
  // Any variant index is taken (an unknown one is the choice by M); the split flag is any int.
  velkora_moe_variant_force(INT32_MIN);
  // Force calls have no return value; the test only requires that any index or flag is taken
  // without a report.
  velkora_moe_variant_force(7);
  velkora_moe_lowbit_force_split(-3);
  velkora_moe_lowbit_force_split(0);
  // Destroying a null reader returns without a report.
  velkora_file_reader_destroy(nullptr);
}

// A status no enumerator names gets the runtime's text for an unknown error.
TEST(Boundary, ErrorStringOfAnyInt) {
  // error_string_of_int turns any int into the runtime's text. Known statuses get their own
  // string, and every other int gets the unknown-error text.
  const std::string unknown = hipGetErrorString(hipErrorUnknown);
  const struct {
    int value;
    std::string text;
  } cases[] = {{0, hipGetErrorString(hipSuccess)},
               {301, hipGetErrorString(hipErrorFileNotFound)},
               {999, unknown},
               {-1, unknown},
               {9999, unknown},
               {INT32_MIN, unknown}};
  // Each case compares the whole string, so a near match fails.
  for (const auto& c : cases)
    EXPECT_EQ(std::string(error_string_of_int(c.value)), c.text) << c.value;
}

// Frequencies whose angle is infinite, NaN or beyond the exact reduction give NaN; ordinary ones
// keep their values (cos 0 = 1 at position 0).
TEST(Boundary, RotaryTablesOfHostileFrequenciesAreNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 32 frequencies per position. cos and sin hold 3 x 32 floats, indexed as row x 32 + pair.
  std::vector<float> freq(32, 1e-3f);
  freq[1] = inf;
  freq[2] = -inf;
  freq[3] = nan;
  freq[4] = 1e30f;
  // At position 1 the angle is 2^52 itself, which the test treats as beyond exact reduction, so
  // NaN is expected.
  freq[5] = 0x1p52f;  // at position 1 the angle reaches 2^52
  // Row 0 is position 1, row 1 is position 0 and row 2 is INT64_MAX, which fills indices 0..31,
  // 32..63 and 64..95.
  const std::vector<int64_t> pos = {1, 0, INT64_MAX};
  velkora::test::DeviceBuffer<int64_t> dpos(pos);
  velkora::test::DeviceBuffer<float> dfreq(freq), dcos(3 * 32), dsin(3 * 32);
  // Real device buffers: this test reads the tables back, so it cannot use fake addresses.
  ASSERT_EQ(velkora_rope_cos_sin(dpos.get(), dfreq.get(), dcos.get(), dsin.get(), 3, nullptr),
            hipSuccess);
  const auto c = dcos.host(), s = dsin.host();
  for (int pair : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(pair);
    // Position 1: inf, -inf, NaN, 1e30 and 2^52 all give NaN for both cos and sin.
    EXPECT_TRUE(std::isnan(c[pair]) && std::isnan(s[pair]));              // position 1
    EXPECT_TRUE(std::isnan(c[64 + pair]) && std::isnan(s[64 + pair]));    // position 2^63 - 1
  }
  // Pair 0 at position 1 is the ordinary angle 1e-3, compared with the host's values.
  EXPECT_FLOAT_EQ(c[0], static_cast<float>(std::cos(1e-3)));
  EXPECT_FLOAT_EQ(s[0], static_cast<float>(std::sin(1e-3)));
  // Position 0: 0 x inf and 0 x NaN are NaN, 0 x 1e30 and 0 x 2^52 an angle of 0.
  for (int pair : {1, 2, 3}) EXPECT_TRUE(std::isnan(c[32 + pair])) << pair;
  // 0 x 1e-3, 0 x 1e30 and 0 x 2^52 are all 0, and cos 0 = 1.
  for (int pair : {0, 4, 5}) EXPECT_EQ(c[32 + pair], 1.0f) << pair;
  // (2^63 - 1) x 1e-3 is about 9.2e15, above 2^52, which is about 4.5e15.
  EXPECT_TRUE(std::isnan(c[64]));  // (2^63 - 1) x 1e-3 is beyond 2^52
}

// The reader keeps to regular files: a FIFO without a writer, a directory and a character device
// fail at once with the open-failure status (a FIFO once blocked the open for ever).
TEST(Boundary, ReaderRefusesFilesThatAreNotRegular) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velkora-boundary-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  // No writer ever opens the FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Queue depth 2, 4096-byte buffers and 3 buffers, inside the ranges the OversizedCounts rows
  // check.
  FileReader* reader = velkora_file_reader_create(2, 4096, 3);
  ASSERT_NE(reader, nullptr);
  // A real destination buffer, so the read fails only on the path.
  velkora::test::DeviceBuffer<char> dst(4096);
  for (const std::string& path : {fifo, dir.string(), std::string("/dev/zero")})
    EXPECT_EQ(velkora_file_reader_read(reader, path.c_str(), 0, 100, dst.get(), nullptr),
              hipErrorFileNotFound)
        << path;
  velkora_file_reader_destroy(reader);
  // Removes the FIFO and the directory together.
  std::filesystem::remove_all(dir);
}

// ---- the geometry-2 projections -----------------------------------------------------------------
// After their format and id checks and the geometry, both exports refuse a negative M and one the
// id's grids cannot hold (decode: 65535 row blocks of 32; prefill: the re-layout's and the GEMM's
// blocks in x); the k-quant export also null buffers and planes at M > 0. An M whose size would
// overflow int64 is refused as too large before any arithmetic.

const std::string kDsv4Exports = "csrc\\capi\\dsv4_proj_exports";

TEST(BoundaryDeathTest, Dsv4Projections) {
  // Builds a k-quant projection call on geometry 2. id, M, mode and four pointers vary; format 4
  // and a fake scratch are fixed.
  const auto kq = [](int32_t which, int64_t M, int32_t mode, const void* x, const void* wq,
                     const void* wm, void* out) {
    return [=] {
      velkora_select_geometry(2);
      (void)velkora_dsv4_proj_kquant(which, 4, x, wq, wm, fake(kAt), out, M, mode, nullptr);
    };
  };
  // Builds the matching scratch-size query for an id and M.
  const auto size = [](int32_t which, int64_t M) {
    return [=] {
      velkora_select_geometry(2);
      velkora_dsv4_proj_scratch_bytes(which, M);
    };
  };
  const char* const kq_name = "velkora_dsv4_proj_kquant";
  const char* const size_name = "velkora_dsv4_proj_scratch_bytes";
  void* const p = fake(kAt);
  // 65535 x 32 = 2097120 rows.
  const int64_t decode_max = 65535 * 32;
  // The prefill bounds by id are multiples of 256 just below powers of two: 2147483392 = 2^31 -
  // 256, 1073741568 = 2^30 - 256, 536870656 = 2^29 - 256 and 268435200 = 2^28 - 256. The mode-2
  // rows, for ids 0 and 5, use the decode bound.
  const std::vector<Row> rows = {
      {kq_name, "M", kq(0, -1, 2, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, decode_max, -1)},
      {kq_name, "M", kq(1, -1, 0, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, 2147483392, -1)},
      {kq_name, "M", kq(5, decode_max + 1, 2, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, decode_max, decode_max + 1)},
      {kq_name, "M", kq(8, 268435201, 0, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, 268435200, 268435201)},
      {kq_name, "M", kq(10, kTwo32 + 1, 0, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, 1073741568, kTwo32 + 1)},
      {kq_name, "M", kq(5, INT64_MAX, 1, p, p, p, p), kDsv4Exports,
       range_msg(kq_name, "M", 0, 536870656, INT64_MAX)},
      {kq_name, "x", kq(0, 1, 2, nullptr, p, p, p), kDsv4Exports, null_msg(kq_name, "x")},
      {kq_name, "w_quant", kq(1, 1, 2, p, nullptr, p, p), kDsv4Exports,
       null_msg(kq_name, "w_quant")},
      {kq_name, "w_meta", kq(6, 300, 0, p, p, nullptr, p), kDsv4Exports,
       null_msg(kq_name, "w_meta")},
      {kq_name, "out", kq(8, 1, 2, p, p, p, nullptr), kDsv4Exports, null_msg(kq_name, "out")},
      {size_name, "M", size(2, -1), kDsv4Exports,
       range_msg(size_name, "M", 0, 1073741568, -1)},
      {size_name, "M", size(1, 2147483393), kDsv4Exports,
       range_msg(size_name, "M", 0, 2147483392, 2147483393)},
      // M x 8 x N x 4 would overflow int64
      {size_name, "M", size(6, INT64_MAX / 16), kDsv4Exports,
       range_msg(size_name, "M", 0, 2147483392, INT64_MAX / 16)},
  };
  // All rows run with geometry 0 first and geometry 2 selected by the call.
  expect_refusals(rows);
}

// M = 0 takes null buffers and scratch; the largest M of each mode is launched with its full grids
// and sized exactly.
TEST(Boundary, Dsv4ProjectionsAtTheirBounds) {
  velkora::test::ScopedGeometry geo(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // M = 0 in both modes with every pointer null, including the scratch.
  for (int32_t mode : {0, 2})
    EXPECT_EQ(velkora_dsv4_proj_kquant(5, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0, mode,
                                       nullptr),
              hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // Zero rows need zero scratch.
  EXPECT_EQ(velkora_dsv4_proj_scratch_bytes(3, 0), 0);
  // QUp: 65535 row blocks of 32 in decode; in prefill 2147483392 rows, whose GEMM fills grid x
  // (8388607 x 256 blocks) and whose re-layout (1073741696 blocks) does not.
  EXPECT_EQ(velkora_dsv4_proj_kquant(1, 4, fake(kAt), fake(kAt), fake(kAt), nullptr, fake(kAt),
                                     65535 * 32, 2, nullptr),
            hipSuccess);
  // A prefill of 2147483392 rows, with a scratch this time.
  EXPECT_EQ(velkora_dsv4_proj_kquant(1, 4, fake(kAt), fake(kAt), fake(kAt), fake(kAt), fake(kAt),
                                     2147483392, 0, nullptr),
            hipSuccess);
  const auto recs = vkrt::take_launches();
  // One decode launch, then the prefill's re-layout and GEMM.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].grid.y, 65535u);
  // The re-layout grid is 1073741696 = 2147483392 / 2.
  EXPECT_EQ(recs[1].grid.x, 1073741696u);
  // The GEMM grid is 8388607 x 256 = 2147483392 blocks, within 255 of 2^31 - 1.
  EXPECT_EQ(recs[2].grid.x, 8388607u * 256);
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
  // 2147483392 rows x 2048 bytes, exact in int64.
  EXPECT_EQ(velkora_dsv4_proj_scratch_bytes(1, 2147483392), 2147483392LL * 2048);
  // 268435200 rows x 32768 bytes for id 8.
  EXPECT_EQ(velkora_dsv4_proj_scratch_bytes(8, 268435200), 268435200LL * 32768);
}

}  // namespace

// ---- the DFlash drafts' attention layers --------------------------------------------------------

// Every row dies with its report with draft 1 selected.
void expect_draft_refusals(const std::vector<Row>& rows) {
  // Like expect_refusals, but the child selects draft 1's shape before the call and does not
  // select a geometry.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.export_name) + " / " + row.arg);
    // The draft check runs first in these exports, so a row whose argument is also bad would
    // otherwise die for the missing draft.
    EXPECT_DEATH(
        {
          VelkoraDraftShape s;
          velkora_draft_shape(1, &s);
          velkora_select_draft(s);
          row.call();
        },
        report_regex(row));
  }
}

// Each row dies with its report with draft 1 selected (the draft check comes first).
TEST(BoundaryDeathTest, DraftAttentionLayers) {
  const std::string kDraftRope = "csrc\\dflash\\draft_rope_norm";
  const std::string kDraftAttn = "csrc\\dflash\\attention";
  void* p = fake<char>(kAt);
  auto* i32 = fake<int32_t>(kAt);
  auto* f = fake<float>(kAt);
  auto* pos = fake<int64_t>(kAt);
  const int64_t big = int64_t{1} << 40;
  // Grid x limit 2^31 - 1. The rows' bounds: rope n up to kGridX x 256 / 64 = 8589934588, qk norm
  // n up to kGridX x 16 / 40 = 858993458, and per-request slots up to kGridX / 8 = 268435455.
  constexpr int64_t kGridX = 2147483647;
  // The qk norm's stride 6148 is 4 off a multiple of 8. The cache writer's null k is reported by
  // the shared cache unit under reshape_and_cache.
  const std::vector<Row> rows = {
      {"velkora_draft_rope_cos_sin", "positions",
       [=] { (void)velkora_draft_rope_cos_sin(nullptr, f, f, f, 1, nullptr); }, kDraftRope,
       null_msg("draft_rope_cos_sin", "positions")},
      {"velkora_draft_rope_cos_sin", "n",
       [=] { (void)velkora_draft_rope_cos_sin(pos, f, f, f, -1, nullptr); }, kDraftRope,
       range_msg("draft_rope_cos_sin", "n", 1, kGridX * 256 / 64, -1)},
      {"velkora_draft_qk_norm_rope", "qk",
       [=] { (void)velkora_draft_qk_norm_rope(skewed(), 6144, p, p, f, f, p, p, 1, 1e-6f, nullptr); },
       kDraftRope, align_msg("draft_qk_norm_rope", "qk")},
      {"velkora_draft_qk_norm_rope", "row_stride",
       [=] { (void)velkora_draft_qk_norm_rope(p, 6148, p, p, f, f, p, p, 1, 1e-6f, nullptr); },
       kDraftRope, stride_msg("draft_qk_norm_rope", "row_stride", 6148)},
      {"velkora_draft_qk_norm_rope", "n",
       [=] { (void)velkora_draft_qk_norm_rope(p, 6144, p, p, f, f, p, p, -1, 1e-6f, nullptr); },
       kDraftRope, range_msg("draft_qk_norm_rope", "n", 1, kGridX * 16 / 40, -1)},
      {"velkora_draft_qk_norm_rope", "q_weight",
       [=] { (void)velkora_draft_qk_norm_rope(p, 6144, nullptr, p, f, f, p, p, 1, 1e-6f, nullptr); },
       kDraftRope, null_msg("draft_qk_norm_rope", "q_weight")},
      {"velkora_draft_k_norm_rope", "row_stride",
       [=] { (void)velkora_draft_k_norm_rope(p, -8, p, f, f, p, 1, 1e-6f, nullptr); }, kDraftRope,
       neg_msg("draft_k_norm_rope", "row_stride", -8)},
      {"velkora_draft_k_norm_rope", "k_out",
       [=] { (void)velkora_draft_k_norm_rope(p, 1024, p, f, f, skewed(), 1, 1e-6f, nullptr); },
       kDraftRope, align_msg("draft_k_norm_rope", "k_out")},
      {"velkora_draft_reshape_and_cache", "tokens",
       [=] { (void)velkora_draft_reshape_and_cache(p, p, 8, 8, p, p, i32, -1, 16, nullptr); },
       kDraftAttn, neg_msg("draft_reshape_and_cache", "tokens", -1)},
      {"velkora_draft_reshape_and_cache", "k",
       [=] { (void)velkora_draft_reshape_and_cache(nullptr, p, 8, 8, p, p, i32, 1, 16, nullptr); },
       kCache, null_msg("reshape_and_cache", "k")},
      {"velkora_draft_paged_attn", "requests",
       [=] {
         (void)velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, -1, 24, 40, f, 1.0f, 4, 16,
                                        nullptr);
       },
       kDraftAttn, range_msg("draft_paged_attn", "requests", 1, kGridX, -1)},
      {"velkora_draft_paged_attn", "num_slots",
       [=] {
         (void)velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 1, 24, kTwo32, f, 1.0f, 4, 16,
                                        nullptr);
       },
       kDraftAttn, range_msg("draft_paged_attn", "num_slots", 1, kGridX, kTwo32)},
      {"velkora_draft_paged_attn", "q",
       [=] {
         (void)velkora_draft_paged_attn(skewed(), i32, p, p, p, i32, i32, 1, 24, 40, f, 1.0f, 4,
                                        16, nullptr);
       },
       kDraftAttn, align_msg("draft_paged_attn", "q")},
      {"velkora_draft_paged_attn", "workspace",
       [=] {
         (void)velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 1, 24, 40, nullptr, 1.0f, 4, 16,
                                        nullptr);
       },
       kDraftAttn, null_msg("draft_paged_attn", "workspace")},
      {"velkora_draft_paged_attn_plan", "requests",
       [=] { (void)velkora_draft_paged_attn_plan(i32, i32, -1, 40, 1, 0, nullptr); }, kDraftAttn,
       neg_msg("draft_paged_attn_plan", "requests", -1)},
      {"velkora_draft_paged_attn_plan", "num_slots",
       [=] { (void)velkora_draft_paged_attn_plan(i32, i32, 1, kTwo32, 1, 0, nullptr); },
       kDraftAttn, range_msg("draft_paged_attn_plan", "num_slots", 0, kGridX, kTwo32)},
      {"velkora_draft_paged_attn_plan", "seq_lens",
       [=] { (void)velkora_draft_paged_attn_plan(nullptr, i32, 1, 40, 1, 0, nullptr); },
       kDraftAttn, null_msg("draft_paged_attn_plan", "seq_lens")},
      {"velkora_draft_paged_attn_num_slots", "requests",
       [] { (void)velkora_draft_paged_attn_num_slots(-1); }, kDraftAttn,
       range_msg("draft_paged_attn_num_slots", "requests", 0, kGridX / 8, -1)},
      {"velkora_draft_paged_attn_plan_elems", "requests",
       [] { (void)velkora_draft_paged_attn_plan_elems(-1, 40); }, kDraftAttn,
       neg_msg("draft_paged_attn_plan_elems", "requests", -1)},
      {"velkora_draft_paged_attn_plan_elems", "num_slots x 4",
       [] { (void)velkora_draft_paged_attn_plan_elems(1, int64_t{1} << 62); }, kDraftAttn,
       mul_msg("draft_paged_attn_plan_elems", int64_t{1} << 62, 4)},
      {"velkora_draft_paged_attn_workspace_size", "block_rows",
       [] { (void)velkora_draft_paged_attn_workspace_size(40, -1); }, kDraftAttn,
       neg_msg("draft_paged_attn_workspace_size", "block_rows", -1)},
      {"velkora_draft_paged_attn_workspace_size", "num_slots x block_rows",
       [=] { (void)velkora_draft_paged_attn_workspace_size(big, big); }, kDraftAttn,
       mul_msg("draft_paged_attn_workspace_size", big, big)},
  };
  // Each row runs with draft 1's shape selected.
  expect_draft_refusals(rows);
}

// With a draft selected, calls that launch nothing for their counts take null buffers.
TEST(Boundary, DraftLayersWithoutRowsTakeNullBuffers) {
  VelkoraDraftShape s;
  // Draft 0 here, not 1.
  velkora_draft_shape(0, &s);
  velkora_select_draft(s);
  vkrt::ScopedOptions o({.record = true});
  EXPECT_EQ(velkora_draft_rope_cos_sin(nullptr, nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_draft_qk_norm_rope(nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0, 1e-6f, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_draft_k_norm_rope(nullptr, 3, nullptr, nullptr, nullptr, nullptr, 0, 1e-6f,
                                      nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_draft_reshape_and_cache(nullptr, nullptr, 3, 5, nullptr, nullptr, nullptr, 0,
                                            16, nullptr),
            hipSuccess);
  // Zero requests, with stride and slots -1 and every pointer null.
  EXPECT_EQ(velkora_draft_paged_attn(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     0, -1, -1, nullptr, 1.0f, 8, 16, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_draft_paged_attn_plan(nullptr, nullptr, 0, 0, 1, 0, nullptr), hipSuccess);
  // Only the plan launches for zero requests; the other calls launch nothing.
  EXPECT_EQ(vkrt::take_launches().size(), 1u);  // the plan of no requests
  // 268435455 is kGridX / 8, the top of the slot query's range, at 8 slots a request.
  EXPECT_EQ(velkora_draft_paged_attn_num_slots(268435455), 268435455 * 8);
}

// ---- geometry 2: RMS norm, rotary tail, fp8 round trip of key/value rows ------------------------

namespace dsv4 {

// Units of the geometry-2 norm, rotary tail and fp8 key/value quantizer.
const std::string kNorm = "csrc\\norm\\rmsnorm_dsv4";
const std::string kRopeTail = "csrc\\rope\\rope_tail";
const std::string kFp8 = "csrc\\attention\\mla\\fp8_kv_quantize";

struct Dsv4Norm {
  const void* x = fake(kAt);
  const void* weight = fake(kAt);
  void* out = fake(kAt);
  // H 4096, one row and stride 0; the 0 after stride stays fixed in every row.
  int64_t H = 4096, rows = 1, stride = 0;
  void run() const { (void)velkora_dsv4_rmsnorm(x, weight, out, H, rows, 1e-6f, stride, 0, nullptr); }
};

struct Dsv4Rope {
  const int64_t* positions = fake<int64_t>(kAt);
  const float* table = fake<float>(kAt);
  float* cos = fake<float>(kAt);
  float* sin = fake<float>(kAt);
  void* x = fake(kAt);
  // One position, 2 heads and 1 row; the tail's width of 512 is passed as a literal.
  int64_t n = 1, heads = 2, rows = 1;
  void cos_sin() const { (void)velkora_dsv4_rope_cos_sin(positions, table, 1.0f, cos, sin, n, nullptr); }
  void tail() const { (void)velkora_dsv4_rope_tail(x, cos, sin, 512, heads, rows, 0, nullptr); }
};

// The output projection's decode shape: 8 groups of 4096 from a 32768-wide row, heads of 512.
struct Dsv4Group {
  // The output is placed far from the input so the overlap check sees distinct ranges: in at kAt
  // spans 32768 bf16, which is 64 KiB.
  void* out = fake(kFar);
  const void* in = fake(kAt);
  const float* cos = fake<float>(kAt);
  const float* sin = fake<float>(kAt);
  // Width 32768 elements, col 0, 8 groups of 4096: 8 x 4096 = 32768, the whole row.
  int64_t row_width = 32768, col = 0, columns = 4096, groups = 8, rows = 1;
  void run() const {
    (void)velkora_dsv4_rope_tail_group(out, in, cos, sin, 512, row_width, col, columns, groups,
                                       rows, 1, nullptr);
  }
};

struct Dsv4Fp8 {
  void* x = fake(kAt);
  // D 512 with 64 rope dims leaves 448 quantized dims.
  int64_t D = 512, rope = 64, rows = 1;
  void run() const { (void)velkora_dsv4_fp8_kv_quantize(x, D, rope, rows, nullptr); }
};

}  // namespace dsv4

// Every refusal of the five exports with its exact report (each message form once).
TEST(BoundaryDeathTest, Dsv4NormRopeFp8) {
  using namespace dsv4;  // the units' paths and the call structs
  // 2147483647 x 8 = 17179869176. The tail's rows bound with 2 heads is half of it, so heads x
  // rows must stay within the same limit.
  const int64_t kTableMax = int64_t{2147483647} * 8;  // 32 pairs a position, 256 a block
  // Worked bounds: the group's vectors are 8 x 2^32 x 4096 / 8 = 2^44 against 2147483647 x 256,
  // while 8 x 2^62 overflows before that comparison. fp8 rows up to 2147483647 x 8 / 7 =
  // 2454267025. D = 2147483712 is 2^31 + 64.
  const struct {
    const char* what;
    std::function<void()> call;
    std::string path;
    int line;
    std::string message;
  } cases[] = {
      {"norm x null", with<Dsv4Norm>([](Dsv4Norm& s) { s.x = nullptr; }, &Dsv4Norm::run), kNorm, 61,
       null_msg("dsv4_rmsnorm", "x")},
      {"norm out null", with<Dsv4Norm>([](Dsv4Norm& s) { s.out = nullptr; }, &Dsv4Norm::run), kNorm, 64,
       null_msg("dsv4_rmsnorm", "out")},
      {"norm x skewed", with<Dsv4Norm>([](Dsv4Norm& s) { s.x = skewed(); }, &Dsv4Norm::run), kNorm, 62,
       align_msg("dsv4_rmsnorm", "x")},
      {"norm weight skewed", with<Dsv4Norm>([](Dsv4Norm& s) { s.weight = skewed(); }, &Dsv4Norm::run), kNorm,
       63, align_msg("dsv4_rmsnorm", "weight")},
      {"norm out skewed", with<Dsv4Norm>([](Dsv4Norm& s) { s.out = skewed(); }, &Dsv4Norm::run), kNorm, 65,
       align_msg("dsv4_rmsnorm", "out")},
      {"norm rows -1", with<Dsv4Norm>([](Dsv4Norm& s) { s.rows = -1; }, &Dsv4Norm::run), kNorm, 127,
       range_msg("dsv4_rmsnorm", "M", 1, 2147483647, -1)},
      {"norm rows 2^32 + 1", with<Dsv4Norm>([](Dsv4Norm& s) { s.rows = kTwo32 + 1; }, &Dsv4Norm::run), kNorm,
       127, range_msg("dsv4_rmsnorm", "M", 1, 2147483647, kTwo32 + 1)},
      {"norm stride -8", with<Dsv4Norm>([](Dsv4Norm& s) { s.stride = -8; }, &Dsv4Norm::run), kNorm, 128,
       neg_msg("dsv4_rmsnorm", "x_row_stride", -8)},
      {"norm H 0", with<Dsv4Norm>([](Dsv4Norm& s) { s.H = 0; }, &Dsv4Norm::run), kNorm, 125,
       range_msg("dsv4_rmsnorm", "H", 1, INT64_MAX, 0)},
      {"table n -1", with<Dsv4Rope>([](Dsv4Rope& s) { s.n = -1; }, &Dsv4Rope::cos_sin), kRopeTail, 152,
       range_msg("dsv4_rope_cos_sin", "n", 1, kTableMax, -1)},
      {"table n past the grid", with<Dsv4Rope>([](Dsv4Rope& s) { s.n = kTableMax + 1; }, &Dsv4Rope::cos_sin),
       kRopeTail, 152, range_msg("dsv4_rope_cos_sin", "n", 1, kTableMax, kTableMax + 1)},
      {"table positions null", with<Dsv4Rope>([](Dsv4Rope& s) { s.positions = nullptr; }, &Dsv4Rope::cos_sin),
       kRopeTail, 153, null_msg("dsv4_rope_cos_sin", "positions")},
      {"table table null", with<Dsv4Rope>([](Dsv4Rope& s) { s.table = nullptr; }, &Dsv4Rope::cos_sin),
       kRopeTail, 154, null_msg("dsv4_rope_cos_sin", "table")},
      {"table cos null", with<Dsv4Rope>([](Dsv4Rope& s) { s.cos = nullptr; }, &Dsv4Rope::cos_sin), kRopeTail,
       155, null_msg("dsv4_rope_cos_sin", "cos")},
      {"table sin null", with<Dsv4Rope>([](Dsv4Rope& s) { s.sin = nullptr; }, &Dsv4Rope::cos_sin), kRopeTail,
       156, null_msg("dsv4_rope_cos_sin", "sin")},
      {"tail heads -1", with<Dsv4Rope>([](Dsv4Rope& s) { s.heads = -1; }, &Dsv4Rope::tail), kRopeTail, 179,
       range_msg("dsv4_rope_tail", "heads", 1, kTableMax, -1)},
      {"tail rows -1", with<Dsv4Rope>([](Dsv4Rope& s) { s.rows = -1; }, &Dsv4Rope::tail), kRopeTail, 180,
       range_msg("dsv4_rope_tail", "rows", 1, kTableMax / 2, -1)},
      {"tail heads x rows past the grid", with<Dsv4Rope>([](Dsv4Rope& s) { s.rows = kTableMax; }, &Dsv4Rope::tail),
       kRopeTail, 180, range_msg("dsv4_rope_tail", "rows", 1, kTableMax / 2, kTableMax)},
      {"tail x null", with<Dsv4Rope>([](Dsv4Rope& s) { s.x = nullptr; }, &Dsv4Rope::tail), kRopeTail, 181,
       null_msg("dsv4_rope_tail", "x")},
      {"tail cos null", with<Dsv4Rope>([](Dsv4Rope& s) { s.cos = nullptr; }, &Dsv4Rope::tail), kRopeTail, 182,
       null_msg("dsv4_rope_tail", "cos")},
      {"tail sin null", with<Dsv4Rope>([](Dsv4Rope& s) { s.sin = nullptr; }, &Dsv4Rope::tail), kRopeTail, 183,
       null_msg("dsv4_rope_tail", "sin")},
      {"group row_width 32772", with<Dsv4Group>([](Dsv4Group& s) { s.row_width = 32772; }, &Dsv4Group::run),
       kRopeTail, 217, stride_msg("dsv4_rope_tail_group", "row_width", 32772)},
      {"group col -512", with<Dsv4Group>([](Dsv4Group& s) { s.col = -512; s.groups = 2; }, &Dsv4Group::run),
       kRopeTail, 218, neg_msg("dsv4_rope_tail_group", "col", -512)},
      {"group groups -1", with<Dsv4Group>([](Dsv4Group& s) { s.groups = -1; }, &Dsv4Group::run), kRopeTail, 219,
       neg_msg("dsv4_rope_tail_group", "groups", -1)},
      {"group columns -4096",
       with<Dsv4Group>([](Dsv4Group& s) { s.columns = -4096; s.col = 8192; s.groups = 2; }, &Dsv4Group::run),
       kRopeTail, 220, range_msg("dsv4_rope_tail_group", "columns", 1, 2147483647, -4096)},
      {"group rows -1", with<Dsv4Group>([](Dsv4Group& s) { s.rows = -1; }, &Dsv4Group::run), kRopeTail, 221,
       neg_msg("dsv4_rope_tail_group", "real_rows", -1)},
      {"group vectors past the grid", with<Dsv4Group>([](Dsv4Group& s) { s.rows = kTwo32; }, &Dsv4Group::run),
       kRopeTail, 223,
       range_msg("dsv4_rope_tail_group", "groups x padded_rows x columns / 8", 1,
                 int64_t{2147483647} * 256, kTwo32 * 8 * 512)},
      {"group vectors overflow", with<Dsv4Group>([](Dsv4Group& s) { s.rows = int64_t{1} << 62; }, &Dsv4Group::run),
       kRopeTail, 222, mul_msg("dsv4_rope_tail_group", 8, int64_t{1} << 62)},
      {"group in null", with<Dsv4Group>([](Dsv4Group& s) { s.in = nullptr; }, &Dsv4Group::run), kRopeTail, 225,
       null_msg("dsv4_rope_tail_group", "in")},
      {"group in skewed", with<Dsv4Group>([](Dsv4Group& s) { s.in = skewed(); }, &Dsv4Group::run), kRopeTail,
       226, align_msg("dsv4_rope_tail_group", "in")},
      {"group cos null", with<Dsv4Group>([](Dsv4Group& s) { s.cos = nullptr; }, &Dsv4Group::run), kRopeTail,
       227, null_msg("dsv4_rope_tail_group", "cos")},
      {"group sin null", with<Dsv4Group>([](Dsv4Group& s) { s.sin = nullptr; }, &Dsv4Group::run), kRopeTail,
       228, null_msg("dsv4_rope_tail_group", "sin")},
      {"group out null", with<Dsv4Group>([](Dsv4Group& s) { s.out = nullptr; }, &Dsv4Group::run), kRopeTail,
       230, null_msg("dsv4_rope_tail_group", "out")},
      {"group out skewed", with<Dsv4Group>([](Dsv4Group& s) { s.out = skewed(); }, &Dsv4Group::run), kRopeTail,
       231, align_msg("dsv4_rope_tail_group", "out")},
      {"fp8 rope -64", with<Dsv4Fp8>([](Dsv4Fp8& s) { s.D = 448; s.rope = -64; }, &Dsv4Fp8::run), kFp8, 64,
       neg_msg("dsv4_fp8_kv_quantize", "rope_dims", -64)},
      {"fp8 D past int32", with<Dsv4Fp8>([](Dsv4Fp8& s) { s.D = 2147483712; s.rope = 0; }, &Dsv4Fp8::run), kFp8,
       65, range_msg("dsv4_fp8_kv_quantize", "D", 1, 2147483647, 2147483712)},
      {"fp8 rows -1", with<Dsv4Fp8>([](Dsv4Fp8& s) { s.rows = -1; }, &Dsv4Fp8::run), kFp8, 67,
       range_msg("dsv4_fp8_kv_quantize", "rows", 1, int64_t{2147483647} * 8 / 7, -1)},
      {"fp8 rows past the grid", with<Dsv4Fp8>([](Dsv4Fp8& s) { s.rows = kTwo32 * 8; }, &Dsv4Fp8::run), kFp8,
       67, range_msg("dsv4_fp8_kv_quantize", "rows", 1, int64_t{2147483647} * 8 / 7, kTwo32 * 8)},
      {"fp8 x null", with<Dsv4Fp8>([](Dsv4Fp8& s) { s.x = nullptr; }, &Dsv4Fp8::run), kFp8, 68,
       null_msg("dsv4_fp8_kv_quantize", "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These reports come straight from the units, so the child selects no geometry.
    EXPECT_DEATH(c.call(), fatal_regex(c.path, c.line, c.message));
  }
}

// Calls that launch nothing for their counts take null buffers; an optional weight stays optional.
TEST(Boundary, Dsv4NormRopeFp8EmptyCallsTakeNullBuffers) {
  // Records launches to show the zero-count calls enqueue nothing.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_dsv4_rmsnorm(nullptr, nullptr, nullptr, 4096, 0, 1e-6f, 7, 1, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_rope_cos_sin(nullptr, nullptr, 1.0f, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_rope_tail(nullptr, nullptr, nullptr, 10, 4, 0, 1, nullptr), hipSuccess);
  EXPECT_EQ(velkora_dsv4_rope_tail_group(nullptr, nullptr, nullptr, nullptr, 66, 4100, 7, 4096, 8,
                                         0, 1, nullptr),
            hipSuccess);
  // Zero rows with D 512 and 512 rope dims and a null x pass.
  EXPECT_EQ(velkora_dsv4_fp8_kv_quantize(nullptr, 512, 512, 0, nullptr), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // H 8200 with a null weight and one row launches once: the weight is optional.
  EXPECT_EQ(velkora_dsv4_rmsnorm(fake(kAt), nullptr, fake(kAt), 8200, 1, 1e-6f, 0, 0, nullptr),
            hipSuccess);
  // Exactly that one norm launch.
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

// ---- the DFlash drafts' SwiGLU, dynamic convolution and candidate selector ----------------------

// Each row dies with its report with draft 1 selected (the draft check comes first).
TEST(BoundaryDeathTest, DraftRowOperators) {
  const std::string kSwiglu = "csrc\\dflash\\swiglu";
  const std::string kConv = "csrc\\dflash\\dyn_conv";
  const std::string kSelect = "csrc\\dflash\\selector";
  void* p = fake<char>(kAt);
  auto* f = fake<float>(kAt);
  auto* i64 = fake<int64_t>(kAt);
  // kI = 17408. A swiglu row holds both halves, so 2 x kI = 34816 elements; 34820 is 4 off a
  // multiple of 8.
  constexpr int64_t kGridX = 2147483647, kI = 17408;
  // b x c: 65536 x 65536 = 2^32, above kGridX. The scratch query's 2^57 x 128 = 2^64 overflows.
  const std::vector<Row> rows = {
      {"velkora_draft_swiglu", "rows",
       [=] { (void)velkora_draft_swiglu(p, 2 * kI, p, kTwo32, nullptr); }, kSwiglu,
       range_msg("draft_swiglu", "rows", 1, kGridX, kTwo32)},
      {"velkora_draft_swiglu", "stride",
       [=] { (void)velkora_draft_swiglu(p, 2 * kI + 4, p, 1, nullptr); }, kSwiglu,
       stride_msg("draft_swiglu", "stride", 2 * kI + 4)},
      {"velkora_draft_swiglu", "gate_up",
       [=] { (void)velkora_draft_swiglu(skewed(), 2 * kI, p, 1, nullptr); }, kSwiglu,
       align_msg("draft_swiglu", "gate_up")},
      {"velkora_draft_swiglu", "out",
       [=] { (void)velkora_draft_swiglu(p, 2 * kI, nullptr, 1, nullptr); }, kSwiglu,
       null_msg("draft_swiglu", "out")},
      {"velkora_draft_dyn_conv", "M",
       [=] { (void)velkora_draft_dyn_conv(p, p, p, p, kTwo32, 1, 0, nullptr); }, kConv,
       range_msg("draft_dyn_conv", "M", 1, kGridX, kTwo32)},
      {"velkora_draft_dyn_conv", "in1",
       [=] { (void)velkora_draft_dyn_conv(p, nullptr, p, p, 4, 4, 0, nullptr); }, kConv,
       null_msg("draft_dyn_conv", "in1")},
      {"velkora_draft_dyn_conv", "in2",
       [=] { (void)velkora_draft_dyn_conv(p, p, skewed(), p, 4, 4, 1, nullptr); }, kConv,
       align_msg("draft_dyn_conv", "in2")},
      {"velkora_draft_select_scratch_bytes", "n",
       [] { (void)velkora_draft_select_scratch_bytes(-1); }, kSelect,
       neg_msg("draft_select_scratch_bytes", "n", -1)},
      {"velkora_draft_select_scratch_bytes", "n x 128",
       [] { (void)velkora_draft_select_scratch_bytes(int64_t{1} << 57); }, kSelect,
       mul_msg("draft_select_scratch_bytes", int64_t{1} << 57, 128)},
      {"velkora_draft_select", "c",
       [=] { (void)velkora_draft_select(p, f, p, p, i64, i64, p, 1, kTwo32, 16, nullptr); },
       kSelect, range_msg("draft_select", "c", 1, kGridX, kTwo32)},
      {"velkora_draft_select", "b x c",
       [=] { (void)velkora_draft_select(p, f, p, p, i64, i64, p, 65536, 65536, 16, nullptr); },
       kSelect, range_msg("draft_select", "b x c", 1, kGridX, int64_t{1} << 32)},
      {"velkora_draft_select", "logits",
       [=] { (void)velkora_draft_select(p, nullptr, p, p, i64, i64, p, 1, 1, 16, nullptr); },
       kSelect, null_msg("draft_select", "logits")},
      {"velkora_draft_select", "walk_y",
       [=] { (void)velkora_draft_select(p, f, skewed(), p, i64, i64, p, 1, 1, 16, nullptr); },
       kSelect, align_msg("draft_select", "walk_y")},
      {"velkora_draft_select", "scratch",
       [=] { (void)velkora_draft_select(p, f, p, p, i64, i64, nullptr, 1, 1, 16, nullptr); },
       kSelect, null_msg("draft_select", "scratch")},
  };
  // Each row runs with draft 1's shape selected.
  expect_draft_refusals(rows);
}

// Calls that launch nothing for their counts take null buffers; the largest counts pass.
TEST(Boundary, DraftRowOperatorsAtTheirLimits) {
  VelkoraDraftShape s;
  velkora_draft_shape(1, &s);
  velkora_select_draft(s);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Zero rows: a stride of 34817, not a multiple of 8, still passes because nothing is checked.
  EXPECT_EQ(velkora_draft_swiglu(nullptr, 34817, nullptr, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_draft_dyn_conv(nullptr, nullptr, nullptr, nullptr, 0, 3, 1, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_draft_select(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                 5, 16, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  void* p = fake<char>(kAt);
  auto* i64 = fake<int64_t>(kAt);
  // The largest row count, kGridX, with an aligned stride of 34816.
  EXPECT_EQ(velkora_draft_swiglu(p, 34816, p, 2147483647, nullptr), hipSuccess);
  // out at kFar keeps the output clear of the inputs, so the overlap check does not refuse the
  // call.
  EXPECT_EQ(velkora_draft_dyn_conv(p, p, p, fake(kFar), 2147483647, 2147483647, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_draft_select(p, fake<float>(kAt), p, p, i64, i64, p, 1, 2147483647, 16,
                                 nullptr),
            hipSuccess);
  // (2^56 - 1) x 128 = 2^63 - 128, the largest size below the overflow.
  EXPECT_EQ(velkora_draft_select_scratch_bytes((int64_t{1} << 56) - 1),
            ((int64_t{1} << 56) - 1) * 128);
  // The three calls enqueue four launches.
  EXPECT_EQ(vkrt::take_launches().size(), 4u);
}

// ---- sparse-attention indexer (geometry 2) -------------------------------------------------------

const std::string kIndexerScores = "csrc\\attention\\mla\\indexer_scores";
// Unit of the top-k mask; the scores and weights share the scores unit.
const std::string kIndexerTopk = "csrc\\attention\\mla\\indexer_topk_mask";

// Every argument valid (geometry 2, one request, plain shape); rows replaces one of them.
struct IndexerScores {
  const void* q = fake(kAt);
  const void* keys = fake(kAt);
  const int32_t* table = fake<int32_t>(kAt);
  const float* w = fake<float>(kAt);
  float* out = fake<float>(kAt);
  const int32_t* n_comp = fake<int32_t>(kAt);
  const int32_t* req = fake<int32_t>(kAt);
  const int64_t* req_off = fake<int64_t>(kAt);
  // B 2 requests of 4 rows, up to 128 compressed entries, and block-table stride 8.
  int64_t B = 2, rows = 4, max_n_comp = 128, table_stride = 8;
  void run() const {
    // run selects geometry 2 itself, so these rows need no wrapper.
    velkora_select_geometry(2);
    (void)velkora_dsv4_indexer_scores(q, keys, table, w, out, n_comp, req, req_off, 0, B, rows,
                                      max_n_comp, max_n_comp, table_stride, 64, 128, 16, nullptr);
  }
};
struct IndexerWeights {
  const void* x = fake(kAt);
  float* out = fake<float>(kAt);
  // 4 rows of 64 with stride 64.
  int64_t rows = 4, n = 64, stride = 64;
  void run() const {
    (void)velkora_dsv4_indexer_weights(x, out, rows, n, stride, 1, 1.f, nullptr);
  }
};
struct IndexerTopk {
  const float* scores = fake<float>(kAt);
  int8_t* mask = fake<int8_t>(kAt);
  int32_t* sel = fake<int32_t>(kAt);
  int32_t* sel_cnt = fake<int32_t>(kAt);
  const int64_t* pos = fake<int64_t>(kAt);
  const int32_t* req = fake<int32_t>(kAt);
  const int32_t* n_entries = fake<int32_t>(kAt);
  // 4 rows with strides 64, 64 and 16, and topk 16.
  int64_t rows = 4, scores_stride = 64, mask_stride = 64, sel_stride = 16, topk = 16;
  void run() const {
    (void)velkora_dsv4_indexer_topk_mask(scores, mask, sel, sel_cnt, pos, req, n_entries, rows,
                                         scores_stride, mask_stride, sel_stride, 4, topk,
                                         nullptr);
  }
};
// Like with, but calls s.run() directly, for structs that select their own geometry.
template <class S, class F>
std::function<void()> indexer_call(F edit) {
  return [edit] {
    S s;
    edit(s);
    s.run();
  };
}

TEST(BoundaryDeathTest, Dsv4Indexer) {
  std::vector<Row> rows;
  const char* const kScores = "velkora_dsv4_indexer_scores";
  const char* const kWeights = "velkora_dsv4_indexer_weights";
  auto scores = [&](const char* arg, std::function<void(IndexerScores&)> edit, std::string msg) {
    rows.push_back({kScores, arg, indexer_call<IndexerScores>(edit), kIndexerScores, msg});
  };
  auto weights = [&](const char* arg, std::function<void(IndexerWeights&)> edit, std::string msg) {
    rows.push_back({kWeights, arg, indexer_call<IndexerWeights>(edit), kIndexerScores, msg});
  };
  const char* const kTopk = "velkora_dsv4_indexer_topk_mask";
  auto topk = [&](const char* arg, std::function<void(IndexerTopk&)> edit, std::string msg) {
    rows.push_back({kTopk, arg, indexer_call<IndexerTopk>(edit), kIndexerTopk, msg});
  };
  // null pointers
  weights("x", [](auto& s) { s.x = nullptr; }, null_msg("dsv4_indexer_weights", "x"));
  weights("out", [](auto& s) { s.out = nullptr; }, null_msg("dsv4_indexer_weights", "out"));
  scores("q", [](auto& s) { s.q = nullptr; }, null_msg("dsv4_indexer_scores", "q"));
  scores("keys", [](auto& s) { s.keys = nullptr; }, null_msg("dsv4_indexer_scores", "keys"));
  scores("block_table", [](auto& s) { s.table = nullptr; },
         null_msg("dsv4_indexer_scores", "block_table"));
  scores("head_w", [](auto& s) { s.w = nullptr; }, null_msg("dsv4_indexer_scores", "head_w"));
  scores("out", [](auto& s) { s.out = nullptr; }, null_msg("dsv4_indexer_scores", "out"));
  scores("n_comp", [](auto& s) { s.n_comp = nullptr; },
         null_msg("dsv4_indexer_scores", "n_comp"));
  scores("req (plain)", [](auto& s) { s.req = nullptr; }, null_msg("dsv4_indexer_scores", "req"));
  // B = 1 with 64 rows switches the scores to the tiled form, which is the one that reads req_off.
  scores("req_off (tiled)", [](auto& s) { s.req_off = nullptr, s.B = 1, s.rows = 64; },
         null_msg("dsv4_indexer_scores", "req_off"));
  for (const char* arg : {"scores", "pos", "req", "n_entries"}) {
    const std::string a = arg;
    // One lambda nulls the field named by the captured string. The copy of a keeps the name valid
    // after the loop variable changes.
    topk(arg, [a](auto& s) {
      if (a == "scores") s.scores = nullptr;
      if (a == "pos") s.pos = nullptr;
      if (a == "req") s.req = nullptr;
      if (a == "n_entries") s.n_entries = nullptr;
    }, null_msg("dsv4_indexer_topk_mask", arg));
  }
  // negative counts
  topk("rows", [](auto& s) { s.rows = -1; },
       range_msg("dsv4_indexer_topk_mask", "rows", 0, 2147483647, -1));
  topk("scores_stride", [](auto& s) { s.scores_stride = -1, s.mask = nullptr; },
       range_msg("dsv4_indexer_topk_mask", "scores_stride", 0, INT64_MAX, -1));
  topk("sel_stride", [](auto& s) { s.sel_stride = -1, s.topk = -1; },
       range_msg("dsv4_indexer_topk_mask", "sel_stride", 0, INT64_MAX, -1));
  weights("rows", [](auto& s) { s.rows = -1; },
          range_msg("dsv4_indexer_weights", "rows", 0, 2147483647, -1));
  weights("n", [](auto& s) { s.n = -1; },
          range_msg("dsv4_indexer_weights", "n", 0, 2147483647, -1));
  weights("stride", [](auto& s) { s.stride = -1; },
          range_msg("dsv4_indexer_weights", "stride", 0, INT64_MAX, -1));
  scores("rows", [](auto& s) { s.rows = -1; },
         range_msg("dsv4_indexer_scores", "rows", 0, 2147483647, -1));
  scores("max_n_comp", [](auto& s) { s.max_n_comp = -1; },
         range_msg("dsv4_indexer_scores", "max_n_comp", 0, 2147483647, -1));
  // Two requests step through the block table (the export checks the stride).
  rows.push_back({kScores, "table_stride",
                  indexer_call<IndexerScores>([](auto& s) { s.table_stride = -1; }),
                  "csrc\\capi\\indexer_exports",
                  neg_msg("dsv4_indexer_scores", "table_stride", -1)});
  // counts the grid cannot hold
  weights("rows x n", [](auto& s) { s.rows = 2147483647, s.n = 1024; },
          range_msg("dsv4_indexer_weights", "blocks of 256 over rows x n", 0, 2147483647,
                    int64_t{2147483647} * 4));
  // 65536 rows exceed the plain form's grid y of 65535.
  scores("rows (plain grid y)", [](auto& s) { s.rows = 65536; },
         range_msg("dsv4_indexer_scores", "rows", 0, 65535, 65536));
  // Tiled: up to 65535 x 64 = 4194240 rows, so one more is refused.
  scores("rows (tiled grid y)", [](auto& s) { s.rows = 65535 * 64 + 1, s.B = 1; },
         range_msg("dsv4_indexer_scores", "rows", 0, 65535 * 64, 65535 * 64 + 1));
  // max_n_comp of 2^32 exceeds 2147483647.
  scores("max_n_comp", [](auto& s) { s.max_n_comp = kTwo32; },
         range_msg("dsv4_indexer_scores", "max_n_comp", 0, 2147483647, kTwo32));
  topk("rows", [](auto& s) { s.rows = kTwo32; },
       range_msg("dsv4_indexer_topk_mask", "rows", 0, 2147483647, kTwo32));
  // misaligned 16-byte buffers
  scores("q", [](auto& s) { s.q = skewed(); }, align_msg("dsv4_indexer_scores", "q"));
  scores("keys", [](auto& s) { s.keys = skewed(); }, align_msg("dsv4_indexer_scores", "keys"));
  // All indexer rows run here.
  expect_refusals(rows);

  // Each message form's line, once.
  const struct {
    std::function<void()> call;
    int line;
    std::string message;
  } exact[] = {
      {indexer_call<IndexerScores>([](auto& s) { s.rows = 65536; }), 32,
       range_msg("dsv4_indexer_scores", "rows", 0, 65535, 65536)},
      {indexer_call<IndexerScores>([](auto& s) { s.req = nullptr; }), 33,
       null_msg("dsv4_indexer_scores", "req")},
      {indexer_call<IndexerScores>([](auto& s) { s.keys = skewed(); }), 34,
       align_msg("dsv4_indexer_scores", "keys")},
  };
  // Each scores form pins its own line.
  for (const auto& c : exact)
    EXPECT_DEATH(c.call(), fatal_regex(kIndexerScores, c.line, c.message));
  EXPECT_DEATH(indexer_call<IndexerTopk>([](auto& s) { s.rows = -1; })(),
               fatal_regex(kIndexerTopk, 30,
                           range_msg("dsv4_indexer_topk_mask", "rows", 0, 2147483647, -1)));
  EXPECT_DEATH(indexer_call<IndexerTopk>([](auto& s) { s.req = nullptr; })(),
               fatal_regex(kIndexerTopk, 31, null_msg("dsv4_indexer_topk_mask", "req")));
}

// The top-k's early returns: rows 0, or neither a selection nor a mask with a stride, return before
// any check (ratio 0, topk past 32 bits, negative strides and null arrays pass).
TEST(Boundary, Dsv4IndexerTopkWithoutOutputs) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Zero rows: every other argument passes unchecked, including topk 2^32.
  EXPECT_EQ(velkora_dsv4_indexer_topk_mask(nullptr, fake<int8_t>(kAt), fake<int32_t>(kAt), nullptr,
                                           nullptr, nullptr, nullptr, 0, -1, 0, -1, 0, kTwo32,
                                           nullptr),
            hipSuccess);
  // No selection and mask_stride 0 return before any check, with or without a mask.
  for (int8_t* mask : {static_cast<int8_t*>(nullptr), fake<int8_t>(kAt)})  // mask_stride 0
    EXPECT_EQ(velkora_dsv4_indexer_topk_mask(nullptr, mask, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, 4, -1, 0, -1, 0, kTwo32, nullptr),
              hipSuccess);
  // A null mask with stride 64 and no selection also returns early.
  EXPECT_EQ(velkora_dsv4_indexer_topk_mask(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, 4, -1, 64, -1, 0, kTwo32, nullptr),
            hipSuccess);
  // None of these calls enqueued a launch.
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// ---- the geometry-2 bf16, grouped and narrow projections ----------------------------------------
// After their format or id checks and the geometry (the narrow ones: and the narrow id), each
// refuses a negative M and one its grid y cannot hold (the decode streams' ceil(M / 32) row
// blocks, the narrow projection's M), and at M > 0 null buffers, weights and partials; the
// grouped one also a null host array or any of its sixteen plane pointers.

namespace {

TEST(BoundaryDeathTest, Dsv4Bf16GroupedAndNarrowProjections) {
  void* const p = fake(kAt);
  // Eight plane pointers each for quant and meta, sixteen in all. one_null holds a null at index
  // 6.
  static const void* const planes[8] = {p, p, p, p, p, p, p, p};
  static const void* const one_null[8] = {p, p, p, p, p, p, nullptr, p};
  // Builds a bf16 projection call for geometry 2 with a fake scratch.
  const auto bf16 = [](int32_t which, int64_t M, int32_t mode, const void* x, const void* w,
                       void* out) {
    return [=] {
      velkora_select_geometry(2);
      (void)velkora_dsv4_proj_bf16(which, x, w, fake(kAt), out, M, mode, nullptr);
    };
  };
  const auto grouped = [](int64_t M, const void* x, const void* const* q, const void* const* m,
                          void* out) {
    return [=] {
      velkora_select_geometry(2);
      (void)velkora_dsv4_proj_kquant_grouped(4, x, q, m, out, M, nullptr);
    };
  };
  // Builds a narrow projection call; its M bound is 65535, grid y itself.
  const auto narrow = [](int32_t which, int64_t M, const void* x, const void* w, void* partials,
                         void* out) {
    return [=] {
      velkora_select_geometry(2);
      (void)velkora_dsv4_narrow_proj_bf16(which, x, w, partials, out, M, nullptr);
    };
  };
  const auto partials = [](int32_t which, int64_t M) {
    return [=] {
      velkora_select_geometry(2);
      (void)velkora_dsv4_narrow_proj_partials_bytes(which, M);
    };
  };
  const char* const b = "velkora_dsv4_proj_bf16";
  const char* const g = "velkora_dsv4_proj_kquant_grouped";
  const char* const n = "velkora_dsv4_narrow_proj_bf16";
  const char* const s = "velkora_dsv4_narrow_proj_partials_bytes";
  // 65535 x 32 = 2097120.
  const int64_t decode_max = 65535 * 32;
  const std::vector<Row> rows = {
      {b, "M", bf16(2, -1, 2, p, p, p), kDsv4Exports, range_msg(b, "M", 0, decode_max, -1)},
      {b, "M", bf16(6, decode_max + 1, 2, p, p, p), kDsv4Exports,
       range_msg(b, "M", 0, decode_max, decode_max + 1)},
      {b, "M", bf16(8, 268435201, 3, p, p, p), kDsv4Exports,
       range_msg(b, "M", 0, 268435200, 268435201)},
      {b, "x", bf16(0, 1, 2, nullptr, p, p), kDsv4Exports, null_msg(b, "x")},
      {b, "w", bf16(1, 300, 0, p, nullptr, p), kDsv4Exports, null_msg(b, "w")},
      {b, "out", bf16(9, 1, 2, p, p, nullptr), kDsv4Exports, null_msg(b, "out")},
      {g, "M", grouped(-1, p, planes, planes, p), kDsv4Exports,
       range_msg(g, "M", 0, decode_max, -1)},
      {g, "M", grouped(decode_max + 1, p, planes, planes, p), kDsv4Exports,
       range_msg(g, "M", 0, decode_max, decode_max + 1)},
      {g, "x", grouped(1, nullptr, planes, planes, p), kDsv4Exports, null_msg(g, "x")},
      {g, "w_quant", grouped(1, p, nullptr, planes, p), kDsv4Exports, null_msg(g, "w_quant")},
      {g, "w_meta", grouped(1, p, planes, nullptr, p), kDsv4Exports, null_msg(g, "w_meta")},
      {g, "out", grouped(1, p, planes, planes, nullptr), kDsv4Exports, null_msg(g, "out")},
      {g, "w_quant[g]", grouped(17, p, one_null, planes, p), kDsv4Exports,
       null_msg(g, "w_quant[g]")},
      {g, "w_meta[g]", grouped(17, p, planes, one_null, p), kDsv4Exports,
       null_msg(g, "w_meta[g]")},
      {n, "M", narrow(8, -1, p, p, p, p), kDsv4Exports, range_msg(n, "M", 0, 65535, -1)},
      {n, "M", narrow(9, 65536, p, p, p, p), kDsv4Exports, range_msg(n, "M", 0, 65535, 65536)},
      {n, "x", narrow(9, 1, nullptr, p, p, p), kDsv4Exports, null_msg(n, "x")},
      {n, "w", narrow(8, 1, p, nullptr, p, p), kDsv4Exports, null_msg(n, "w")},
      {n, "partials", narrow(8, 1, p, p, nullptr, p), kDsv4Exports, null_msg(n, "partials")},
      {n, "out", narrow(9, 65535, p, p, p, nullptr), kDsv4Exports, null_msg(n, "out")},
      {s, "M", partials(8, -1), kDsv4Exports, range_msg(s, "M", 0, 65535, -1)},
      {s, "M", partials(9, INT64_MAX), kDsv4Exports, range_msg(s, "M", 0, 65535, INT64_MAX)},
  };
  // All bf16, grouped and narrow rows run here.
  expect_refusals(rows);
}

// M = 0 takes null pointers (the grouped one: null host arrays) and launches nothing; the largest
// M fills grid y.
TEST(Boundary, Dsv4Bf16GroupedAndNarrowAtTheirBounds) {
  velkora::test::ScopedGeometry geo(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  void* const p = fake(kAt);
  const void* const planes[8] = {p, p, p, p, p, p, p, p};
  EXPECT_EQ(velkora_dsv4_proj_bf16(5, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_proj_kquant_grouped(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_narrow_proj_bf16(8, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  // Zero rows need no partials.
  EXPECT_EQ(velkora_dsv4_narrow_proj_partials_bytes(9, 0), 0);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // 2097120 rows: ceil(M / 32) = 65535 row blocks fill grid y.
  EXPECT_EQ(velkora_dsv4_proj_kquant_grouped(4, p, planes, planes, p, 65535 * 32, nullptr),
            hipSuccess);
  // The narrow projection at M = 65535 launches twice.
  EXPECT_EQ(velkora_dsv4_narrow_proj_bf16(9, p, p, p, p, 65535, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].grid.y, 65535u);
  EXPECT_EQ(recs[1].grid.y, 65535u);
  // ceil(65535 x 64 / 256) = 16384 blocks.
  EXPECT_EQ(recs[2].grid.x, (65535u * 64 + 255) / 256);
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
}

// The hyper-connection mix and sublayer exports of geometry 3 (record-only children: the refusals
// come before anything is enqueued, or the report says which stage refused).
TEST(BoundaryDeathTest, HyperMixAndSublayers) {
  const std::string kHcProj = "csrc\\hyper\\hyper_qwen4exp_proj";
  void* p = fake<char>(kAt);
  // Builds an hc mix call over fakes with a chosen x, workspace and M.
  auto mix = [=](const void* x, void* ws, int64_t M) {
    return [=] {
      (void)velkora_qwen4exp_hc_mix(x, p, p, p, p, p, M, 4, 2560, 384, 320, 1e-6f, ws, nullptr,
                                    nullptr);
    };
  };
  // Builds the hc QKV projection for M with fake operands.
  auto qkv = [=](int64_t M) {
    return [=] {
      (void)velkora_qwen4exp_hc_qkv_proj_kquant(p, p, p, p, p, p, 8, 384, 320, 1e-6f, p, nullptr,
                                                8, p, p, nullptr, nullptr, p, p, M, 2, nullptr);
    };
  };
  auto mix_w = [=](const void* down, const void* up, int64_t M) {
    return [=] {
      (void)velkora_qwen4exp_hc_mix(p, p, down, up, p, p, M, 4, 2560, 384, 320, 1e-6f, p, nullptr,
                                    nullptr);
    };
  };
  auto mixq = [=](const void* down, const void* down_meta, const void* up, const void* up_meta,
                  int64_t M) {
    return [=] {
      (void)velkora_qwen4exp_hc_mix_kquant(8, p, p, down, down_meta, up, up_meta, p, p, M, 4, 2560,
                                           384, 320, 1e-6f, p, nullptr, nullptr);
    };
  };
  auto qkv_w = [=](const void* down, const void* up, const void* up_meta, int64_t M) {
    return [=] {
      (void)velkora_qwen4exp_hc_qkv_proj_kquant(p, p, down, p, up, up_meta, 8, 384, 320, 1e-6f, p,
                                                nullptr, 8, p, p, nullptr, nullptr, p, p, M, 2,
                                                nullptr);
    };
  };
  // The bf16 mix record (no down meta) of a one-row decode.
  auto linear_w = [=](const void* down, const void* up) {
    // One fake table serves all four table arguments.
    return [=] {
      int32_t* t = fake<int32_t>(kAt);
      (void)velkora_qwen4exp_hc_linear_attn(
          p, p, down, nullptr, up, nullptr, 0, 384, 320, 1e-6f, p, nullptr, p, p, fake<float>(kAt),
          fake<float>(kAt), p, p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          nullptr, 0, 0, p, p, 8, nullptr, nullptr, 0, 0, t, t, t, t, p, fake<float>(kAt), nullptr,
          nullptr, 0, nullptr, nullptr, p, p, 1, 1, 2, nullptr, nullptr, nullptr, nullptr);
    };
  };
  // A null workspace gets the size-query message. A null x is refused by the norm stage, under
  // qwen4exp_hc_norm.
  const std::vector<Row> rows = {
      {"velkora_qwen4exp_hc_mix", "workspace", mix(p, nullptr, 1), kHyper,
       "qwen4exp_hc_mix needs workspace of qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) and lo of M x "
       "down width (got null)"},
      {"velkora_qwen4exp_hc_mix", "x", mix(nullptr, p, 1), kHyper, null_msg("qwen4exp_hc_norm", "x")},
      {"velkora_qwen4exp_hc_mix", "M", mix(p, p, -1), kHyper,
       neg_msg("qwen4exp_hc_mix", "M", -1)},
      // Every weight before the first launch, in both arms (M 1 decodes, M 33 takes the prefill).
      {"velkora_qwen4exp_hc_mix", "down_weight", mix_w(nullptr, p, 1), kHyper,
       null_msg("qwen4exp_hc_mix", "down_weight")},
      {"velkora_qwen4exp_hc_mix", "up_weight", mix_w(p, nullptr, 33), kHyper,
       null_msg("qwen4exp_hc_mix", "up_weight")},
      {"velkora_qwen4exp_hc_mix_kquant", "down_quant", mixq(nullptr, p, p, p, 33), kHyper,
       null_msg("qwen4exp_hc_mix_kquant", "down_quant")},
      {"velkora_qwen4exp_hc_mix_kquant", "down_meta", mixq(p, nullptr, p, p, 1), kHyper,
       null_msg("qwen4exp_hc_mix_kquant", "down_meta")},
      {"velkora_qwen4exp_hc_mix_kquant", "up_quant", mixq(p, p, nullptr, p, 1), kHyper,
       null_msg("qwen4exp_hc_mix_kquant", "up_quant")},
      {"velkora_qwen4exp_hc_mix_kquant", "up_meta", mixq(p, p, p, nullptr, 33), kHyper,
       null_msg("qwen4exp_hc_mix_kquant", "up_meta")},
      {"velkora_qwen4exp_hc_qkv_proj_kquant", "down_weight", qkv_w(nullptr, p, p, 1), kHcProj,
       null_msg("qwen4exp_hc_qkv_proj_kquant", "down_weight")},
      {"velkora_qwen4exp_hc_qkv_proj_kquant", "up_meta", qkv_w(p, p, nullptr, 33), kHcProj,
       null_msg("qwen4exp_hc_qkv_proj_kquant", "up_meta")},
      {"velkora_qwen4exp_hc_linear_attn", "down_weight", linear_w(nullptr, nullptr), kHcProj,
       null_msg("qwen4exp_hc_linear_attn", "down_weight")},
      {"velkora_qwen4exp_hc_linear_attn", "up_quant", linear_w(p, nullptr), kHcProj,
       null_msg("qwen4exp_hc_linear_attn", "up_quant")},
      {"velkora_qwen4exp_hc_mix_ws_bytes", "M",
       [] { (void)velkora_qwen4exp_hc_mix_ws_bytes(-1, 4, 2560, 320); }, kHyper,
       neg_msg("qwen4exp_hc_mix_ws_bytes", "M", -1)},
      {"velkora_qwen4exp_hc_qkv_proj_kquant", "M", qkv(-1), kHcProj,
       neg_msg("qwen4exp_hc_qkv_proj_kquant", "M", -1)},
      {"velkora_qwen4exp_hc_qkv_ws_bytes", "M", [] { (void)velkora_qwen4exp_hc_qkv_ws_bytes(-1); },
       kHcProj, neg_msg("qwen4exp_hc_qkv_ws_bytes", "M", -1)},
      {"velkora_qwen4exp_hc_linear_ws_bytes", "M",
       [] { (void)velkora_qwen4exp_hc_linear_ws_bytes(-1); }, kHcProj,
       neg_msg("qwen4exp_hc_linear_ws_bytes", "M", -1)},
  };
  // Each row runs in its own child with record_only and geometry 3, so any launch before the
  // refusal is only recorded.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.export_name) + " / " + row.arg);
    EXPECT_DEATH(
        {
          vkrt::ScopedOptions o({.record_only = true});
          velkora_select_geometry(3);
          row.call();
        },
        report_regex(row));
  }
}

}  // namespace

// ---- latent paged attention of geometry 2, prefill -----------------------------------------------
// After the page, the geometry and rows = 0, each entry refuses rows outside the template's limit,
// negative counts and strides it reads, null arrays it reads and unaligned vector buffers; the
// compressed entry also its group (the mask form's counts, the selection's counts).

namespace {

const std::string kMla = "csrc\\attention\\mla\\mla_attn";

// Every argument valid; `form` 0 plain, 1 block, 2 compressed with a mask, 3 with a selection.
struct MlaCall {
  // 0 plain, 1 block, 2 compressed with mask, 3 compressed with selection.
  int form = 0;
  const void* q = fake(kAt);
  const void* k_cache = fake(kAt);
  void* out = fake(kAt);
  const int32_t* block_table = fake<int32_t>(kAt);
  const int32_t* kv_lens = fake<int32_t>(kAt);
  const int32_t* q_start = fake<int32_t>(kAt);
  const int32_t* map = fake<int32_t>(kAt);
  const void* ck_cache = fake(kAt);
  const int32_t* c_table = fake<int32_t>(kAt);
  const int32_t* c_mask_rows = fake<int32_t>(kAt);
  const int32_t* sel_cnt = fake<int32_t>(kAt);
  // Two requests with block-table stride 4; compressed stride 4, mask stride 64, selection stride
  // 16.
  int64_t requests = 2, stride = 4, c_stride = 4, mask_stride = 64, sel_stride = 16;
  // 8 rows, inside 1..32768.
  int32_t rows = 8;
  void run() const {
    velkora_select_geometry(2);
    if (form < 2) {
      // The plain and block entries share one signature, so a function pointer chooses between
      // them.
      auto* entry = form == 0 ? velkora_dsv4_mla_attn_prefill : velkora_dsv4_mla_attn_prefill_block;
      (void)entry(q, k_cache, nullptr, out, block_table, kv_lens, q_start, requests, stride, rows,
                  1.f, map, nullptr, 128, 16, nullptr);
      return;
    }
    (void)velkora_dsv4_mla_attn_prefill_compressed(
        q, k_cache, nullptr, out, block_table, kv_lens, q_start, requests, stride, rows, 1.f, map,
        nullptr, 128, ck_cache, nullptr, c_table, c_mask_rows, nullptr, c_stride, mask_stride,
        form == 3 ? fake<int32_t>(kAt) : nullptr, sel_cnt, sel_stride, 16, nullptr);
  }
};

TEST(BoundaryDeathTest, Dsv4MlaPrefill) {
  const char* const exports[] = {"velkora_dsv4_mla_attn_prefill",
                                 "velkora_dsv4_mla_attn_prefill_block",
                                 "velkora_dsv4_mla_attn_prefill_compressed",
                                 "velkora_dsv4_mla_attn_prefill_compressed"};
  const char* const ops[] = {"dsv4_mla_attn_prefill", "dsv4_mla_attn_prefill_block",
                             "dsv4_mla_attn_prefill_compressed",
                             "dsv4_mla_attn_prefill_compressed"};
  std::vector<Row> rows;
  // Each row runs a fresh MlaCall of the given form with one edit.
  auto row = [&](int form, const char* arg, std::function<void(MlaCall&)> edit, std::string msg) {
    rows.push_back({exports[form], arg,
                    [form, edit] {
                      MlaCall c;
                      c.form = form;
                      edit(c);
                      c.run();
                    },
                    kMla, msg});
  };
  // null arrays the launch reads (the value pools are never read and stay null throughout)
  row(0, "q", [](auto& c) { c.q = nullptr; }, null_msg(ops[0], "q"));
  row(1, "k_cache", [](auto& c) { c.k_cache = nullptr; }, null_msg(ops[1], "k_cache"));
  row(2, "out", [](auto& c) { c.out = nullptr; }, null_msg(ops[2], "out"));
  row(3, "block_table", [](auto& c) { c.block_table = nullptr; }, null_msg(ops[3], "block_table"));
  row(0, "kv_lens", [](auto& c) { c.kv_lens = nullptr; }, null_msg(ops[0], "kv_lens"));
  row(1, "q_start", [](auto& c) { c.q_start = nullptr; }, null_msg(ops[1], "q_start"));
  row(2, "q_block_map", [](auto& c) { c.map = nullptr; }, null_msg(ops[2], "q_block_map"));
  row(2, "ck_cache", [](auto& c) { c.ck_cache = nullptr; }, null_msg(ops[2], "ck_cache"));
  row(3, "c_table", [](auto& c) { c.c_table = nullptr; }, null_msg(ops[3], "c_table"));
  row(2, "c_mask_rows (no selection)", [](auto& c) { c.c_mask_rows = nullptr; },
      null_msg(ops[2], "c_mask_rows"));
  row(3, "sel_cnt (selection)", [](auto& c) { c.sel_cnt = nullptr; },
      null_msg(ops[3], "sel_cnt"));
  // counts and strides
  row(0, "rows", [](auto& c) { c.rows = -1; }, range_msg(ops[0], "rows", 1, 32768, -1));
  // The rows limit is 32768 for every form.
  row(1, "rows", [](auto& c) { c.rows = 32769; }, range_msg(ops[1], "rows", 1, 32768, 32769));
  row(3, "rows", [](auto& c) { c.rows = 2147483647; },
      range_msg(ops[3], "rows", 1, 32768, 2147483647));
  // Negative requests and strides each get the non-negative form.
  row(0, "requests", [](auto& c) { c.requests = -1; }, neg_msg(ops[0], "requests", -1));
  row(1, "block_table_stride", [](auto& c) { c.stride = -4; },
      neg_msg(ops[1], "block_table_stride", -4));
  row(2, "c_table_stride", [](auto& c) { c.c_stride = -1; }, neg_msg(ops[2], "c_table_stride", -1));
  row(2, "c_mask_stride", [](auto& c) { c.mask_stride = -1; },
      neg_msg(ops[2], "c_mask_stride", -1));
  row(3, "sel_stride", [](auto& c) { c.sel_stride = -1; }, neg_msg(ops[3], "sel_stride", -1));
  // 16-byte vector buffers
  row(0, "q", [](auto& c) { c.q = skewed(); }, align_msg(ops[0], "q"));
  row(1, "k_cache", [](auto& c) { c.k_cache = skewed(); }, align_msg(ops[1], "k_cache"));
  row(2, "out", [](auto& c) { c.out = skewed(); }, align_msg(ops[2], "out"));
  row(3, "ck_cache", [](auto& c) { c.ck_cache = skewed(); }, align_msg(ops[3], "ck_cache"));
  // All MLA prefill rows run here.
  expect_refusals(rows);

  // Each message form's line, once.
  const struct {
    std::function<void(MlaCall&)> edit;
    int line;
    std::string message;
  } exact[] = {
      {[](auto& c) { c.rows = -1; }, 62, range_msg(ops[0], "rows", 1, 32768, -1)},
      {[](auto& c) { c.requests = -1; }, 63, neg_msg(ops[0], "requests", -1)},
      {[](auto& c) { c.q = nullptr; }, 65, null_msg(ops[0], "q")},
      {[](auto& c) { c.out = skewed(); }, 70, align_msg(ops[0], "out")},
  };
  // Pins the lines of the plain form's checks.
  for (const auto& e : exact)
    EXPECT_DEATH(
        {
          MlaCall c;
          e.edit(c);
          c.run();
        },
        fatal_regex(kMla, e.line, e.message));
  // The selection stride is checked only with a selection.
  EXPECT_DEATH(
      {
        MlaCall c;
        c.form = 3;
        c.sel_stride = -1;
        c.run();
      },
      fatal_regex(kMla, 82, neg_msg(ops[3], "sel_stride", -1)));
  // The mask rows are required without a selection.
  EXPECT_DEATH(
      {
        MlaCall c;
        c.form = 2;
        c.c_mask_rows = nullptr;
        c.run();
      },
      fatal_regex(kMla, 91, null_msg(ops[2], "c_mask_rows")));
}

// rows = 0 takes null pointers and launches nothing; the largest rows fills the grid; the value
// pools and the mask stay optional.
TEST(Boundary, Dsv4MlaPrefillAtItsBounds) {
  velkora::test::ScopedGeometry geo(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Zero rows with every count -1 and null pointers.
  EXPECT_EQ(velkora_dsv4_mla_attn_prefill(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, -1, -1, 0, 1.f, nullptr, nullptr, 0, 16,
                                          nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_mla_attn_prefill_compressed(
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, -1, 0, 1.f,
                nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1, -1, nullptr,
                nullptr, -1, 16, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  MlaCall c;
  // 32768 rows fill grid x of each launch.
  c.rows = 32768;
  c.run();
  c.form = 3;
  // With a selection the mask rows are not read, so null with stride -1 passes.
  c.c_mask_rows = nullptr;  // not read with a selection
  c.mask_stride = -1;
  c.run();
  const auto recs = vkrt::take_launches();
  // One launch per run, each with grid x 32768.
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.status, hipSuccess) << r.kernel;
    EXPECT_EQ(r.grid.x, 32768u);
  }
  // (INT64_MAX - 141 + 141) / 16 = INT64_MAX / 16; the sum reaches INT64_MAX exactly without
  // passing it.
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(INT64_MAX - 141, 0, 16), (INT64_MAX - 141 + 141) / 16);
}

}  // namespace

// ---- QSA indexer (geometry 3; the gather also geometry 2) ---------------------------------------
// After each operation's own checks (tests/qsa_indexer), the boundary refusals: negative counts
// and strides, counts past the grid or a 32-bit kernel argument, null buffers the launch reads or
// writes, misaligned 16-byte buffers and strides. Lines 30 (counts), 31 (nulls), 32 (alignment).

namespace {

const std::string kQsa = "csrc\\attention\\mla\\qsa_indexer";

struct QsaPool {
  const void* in0 = fake(kAt);
  const void* in1 = fake(kAt);
  void* out = fake(kAt);
  // 3 items, ratio 4, head width 128.
  int64_t n = 3, ratio = 4;
  void run() const {
    (void)velkora_qwen4exp_indexer_pool_norm(in0, in1, out, n, 128, ratio, 1e-6f, nullptr);
  }
};
struct QsaProduce {
  const void* k = fake(kAt);
  int64_t k_stride = 128;
  void* inout = fake(kAt);
  int64_t* pos = fake<int64_t>(kAt);
  const int32_t* in0 = fake<int32_t>(kAt);
  const int32_t* in1 = fake<int32_t>(kAt);
  const void* in6 = fake(kAt);
  void* out = fake(kAt);
  // n 2 sequences, p14 4, 3 x blocks.
  int64_t n = 2, p14 = 4, x_blocks = 3;
  void run() const {
    (void)velkora_qwen4exp_qsa_produce(k, k_stride, inout, pos, in0, in1, nullptr, nullptr, nullptr,
                                       nullptr, in6, nullptr, out, n, p14, 0, x_blocks, 128, 4,
                                       1e-6f, nullptr);
  }
};
struct QsaQuery {
  const void* qk = fake(kAt);
  const float* fvec = fake<float>(kAt);
  const float* f0 = fake<float>(kAt);
  const float* f1 = fake<float>(kAt);
  void* out = fake(kAt);
  int64_t M = 3;
  void run() const {
    (void)velkora_qwen4exp_indexer_q(qk, 640, fvec, f0, f1, out, M, 4, 128, 1.f, nullptr);
  }
};
struct QsaAxis {
  const int32_t* picks = fake<int32_t>(kAt);
  const int32_t* cnt = fake<int32_t>(kAt);
  const int64_t* pos = fake<int64_t>(kAt);
  int32_t* idx = fake<int32_t>(kAt);
  int32_t* axis_cnt = fake<int32_t>(kAt);
  int8_t* mask = fake<int8_t>(kAt);
  // 8 rows, pick stride 16, 64 cells, 256 blocks, ratio 4.
  int64_t rows = 8, pick_stride = 16, cells = 64, blocks = 256, ratio = 4;
  void run() const {
    (void)velkora_qwen4exp_qsa_tile_axis(picks, cnt, pos, idx, axis_cnt, mask, rows, pick_stride,
                                         cells, cells, blocks, 4, ratio, nullptr);
  }
};
struct QsaGather {
  const void* src0 = fake(kAt);
  const void* src1 = fake(kAt);
  const int32_t* in0 = fake<int32_t>(kAt);
  const int32_t* in1 = fake<int32_t>(kAt);
  const int32_t* in2 = fake<int32_t>(kAt);
  const int64_t* in3 = fake<int64_t>(kAt);
  const int32_t* in4 = fake<int32_t>(kAt);
  void* dst0 = fake(kAt);
  void* dst1 = fake(kAt);
  int32_t* dst_idx = fake<int32_t>(kAt);
  int64_t n = 2, s0 = 8, pages = 2, s1 = 32, ratio = 4, count = 3;
  // Geometry 3 reads both value pools; geometry 2 reads only the first.
  int32_t geometry = 3;
  void run() const {
    // The gather selects its own geometry, so pass tests change the parent's selection.
    velkora_select_geometry(geometry);
    (void)velkora_qwen4exp_qsa_gather(src0, src1, in0, in1, in2, in3, in4, dst0, dst1, dst_idx, n,
                                      s0, pages, s1, ratio, count, 16, nullptr);
  }
};

TEST(BoundaryDeathTest, QsaIndexer) {
  std::vector<Row> rows;
  // A template lambda: each call names the struct with operator()<S>, and indexer_call builds a
  // fresh S per run.
  auto row = [&]<class S>(const char* exp, const char* arg, std::function<void(S&)> edit,
                          std::string msg) {
    rows.push_back({exp, arg, indexer_call<S>(edit), kQsa, msg});
  };
  const char* const kPool = "velkora_qwen4exp_indexer_pool_norm";
  const char* const kProduce = "velkora_qwen4exp_qsa_produce";
  const char* const kQuery = "velkora_qwen4exp_indexer_q";
  const char* const kAxis = "velkora_qwen4exp_qsa_tile_axis";
  const char* const kGather = "velkora_qwen4exp_qsa_gather";
  const std::string pool = "qwen4exp_indexer_pool_norm", produce = "qwen4exp_qsa_produce",
                    query = "qwen4exp_indexer_q", axis = "qwen4exp_qsa_tile_axis",
                    gather = "qwen4exp_qsa_gather";
  // null pointers
  row.operator()<QsaPool>(kPool, "in0", [](auto& s) { s.in0 = nullptr; }, null_msg(pool, "in0"));
  row.operator()<QsaPool>(kPool, "in1", [](auto& s) { s.in1 = nullptr; }, null_msg(pool, "in1"));
  row.operator()<QsaPool>(kPool, "out", [](auto& s) { s.out = nullptr; }, null_msg(pool, "out"));
  row.operator()<QsaProduce>(kProduce, "k", [](auto& s) { s.k = nullptr; }, null_msg(produce, "k"));
  row.operator()<QsaProduce>(kProduce, "inout", [](auto& s) { s.inout = nullptr; },
                             null_msg(produce, "inout"));
  row.operator()<QsaProduce>(kProduce, "inout_pos", [](auto& s) { s.pos = nullptr; },
                             null_msg(produce, "inout_pos"));
  row.operator()<QsaProduce>(kProduce, "in0", [](auto& s) { s.in0 = nullptr; },
                             null_msg(produce, "in0"));
  row.operator()<QsaProduce>(kProduce, "in1", [](auto& s) { s.in1 = nullptr; },
                             null_msg(produce, "in1"));
  row.operator()<QsaProduce>(kProduce, "in6", [](auto& s) { s.in6 = nullptr; },
                             null_msg(produce, "in6"));
  row.operator()<QsaProduce>(kProduce, "out", [](auto& s) { s.out = nullptr; },
                             null_msg(produce, "out"));
  row.operator()<QsaQuery>(kQuery, "qk", [](auto& s) { s.qk = nullptr; }, null_msg(query, "qk"));
  row.operator()<QsaQuery>(kQuery, "fvec", [](auto& s) { s.fvec = nullptr; },
                           null_msg(query, "fvec"));
  row.operator()<QsaQuery>(kQuery, "f0", [](auto& s) { s.f0 = nullptr; }, null_msg(query, "f0"));
  row.operator()<QsaQuery>(kQuery, "f1", [](auto& s) { s.f1 = nullptr; }, null_msg(query, "f1"));
  row.operator()<QsaQuery>(kQuery, "out", [](auto& s) { s.out = nullptr; }, null_msg(query, "out"));
  row.operator()<QsaAxis>(kAxis, "picks", [](auto& s) { s.picks = nullptr; },
                          null_msg(axis, "picks"));
  row.operator()<QsaAxis>(kAxis, "pick_cnt", [](auto& s) { s.cnt = nullptr; },
                          null_msg(axis, "pick_cnt"));
  row.operator()<QsaAxis>(kAxis, "pick_pos", [](auto& s) { s.pos = nullptr; },
                          null_msg(axis, "pick_pos"));
  row.operator()<QsaAxis>(kAxis, "axis_cnt", [](auto& s) { s.axis_cnt = nullptr; },
                          null_msg(axis, "axis_cnt"));
  row.operator()<QsaAxis>(kAxis, "axis_idx", [](auto& s) { s.idx = nullptr; },
                          null_msg(axis, "axis_idx"));
  row.operator()<QsaAxis>(kAxis, "mask_plane", [](auto& s) { s.mask = nullptr; },
                          null_msg(axis, "mask_plane"));
  row.operator()<QsaGather>(kGather, "src0", [](auto& s) { s.src0 = nullptr; },
                            null_msg(gather, "src0"));
  row.operator()<QsaGather>(kGather, "src1 (geometry 3)", [](auto& s) { s.src1 = nullptr; },
                            null_msg(gather, "src1"));
  row.operator()<QsaGather>(kGather, "dst1 (geometry 3)", [](auto& s) { s.dst1 = nullptr; },
                            null_msg(gather, "dst1"));
  row.operator()<QsaGather>(kGather, "in0", [](auto& s) { s.in0 = nullptr; },
                            null_msg(gather, "in0"));
  row.operator()<QsaGather>(kGather, "in4", [](auto& s) { s.in4 = nullptr; },
                            null_msg(gather, "in4"));
  row.operator()<QsaGather>(kGather, "dst_idx", [](auto& s) { s.dst_idx = nullptr; },
                            null_msg(gather, "dst_idx"));
  // negative counts and strides
  row.operator()<QsaPool>(kPool, "n", [](auto& s) { s.n = -1; },
                          range_msg(pool, "n", 0, 2147483647, -1));
  row.operator()<QsaProduce>(kProduce, "n", [](auto& s) { s.n = -1; },
                             range_msg(produce, "n", 0, 65535, -1));
  row.operator()<QsaProduce>(kProduce, "p14", [](auto& s) { s.p14 = -1; },
                             range_msg(produce, "p14", 0, INT64_MAX / 2, -1));
  // M up to 4294967294 = 2^32 - 2.
  row.operator()<QsaQuery>(kQuery, "M", [](auto& s) { s.M = -1; },
                           range_msg(query, "M", 0, 4294967294, -1));
  row.operator()<QsaAxis>(kAxis, "rows", [](auto& s) { s.rows = -1; },
                          range_msg(axis, "rows", 0, 2147483647, -1));
  row.operator()<QsaGather>(kGather, "n", [](auto& s) { s.n = -1; },
                            range_msg(gather, "n", 0, 65535, -1));
  row.operator()<QsaGather>(kGather, "count", [](auto& s) { s.count = -1; },
                            range_msg(gather, "count", 0, INT64_MAX, -1));
  // pages 0 with ratio 1 and count 0: pages must be at least 1.
  row.operator()<QsaGather>(kGather, "pages", [](auto& s) { s.pages = 0, s.ratio = 1, s.count = 0; },
                            range_msg(gather, "pages", 1, 134217727, 0));
  row.operator()<QsaGather>(kGather, "s0", [](auto& s) { s.s0 = -1; },
                            range_msg(gather, "s0", 0, INT64_MAX, -1));
  row.operator()<QsaGather>(kGather, "s1", [](auto& s) { s.s1 = -1; },
                            range_msg(gather, "s1", 0, INT64_MAX / 2, -1));
  // counts the grid or a 32-bit argument cannot hold
  row.operator()<QsaPool>(kPool, "n", [](auto& s) { s.n = kTwo32; },
                          range_msg(pool, "n", 0, 2147483647, kTwo32));
  row.operator()<QsaPool>(kPool, "ratio", [](auto& s) { s.ratio = kTwo32; },
                          range_msg(pool, "ratio", 0, 2147483647, kTwo32));
  row.operator()<QsaProduce>(kProduce, "n", [](auto& s) { s.n = 65536; },
                             range_msg(produce, "n", 0, 65535, 65536));
  row.operator()<QsaProduce>(kProduce, "x_blocks", [](auto& s) { s.x_blocks = kTwo32; },
                             range_msg(produce, "x_blocks", 0, 2147483647, kTwo32));
  row.operator()<QsaQuery>(kQuery, "M", [](auto& s) { s.M = 4294967295; },
                           range_msg(query, "M", 0, 4294967294, 4294967295));
  row.operator()<QsaAxis>(kAxis, "rows", [](auto& s) { s.rows = kTwo32; },
                          range_msg(axis, "rows", 0, 2147483647, kTwo32));
  row.operator()<QsaAxis>(kAxis, "pick_stride", [](auto& s) { s.pick_stride = INT64_MAX; },
                          range_msg(axis, "pick_stride", 0, INT64_MAX / 8, INT64_MAX));
  // A cell's position, block x ratio + offset, is int32 in the kernel.
  row.operator()<QsaAxis>(kAxis, "blocks x ratio",
                          [](auto& s) { s.blocks = 65536, s.ratio = 32768, s.cells = 32768; },
                          range_msg(axis, "blocks x ratio", 0, 2147483647, int64_t{1} << 31));
  row.operator()<QsaGather>(kGather, "n", [](auto& s) { s.n = 65536; },
                            range_msg(gather, "n", 0, 65535, 65536));
  // 134217728 x 16 = 2^31, one past the limit; the message reports pages.
  row.operator()<QsaGather>(kGather, "pages x 16", [](auto& s) { s.pages = 134217728; },
                            range_msg(gather, "pages", 1, 134217727, 134217728));
  // misaligned 16-byte buffers and strides
  row.operator()<QsaPool>(kPool, "in0", [](auto& s) { s.in0 = skewed(); }, align_msg(pool, "in0"));
  row.operator()<QsaProduce>(kProduce, "k", [](auto& s) { s.k = skewed(); },
                             align_msg(produce, "k"));
  row.operator()<QsaProduce>(kProduce, "k_stride", [](auto& s) { s.k_stride = 132; },
                             stride_msg(produce, "k_stride", 132));
  row.operator()<QsaQuery>(kQuery, "fvec", [](auto& s) { s.fvec = static_cast<const float*>(skewed()); },
                           align_msg(query, "fvec"));
  row.operator()<QsaGather>(kGather, "dst1", [](auto& s) { s.dst1 = skewed(); },
                            align_msg(gather, "dst1"));
  // All QSA rows run here.
  expect_refusals(rows);

  // Each message form's line, once.
  EXPECT_DEATH(indexer_call<QsaPool>([](auto& s) { s.n = -1; })(),
               fatal_regex(kQsa, 30, range_msg(pool, "n", 0, 2147483647, -1)));
  EXPECT_DEATH(indexer_call<QsaGather>([](auto& s) { s.in2 = nullptr; })(),
               fatal_regex(kQsa, 31, null_msg(gather, "in2")));
  EXPECT_DEATH(indexer_call<QsaProduce>([](auto& s) { s.k_stride = 132; })(),
               fatal_regex(kQsa, 32, stride_msg(produce, "k_stride", 132)));
  EXPECT_DEATH(indexer_call<QsaGather>([](auto& s) { s.src0 = skewed(); })(),
               fatal_regex(kQsa, 32, align_msg(gather, "src0")));
}

TEST(Boundary, QsaIndexerOptionalBuffersAndBounds) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // unused produce inputs may be null (above); without picks or cells the tile axis reads no
  // picks and writes no cells; geometry 2's gather has no value pools
  QsaAxis no_picks;
  // No picks: null picks with stride 0.
  no_picks.picks = nullptr, no_picks.pick_stride = 0;
  no_picks.run();
  QsaAxis no_cells;
  // No cells: null outputs with 0 cells.
  no_cells.idx = nullptr, no_cells.mask = nullptr, no_cells.cells = 0;
  no_cells.run();
  QsaGather latent;
  // Geometry 2 has no value pools, so src1 and dst1 stay null.
  latent.geometry = 2, latent.src1 = nullptr, latent.dst1 = nullptr;
  latent.run();
  // the largest counts that still pass
  QsaProduce produce;
  // k_stride 136 is a multiple of 8, while 132 is not.
  produce.n = 65535, produce.x_blocks = 2147483647, produce.k_stride = 136;
  produce.run();
  QsaGather wide;
  // n 65535 and pages 134217727 = 2^27 - 1.
  wide.n = 65535, wide.pages = 134217727;
  wide.run();
  QsaAxis far;  // the last position, 65536 x 32767 - 1, is below 2^31
  // 65536 x 32767 = 2147418112 cell positions.
  far.blocks = 65536, far.ratio = 32767, far.cells = 32767 * 16;
  far.run();
  const auto l = vkrt::take_launches();
  // Six launches from the six runs.
  ASSERT_EQ(l.size(), 6u);
  for (const auto& r : l) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
  // Restores geometry 0 after the gathers changed the parent's selection.
  velkora_select_geometry(0);
}

}  // namespace

// ---- geometry 2: compressor pool, carry slide and hyper-connections -----------------------------
// After each operator's own checks (their exact reports are in tests/dsv4_compressor and
// tests/hyper), what the launch would dereference or could not hold: one table per class, then
// each new message form's line once.

namespace {

const std::string kPool = "csrc\\attention\\mla\\compressor_pool";
const std::string kSlide = "csrc\\attention\\mla\\carry_slide";
const std::string kHcOps = "csrc\\hyper\\hyper_connections";

// D 512, coff 1, a window of 4 rows, one item; no tables, pool or split source.
struct Dsv4Pool {
  const float* a = fake<float>(kAt);
  const float* b = fake<float>(kAt);
  const int32_t* cur = fake<int32_t>(kAt);
  const float *cos = nullptr, *sin = nullptr, *h0 = nullptr, *h1 = nullptr;
  void* pool = nullptr;
  const int32_t *slots = nullptr, *split = nullptr;
  int32_t paged = 0;
  // D 512, rope 64, a window g of 4 rows and one item.
  int64_t D = 512, rope = 64, g = 4, n = 1, stride = 0;
  void run() const {
    (void)velkora_dsv4_compressor_pool(a, b, nullptr, nullptr, fake(kAt), cur, fake<int32_t>(kAt),
                                       nullptr, D, 1, g, n, 1e-6f, cos, sin, rope, pool, slots,
                                       paged, 16, h0, h1, split, stride, nullptr);
  }
};

// Width 8 (the 16-byte path), one row of one sequence.
struct Dsv4Slide {
  float* a = fake<float>(kAt);
  float* b = fake<float>(kAt);
  // One row and one column of width 8.
  int64_t cy = 1, cx = 1, width = 8;
  void run() const {
    (void)velkora_dsv4_carry_slide(a, b, fake<int64_t>(kAt), fake<int64_t>(kAt), cy, cx, 1, width,
                                   0, nullptr);
  }
};

// One row of four streams of 4096.
struct Dsv4Hc {
  const void* x = fake(kAt);
  const void* y = fake(kAt);
  const float* fa = fake<float>(kAt);
  const float* fb = fake<float>(kAt);
  const float* w = fake<float>(kAt);
  const float* c1 = fake<float>(kAt);
  const float* c2 = fake<float>(kAt);
  float* fout = fake<float>(kAt);
  void* out = fake(kAt);
  // One row, s 24, width and stride 4096, strides 4 and 16, 20 iterations.
  int64_t rows = 1, s = 24, width = 4096, x_stride = 4096, s1 = 4, s2 = 16, iters = 20;
  void sinkhorn() const {
    (void)velkora_dsv4_hc_split_sinkhorn(x, fa, fb, fout, rows, 4, s, 1, iters, 1e-6f, nullptr);
  }
  void gate() const { (void)velkora_dsv4_hc_gate(x, fa, fb, fout, rows, 4, s, 0, 1e-6f, nullptr); }
  void broadcast() const {
    (void)velkora_dsv4_hc_broadcast(x, out, rows, 4, width, x_stride, nullptr);
  }
  void weighted_sum() const {
    (void)velkora_dsv4_hc_weighted_sum(x, w, out, rows, 4, width, s, nullptr);
  }
  void expand() const {
    (void)velkora_dsv4_hc_expand(x, y, c1, c2, out, rows, 4, width, s1, s2, nullptr);
  }
};

TEST(BoundaryDeathTest, Dsv4CompressorSlideAndHc) {
  std::vector<Row> rows;
  auto add = [&rows](const char* name, const char* arg, std::function<void()> call,
                     const std::string& path, std::string message) {
    rows.push_back({name, arg, std::move(call), path, std::move(message)});
  };
#define DSV4_ROW(S, run, name, path, arg, edit, message) \
  add(name, arg, with<S>([](S& s) { edit; }, &S::run), path, message)
  const char* const pool = "velkora_dsv4_compressor_pool";
  const char* const slide = "velkora_dsv4_carry_slide";
  const char* const sk = "velkora_dsv4_hc_split_sinkhorn";
  const char* const gt = "velkora_dsv4_hc_gate";
  const char* const bc = "velkora_dsv4_hc_broadcast";
  const char* const ws = "velkora_dsv4_hc_weighted_sum";
  const char* const ex = "velkora_dsv4_hc_expand";
  const std::string p = "dsv4_compressor_pool", l = "dsv4_carry_slide";
  const std::string hs = "dsv4_hc_split_sinkhorn", hg = "dsv4_hc_gate", hb = "dsv4_hc_broadcast",
                    hw = "dsv4_hc_weighted_sum", he = "dsv4_hc_expand";
  // Message argument for the block count over the rows.
  const std::string blocks = "blocks of 256 over the rows";
  // null pointers
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "input_a", s.a = nullptr, null_msg(p, "input_a"));
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "input_b", s.b = nullptr, null_msg(p, "input_b"));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "x", s.x = nullptr, null_msg(hs, "x"));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "fa", s.fa = nullptr, null_msg(hs, "fa"));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "fb", s.fb = nullptr, null_msg(hs, "fb"));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "out", s.fout = nullptr, null_msg(hs, "out"));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "x", s.x = nullptr, null_msg(hg, "x"));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "fa", s.fa = nullptr, null_msg(hg, "fa"));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "fb", s.fb = nullptr, null_msg(hg, "fb"));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "out", s.fout = nullptr, null_msg(hg, "out"));
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "x", s.x = nullptr, null_msg(hb, "x"));
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "out", s.out = nullptr, null_msg(hb, "out"));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "x", s.x = nullptr, null_msg(hw, "x"));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "w", s.w = nullptr, null_msg(hw, "w"));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "out", s.out = nullptr, null_msg(hw, "out"));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "x", s.x = nullptr, null_msg(he, "x"));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "y", s.y = nullptr, null_msg(he, "y"));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "c1", s.c1 = nullptr, null_msg(he, "c1"));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "c2", s.c2 = nullptr, null_msg(he, "c2"));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "out", s.out = nullptr, null_msg(he, "out"));
  // negative counts and strides
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "rope_dims", s.rope = -64, neg_msg(p, "rope_dims", -64));
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "n_work", s.n = -1, range_msg(p, "n_work", 1, 2147483647, -1));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "count_x", s.cx = -1,
           range_msg(l, "count_x", 1, 2147483647, -1));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "count_y", s.cy = -1, range_msg(l, "count_y", 1, 65535, -1));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "width", s.width = -4, neg_msg(l, "width", -4));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "rows", s.rows = -1, neg_msg(hs, "rows", -1));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "s", s.s = -24, neg_msg(hs, "s", -24));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "rows", s.rows = -1, neg_msg(hg, "rows", -1));
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "s", s.s = -4, neg_msg(hg, "s", -4));
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "rows", s.rows = -1, neg_msg(hb, "rows", -1));
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "width", s.width = -8, neg_msg(hb, "width", -8));
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "x_stride", s.x_stride = -8, neg_msg(hb, "x_stride", -8));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "rows", s.rows = -1, neg_msg(hw, "rows", -1));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "width", s.width = -1, neg_msg(hw, "width", -1));
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "s", s.s = -4, neg_msg(hw, "s", -4));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "rows", s.rows = -1, neg_msg(he, "rows", -1));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "width", s.width = -8, neg_msg(he, "width", -8));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "s1", s.s1 = -4, neg_msg(he, "s1", -4));
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "s2", s.s2 = -16, neg_msg(he, "s2", -16));
  // counts the grid or the kernel's int32 cannot hold
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "n_work", s.n = kTwo32 + 1,
           range_msg(p, "n_work", 1, 2147483647, kTwo32 + 1));
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "value_g", s.g = 0, range_msg(p, "value_g", 1, 2147483647, 0));
  DSV4_ROW(Dsv4Pool, run, pool, kPool, "value_g", s.g = 2147483648LL,
           range_msg(p, "value_g", 1, 2147483647, 2147483648LL));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "count_x", s.cx = 2147483648LL,
           range_msg(l, "count_x", 1, 2147483647, 2147483648LL));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "count_y", s.cy = 65536,
           range_msg(l, "count_y", 1, 65535, 65536));
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "iters", s.iters = kTwo32 + 1,
           range_msg(hs, "iters", 1, 2147483647, kTwo32 + 1));
  // rows 2147483647 x 256 + 1 gives ceil(rows / 256) = 2147483648 blocks.
  DSV4_ROW(Dsv4Hc, sinkhorn, sk, kHcOps, "rows", s.rows = 2147483647LL * 256 + 1,
           range_msg(hs, blocks, 0, 2147483647, 2147483648LL));
  // INT64_MAX rows give INT64_MAX / 256 + 1 blocks.
  DSV4_ROW(Dsv4Hc, gate, gt, kHcOps, "rows", s.rows = INT64_MAX,
           range_msg(hg, blocks, 0, 2147483647, INT64_MAX / 256 + 1));
  // Broadcast: 2^28 rows give 2^31 blocks, 8 per row at width 4096.
  DSV4_ROW(Dsv4Hc, broadcast, bc, kHcOps, "rows", s.rows = int64_t{1} << 28,
           range_msg(hb, blocks, 0, 2147483647, int64_t{1} << 31));
  // Weighted sum: 2^28 rows give 2^32 blocks, 16 per row.
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "rows", s.rows = int64_t{1} << 28,
           range_msg(hw, blocks, 0, 2147483647, int64_t{1} << 32));
  // 2^52 x 4096 = 2^64 overflows.
  DSV4_ROW(Dsv4Hc, weighted_sum, ws, kHcOps, "rows x width", s.rows = int64_t{1} << 52,
           mul_msg(hw, int64_t{1} << 52, 4096));
  // Expand: 2^31 rows give 2^32 blocks, 2 per row.
  DSV4_ROW(Dsv4Hc, expand, ex, kHcOps, "rows", s.rows = int64_t{1} << 31,
           range_msg(he, blocks, 0, 2147483647, int64_t{1} << 32));
  // misaligned 16-byte buffers
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "a", s.a = static_cast<float*>(skewed()), align_msg(l, "a"));
  DSV4_ROW(Dsv4Slide, run, slide, kSlide, "b", s.b = static_cast<float*>(skewed()), align_msg(l, "b"));
#undef DSV4_ROW
  // All compressor, slide and hc rows run here.
  expect_refusals(rows);

  // Each new message form's line, once.
  const struct {
    std::function<void()> call;
    std::string path;
    int line;
    std::string message;
  } exact[] = {
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.rope = -64; }, &Dsv4Pool::run), kPool, 250,
       neg_msg(p, "rope_dims", -64)},
      // the pool's own checks, through the export
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.cur = nullptr; }, &Dsv4Pool::run), kPool, 247,
       p + ": cur_row and prev_row are required (n_work=1)"},
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.rope = 32; }, &Dsv4Pool::run), kPool, 251,
       p + ": 480 quantized dims must be a positive multiple of 64"},
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.pool = fake(kAt); }, &Dsv4Pool::run), kPool, 252,
       p + ": a destination pool needs its slots"},
      {with<Dsv4Pool>(
           [](Dsv4Pool& s) {
             // Stride 511 is one short of 512.
             s.split = fake<int32_t>(kAt), s.h0 = s.h1 = fake<float>(kAt), s.stride = 511;
           },
           &Dsv4Pool::run),
       kPool, 256,
       p + ": a split source needs both halves of the projection and a row stride of at least 512 "
           "(got 511)"},
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.paged = 1, s.D = 128; }, &Dsv4Pool::run), kPool, 259,
       p + ": the paged pool is one KV head of 512, not 128"},
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.a = nullptr; }, &Dsv4Pool::run), kPool, 275,
       null_msg(p, "input_a")},
      {with<Dsv4Pool>([](Dsv4Pool& s) { s.g = 0; }, &Dsv4Pool::run), kPool, 279,
       range_msg(p, "value_g", 1, 2147483647, 0)},
      {with<Dsv4Slide>([](Dsv4Slide& s) { s.cy = 65536; }, &Dsv4Slide::run), kSlide, 63,
       range_msg(l, "count_y", 1, 65535, 65536)},
      {with<Dsv4Slide>([](Dsv4Slide& s) { s.width = -4; }, &Dsv4Slide::run), kSlide, 64,
       neg_msg(l, "width", -4)},
      {with<Dsv4Slide>([](Dsv4Slide& s) { s.b = static_cast<float*>(skewed()); }, &Dsv4Slide::run),
       kSlide, 67, align_msg(l, "b")},
      {with<Dsv4Hc>([](Dsv4Hc& s) { s.iters = kTwo32 + 1; }, &Dsv4Hc::sinkhorn), kHcOps, 267,
       range_msg(hs, "iters", 1, 2147483647, kTwo32 + 1)},
      {with<Dsv4Hc>([](Dsv4Hc& s) { s.fb = nullptr; }, &Dsv4Hc::gate), kHcOps, 201,
       null_msg(hg, "fb")},
      {with<Dsv4Hc>([](Dsv4Hc& s) { s.rows = int64_t{1} << 28; }, &Dsv4Hc::weighted_sum), kHcOps,
       178, range_msg(hw, blocks, 0, 2147483647, int64_t{1} << 32)},
      {with<Dsv4Hc>([](Dsv4Hc& s) { s.x_stride = -8; }, &Dsv4Hc::broadcast), kHcOps, 211,
       neg_msg(hb, "x_stride", -8)},
      {with<Dsv4Hc>([](Dsv4Hc& s) { s.c2 = nullptr; }, &Dsv4Hc::expand), kHcOps, 247,
       null_msg(he, "c2")},
  };
  // rope 32 leaves 512 - 32 = 480 quantized dims, not a multiple of 64.
  for (const auto& c : exact) EXPECT_DEATH(c.call(), fatal_regex(c.path, c.line, c.message));
}

// Calls that launch nothing take null buffers; the largest counts launch.
TEST(Boundary, Dsv4CompressorSlideAndHcAtTheirBounds) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Zero work with null pointers passes.
  EXPECT_EQ(velkora_dsv4_compressor_pool(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, 256, 3, 0, 0, 0.0f, nullptr, nullptr,
                                         -1, nullptr, nullptr, 1, 16, nullptr, nullptr, nullptr, 0,
                                         nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_carry_slide(nullptr, nullptr, nullptr, nullptr, 0, 5, 0, 8, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_dsv4_hc_expand(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 3, -1, -1, -1,
                                   nullptr),
            hipSuccess);
  // Rows without values (width 0) launch nothing, so no buffer is checked.
  with<Dsv4Hc>([](Dsv4Hc& s) { s.width = 0, s.x = nullptr, s.out = nullptr; }, &Dsv4Hc::broadcast)();
  with<Dsv4Hc>([](Dsv4Hc& s) { s.width = 0, s.x = nullptr, s.w = nullptr, s.out = nullptr; },
               &Dsv4Hc::weighted_sum)();
  with<Dsv4Hc>(
      [](Dsv4Hc& s) {
        s.width = 0, s.x = s.y = nullptr, s.c1 = s.c2 = nullptr, s.out = nullptr;
      },
      &Dsv4Hc::expand)();
  EXPECT_TRUE(vkrt::take_launches().empty());
  // n and g at 2147483647.
  with<Dsv4Pool>([](Dsv4Pool& s) { s.n = 2147483647; s.g = 2147483647; }, &Dsv4Pool::run)();
  with<Dsv4Slide>([](Dsv4Slide& s) { s.cx = 2147483647; s.cy = 65535; }, &Dsv4Slide::run)();
  // rows 2147483647 x 256 give exactly 2147483647 blocks.
  with<Dsv4Hc>([](Dsv4Hc& s) { s.iters = 2147483647; s.rows = 2147483647LL * 256; }, &Dsv4Hc::sinkhorn)();
  const auto recs = vkrt::take_launches();
  // Three launches, one per call.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].grid.x, 2147483647u);
  EXPECT_EQ(recs[1].grid.x, 2147483647u);
  EXPECT_EQ(recs[1].grid.y, 65535u);
  EXPECT_EQ(recs[2].grid.x, 2147483647u);
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
}

}  // namespace

// ---- the geometry-2 layer entries ---------------------------------------------------------------
// After the exports' id and format checks and the entries' geometry, scratch, indexer and width
// checks, each entry (and its size query) refuses a negative M and one above the bound of the
// projections it runs (decode 65535 x 32 rows, or 65535 with a narrow projection; prefill the
// ids' bounds), and at M > 0 null buffers and weight planes (the output projection: its host
// arrays and their sixteen pointers too). M = 0 takes null buffers, all but the scratch.

namespace {

const std::string kDsv4Fanout = "csrc\\attention\\mla\\dsv4_fanout";
const std::string kDsv4OProj = "csrc\\attention\\mla\\dsv4_o_proj";

struct Dsv4FanoutCall {
  const void *x = fake(kAt), *wq = fake(kAt), *wm = fake(kAt), *qq = fake(kAt), *qm = fake(kAt);
  // idx is null by default; setting it switches the fanout to the narrow bound of 65535.
  void *out = fake(kAt), *qout = fake(kAt), *idx = nullptr;
  int64_t M = 1;
  int32_t mode = 2;
  void operator()() const {
    velkora_select_geometry(2);
    (void)velkora_dsv4_attn_fanout(x, nullptr, 1e-6f, 2, 4, wq, wm, out, 4, qq, qm, qout, idx,
                                   idx, idx, fake(kAt), M, mode, nullptr);
  }
};
struct Dsv4QProjCall {
  const void *x = fake(kAt), *qq = fake(kAt), *qm = fake(kAt), *iq = fake(kAt), *im = fake(kAt);
  void *qout = fake(kAt), *iout = fake(kAt);
  int64_t M = 1;
  int32_t mode = 2;
  void operator()() const {
    velkora_select_geometry(2);
    (void)velkora_dsv4_q_proj_kquant(x, nullptr, 1e-6f, 4, qq, qm, qout, 4, iq, im, iout,
                                     fake(kAt), M, mode, nullptr);
  }
};
struct Dsv4NormProjCall {
  bool kquant = true;
  int32_t which = 11;
  const void *x = fake(kAt), *w = fake(kAt), *wm = fake(kAt), *narrow = nullptr;
  void* out = fake(kAt);
  int64_t M = 1;
  int32_t mode = 2;
  void operator()() const {
    velkora_select_geometry(2);
    if (kquant)
      (void)velkora_dsv4_norm_proj_kquant(which, x, nullptr, 1e-6f, 4, w, wm, out, fake(kAt), M,
                                          mode, nullptr);
    else
      (void)velkora_dsv4_norm_proj_bf16(which, x, nullptr, 1e-6f, w, narrow, out, fake(kAt), M,
                                        mode, nullptr);
  }
};
// Eight planes; kDsv4OneNull has a null at index 3.
const void* const kDsv4Planes[8] = {fake(kAt), fake(kAt), fake(kAt), fake(kAt),
                                    fake(kAt), fake(kAt), fake(kAt), fake(kAt)};
const void* const kDsv4OneNull[8] = {fake(kAt), fake(kAt), fake(kAt), nullptr,
                                     fake(kAt), fake(kAt), fake(kAt), fake(kAt)};
struct Dsv4OProjCall {
  const void* x = fake(kAt);
  const float *cos = fake<float>(kAt), *sin = fake<float>(kAt);
  const void* const* gq = kDsv4Planes;
  const void* const* gm = kDsv4Planes;
  const void *oq = fake(kAt), *om = fake(kAt);
  void* out = fake(kAt);
  int64_t M = 1;
  int32_t mode = 2;
  void operator()() const {
    velkora_select_geometry(2);
    (void)velkora_dsv4_o_proj_kquant(x, cos, sin, 4, gq, gm, 4, oq, om, out, fake(kAt), M, mode,
                                     nullptr);
  }
};
// Wraps a size query for a death row: selects geometry 2 and discards the value.
template <class F>
std::function<void()> dsv4_query(F f) {
  return [f] {
    velkora_select_geometry(2);
    (void)f();
  };
}

TEST(BoundaryDeathTest, Dsv4LayerEntries) {
  const char* const f = "dsv4_attn_fanout";
  const char* const q = "dsv4_q_proj_kquant";
  const char* const nk = "dsv4_norm_proj_kquant";
  const char* const nb = "dsv4_norm_proj_bf16";
  const char* const o = "dsv4_o_proj_kquant";
  // decode 2097120; k4096_max 1073741568 = 2^30 - 256; k8192_max 536870656 = 2^29 - 256.
  const int64_t decode_max = 65535 * 32, k4096_max = 1073741568, k8192_max = 536870656;
  void* const p = fake(kAt);
  // Each call struct is itself a Row call: its const operator() makes it a std::function, and
  // designated initializers set fields in declaration order.
  const std::vector<Row> rows = {
      {f, "M", Dsv4FanoutCall{.M = -1}, kDsv4Fanout, range_msg(f, "M", 0, decode_max, -1)},
      {f, "M", Dsv4FanoutCall{.M = decode_max + 1}, kDsv4Fanout,
       range_msg(f, "M", 0, decode_max, decode_max + 1)},
      {f, "M", Dsv4FanoutCall{.idx = p, .M = 65536}, kDsv4Fanout,
       range_msg(f, "M", 0, 65535, 65536)},
      {f, "M", Dsv4FanoutCall{.M = INT64_MAX, .mode = 0}, kDsv4Fanout,
       range_msg(f, "M", 0, k4096_max, INT64_MAX)},
      {f, "x", Dsv4FanoutCall{.x = nullptr}, kDsv4Fanout, null_msg(f, "x")},
      {f, "w_quant", Dsv4FanoutCall{.wq = nullptr, .mode = 0}, kDsv4Fanout, null_msg(f, "w_quant")},
      {f, "w_meta", Dsv4FanoutCall{.wm = nullptr}, kDsv4Fanout, null_msg(f, "w_meta")},
      {f, "q_down_quant", Dsv4FanoutCall{.qq = nullptr}, kDsv4Fanout,
       null_msg(f, "q_down_quant")},
      {f, "q_down_meta", Dsv4FanoutCall{.qm = nullptr, .mode = 0}, kDsv4Fanout,
       null_msg(f, "q_down_meta")},
      {f, "out", Dsv4FanoutCall{.out = nullptr}, kDsv4Fanout, null_msg(f, "out")},
      {f, "q_down_out", Dsv4FanoutCall{.qout = nullptr}, kDsv4Fanout, null_msg(f, "q_down_out")},
      {"dsv4_attn_fanout_scratch_bytes", "M",
       dsv4_query([] { return velkora_dsv4_attn_fanout_scratch_bytes(-1, 2); }), kDsv4Fanout,
       range_msg("dsv4_attn_fanout_scratch_bytes", "M", 0, decode_max, -1)},
      {q, "M", Dsv4QProjCall{.M = -1, .mode = 0}, kDsv4Fanout,
       range_msg(q, "M", 0, 2147483392, -1)},
      {q, "x", Dsv4QProjCall{.x = nullptr}, kDsv4Fanout, null_msg(q, "x")},
      {q, "q_quant", Dsv4QProjCall{.qq = nullptr}, kDsv4Fanout, null_msg(q, "q_quant")},
      {q, "q_meta", Dsv4QProjCall{.qm = nullptr, .mode = 0}, kDsv4Fanout, null_msg(q, "q_meta")},
      {q, "q_out", Dsv4QProjCall{.qout = nullptr}, kDsv4Fanout, null_msg(q, "q_out")},
      {q, "index_q_quant", Dsv4QProjCall{.iq = nullptr}, kDsv4Fanout,
       null_msg(q, "index_q_quant")},
      {q, "index_q_meta", Dsv4QProjCall{.im = nullptr, .mode = 0}, kDsv4Fanout,
       null_msg(q, "index_q_meta")},
      {"dsv4_q_proj_scratch_bytes", "M",
       dsv4_query([] { return velkora_dsv4_q_proj_scratch_bytes(INT64_MAX, 2); }), kDsv4Fanout,
       range_msg("dsv4_q_proj_scratch_bytes", "M", 0, decode_max, INT64_MAX)},
      {nk, "M", Dsv4NormProjCall{.M = -1}, kDsv4Fanout, range_msg(nk, "M", 0, decode_max, -1)},
      {nk, "M", Dsv4NormProjCall{.which = 5, .M = k8192_max + 1, .mode = 0}, kDsv4Fanout,
       range_msg(nk, "M", 0, k8192_max, k8192_max + 1)},
      {nk, "x", Dsv4NormProjCall{.x = nullptr}, kDsv4Fanout, null_msg(nk, "x")},
      {nk, "w_quant", Dsv4NormProjCall{.w = nullptr, .mode = 0}, kDsv4Fanout,
       null_msg(nk, "w_quant")},
      {nk, "w_meta", Dsv4NormProjCall{.wm = nullptr}, kDsv4Fanout, null_msg(nk, "w_meta")},
      {nk, "out", Dsv4NormProjCall{.out = nullptr}, kDsv4Fanout, null_msg(nk, "out")},
      {"dsv4_norm_proj_kquant_scratch_bytes", "M",
       dsv4_query([] { return velkora_dsv4_norm_proj_kquant_scratch_bytes(11, -1, 0); }),
       kDsv4Fanout, range_msg("dsv4_norm_proj_kquant_scratch_bytes", "M", 0, k4096_max, -1)},
      {nb, "M", Dsv4NormProjCall{.kquant = false, .which = 8, .narrow = p, .M = 65536},
       kDsv4Fanout, range_msg(nb, "M", 0, 65535, 65536)},
      {nb, "M", Dsv4NormProjCall{.kquant = false, .which = 8, .M = -1, .mode = 0}, kDsv4Fanout,
       range_msg(nb, "M", 0, 268435200, -1)},
      {nb, "x", Dsv4NormProjCall{.kquant = false, .which = 9, .x = nullptr, .narrow = p},
       kDsv4Fanout, null_msg(nb, "x")},
      {nb, "w", Dsv4NormProjCall{.kquant = false, .which = 9, .w = nullptr}, kDsv4Fanout,
       null_msg(nb, "w")},
      {nb, "out", Dsv4NormProjCall{.kquant = false, .which = 8, .out = nullptr, .mode = 0},
       kDsv4Fanout, null_msg(nb, "out")},
      {"dsv4_norm_proj_scratch_bytes", "M",
       dsv4_query([] { return velkora_dsv4_norm_proj_scratch_bytes(9, -1, 2); }), kDsv4Fanout,
       range_msg("dsv4_norm_proj_scratch_bytes", "M", 0, decode_max, -1)},
      {o, "M", Dsv4OProjCall{.M = -1}, kDsv4OProj, range_msg(o, "M", 0, decode_max, -1)},
      {o, "M", Dsv4OProjCall{.M = k8192_max + 1, .mode = 0}, kDsv4OProj,
       range_msg(o, "M", 0, k8192_max, k8192_max + 1)},
      {o, "x", Dsv4OProjCall{.x = nullptr}, kDsv4OProj, null_msg(o, "x")},
      {o, "cos", Dsv4OProjCall{.cos = nullptr, .mode = 0}, kDsv4OProj, null_msg(o, "cos")},
      {o, "sin", Dsv4OProjCall{.sin = nullptr}, kDsv4OProj, null_msg(o, "sin")},
      {o, "grouped_quant", Dsv4OProjCall{.gq = nullptr}, kDsv4OProj,
       null_msg(o, "grouped_quant")},
      {o, "grouped_meta", Dsv4OProjCall{.gm = nullptr, .mode = 0}, kDsv4OProj,
       null_msg(o, "grouped_meta")},
      {o, "grouped_quant[g]", Dsv4OProjCall{.gq = kDsv4OneNull, .mode = 0}, kDsv4OProj,
       null_msg(o, "grouped_quant[g]")},
      {o, "grouped_meta[g]", Dsv4OProjCall{.gm = kDsv4OneNull}, kDsv4OProj,
       null_msg(o, "grouped_meta[g]")},
      {o, "out_quant", Dsv4OProjCall{.oq = nullptr}, kDsv4OProj, null_msg(o, "out_quant")},
      {o, "out_meta", Dsv4OProjCall{.om = nullptr, .mode = 0}, kDsv4OProj,
       null_msg(o, "out_meta")},
      {o, "out", Dsv4OProjCall{.out = nullptr}, kDsv4OProj, null_msg(o, "out")},
      {"dsv4_o_proj_scratch_bytes", "M",
       dsv4_query([] { return velkora_dsv4_o_proj_scratch_bytes(-1, 0); }), kDsv4OProj,
       range_msg("dsv4_o_proj_scratch_bytes", "M", 0, k8192_max, -1)},
  };
  // All layer-entry rows run here.
  expect_refusals(rows);
}

// M = 0: every buffer but the scratch null, in both modes, and nothing launched.
TEST(Boundary, Dsv4LayerEntriesWithoutRows) {
  velkora::test::ScopedGeometry geo(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  void* const s = fake(kAt);
  // Zero rows in both modes with only the scratch given.
  for (int32_t mode : {0, 2}) {
    EXPECT_EQ(velkora_dsv4_attn_fanout(nullptr, nullptr, 1e-6f, 2, 4, nullptr, nullptr, nullptr, 4,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, s, 0,
                                       mode, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_dsv4_q_proj_kquant(nullptr, nullptr, 1e-6f, 4, nullptr, nullptr, nullptr, 4,
                                         nullptr, nullptr, nullptr, s, 0, mode, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_dsv4_norm_proj_kquant(2, nullptr, nullptr, 1e-6f, 4, nullptr, nullptr,
                                            nullptr, s, 0, mode, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_dsv4_norm_proj_bf16(9, nullptr, nullptr, 1e-6f, nullptr, nullptr, nullptr, s,
                                          0, mode, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_dsv4_o_proj_kquant(nullptr, nullptr, nullptr, 4, nullptr, nullptr, 4,
                                         nullptr, nullptr, nullptr, s, 0, mode, nullptr),
              hipSuccess);
  }
  // Nothing was launched.
  EXPECT_TRUE(vkrt::take_launches().empty());
}

}  // namespace

// ---- latent split decode of geometry 2 -----------------------------------------------------------
// After the page, the geometry and rows = 0, the split decode refuses what the compressed prefill
// refuses (rows as int64: refused beyond the prefill's limit, never cut), and on its split path a
// null or unaligned workspace.

namespace {

// Every argument valid, the mask form (sel null) or the selection; 1 row splits on any device of at
// most 64 compute units (the default device: 40).
struct MlaSplitCall {
  // Reuses the prefill call's operands, with its own int64 rows and workspace.
  MlaCall base;
  bool selection = false;
  int64_t rows = 1;
  float* ws = fake<float>(kAt);
  void run() const {
    velkora_select_geometry(2);
    // The base call supplies every pointer except the workspace.
    const MlaCall& c = base;
    (void)velkora_dsv4_mla_attn_split_compressed(
        c.q, c.k_cache, nullptr, c.out, c.block_table, c.kv_lens, c.q_start, c.requests, c.stride,
        rows, 1.f, c.map, nullptr, 128, c.ck_cache, nullptr, c.c_table, c.c_mask_rows, nullptr,
        c.c_stride, c.mask_stride, selection ? fake<int32_t>(kAt) : nullptr, c.sel_cnt,
        c.sel_stride, ws, 16, nullptr);
  }
};

TEST(BoundaryDeathTest, Dsv4MlaSplitDecode) {
  const char* const op = "dsv4_mla_attn_split_compressed";
  std::vector<Row> rows;
  auto row = [&](const char* arg, std::function<void(MlaSplitCall&)> edit, std::string msg) {
    rows.push_back({"velkora_dsv4_mla_attn_split_compressed", arg,
                    [edit] {
                      MlaSplitCall c;
                      edit(c);
                      c.run();
                    },
                    kMla, msg});
  };
  row("q", [](auto& c) { c.base.q = nullptr; }, null_msg(op, "q"));
  row("kv_lens", [](auto& c) { c.base.kv_lens = nullptr; }, null_msg(op, "kv_lens"));
  row("ck_cache", [](auto& c) { c.base.ck_cache = nullptr; }, null_msg(op, "ck_cache"));
  row("c_mask_rows (no selection)", [](auto& c) { c.base.c_mask_rows = nullptr; },
      null_msg(op, "c_mask_rows"));
  row("sel_cnt (selection)",
      [](auto& c) {
        c.selection = true;
        c.base.sel_cnt = nullptr;
      },
      null_msg(op, "sel_cnt"));
  row("workspace", [](auto& c) { c.ws = nullptr; }, null_msg(op, "workspace"));
  row("rows", [](auto& c) { c.rows = -1; }, range_msg(op, "rows", 1, 32768, -1));
  row("rows", [](auto& c) { c.rows = 32769; }, range_msg(op, "rows", 1, 32768, 32769));
  row("rows", [](auto& c) { c.rows = (int64_t{1} << 32) + 1; },
      range_msg(op, "rows", 1, 32768, (int64_t{1} << 32) + 1));
  row("block_table_stride", [](auto& c) { c.base.stride = -4; },
      neg_msg(op, "block_table_stride", -4));
  row("sel_stride",
      [](auto& c) {
        c.selection = true;
        c.base.sel_stride = -1;
      },
      neg_msg(op, "sel_stride", -1));
  row("out", [](auto& c) { c.base.out = skewed(); }, align_msg(op, "out"));
  row("workspace", [](auto& c) { c.ws = static_cast<float*>(skewed()); },
      align_msg(op, "workspace"));
  // All split-decode rows run here.
  expect_refusals(rows);

  // The split entry's own message lines, once.
  const struct {
    std::function<void(MlaSplitCall&)> edit;
    int line;
    std::string message;
  } exact[] = {
      {[](auto& c) { c.rows = -1; }, 831, range_msg(op, "rows", 1, 32768, -1)},
      {[](auto& c) { c.ws = nullptr; }, 799, null_msg(op, "workspace")},
      {[](auto& c) { c.ws = static_cast<float*>(skewed()); }, 800, align_msg(op, "workspace")},
  };
  for (const auto& e : exact)
    EXPECT_DEATH(
        {
          MlaSplitCall c;
          e.edit(c);
          c.run();
        },
        fatal_regex(kMla, e.line, e.message));
}

// rows = 0 takes null pointers and launches nothing; the largest rows falls back to the compressed
// prefill's grid and leaves the workspace alone (null is fine there).
TEST(Boundary, Dsv4MlaSplitDecodeAtItsBounds) {
  velkora::test::ScopedGeometry geo(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_dsv4_mla_attn_split_compressed(
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, -1, 0, 1.f,
                nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1, -1, nullptr,
                nullptr, -1, nullptr, 16, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  MlaSplitCall c;
  // 32768 rows: the largest, which takes the compressed prefill's grid, where a null workspace is
  // accepted.
  c.rows = 32768;
  c.ws = nullptr;
  c.run();
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, hipSuccess);
  EXPECT_EQ(recs[0].grid.x, 32768u);
}

}  // namespace

// ---- PLE operators (geometry 3) ------------------------------------------------------------------
// After each operation's own checks (tests/ple), the boundary refusals: negative counts, counts past
// the grid or a 32-bit kernel argument, null buffers the launch reads or writes, misaligned 16-byte
// buffers. Lines 30 (counts), 31 (nulls), 32 (alignment).

namespace {

const std::string kPle = "csrc\\ple\\ple";

struct PleGate {
  const void* in0 = fake(kAt);
  const void* in1 = fake(kAt);
  const void* in2 = fake(kAt);
  float* out_f = fake<float>(kAt);
  float* out_v = fake<float>(kAt);
  int64_t M = 3;
  int32_t n = 4;
  void run() const {
    (void)velkora_qwen4exp_ple_gate(in0, in1, in2, out_f, out_v, M, n, 2560, nullptr);
  }
};
struct PleConv {
  const void* x = fake(kAt);
  void* state = fake(kAt);
  const int32_t* in0 = fake<int32_t>(kAt);
  const int32_t* cu = fake<int32_t>(kAt);
  const int32_t* in1 = fake<int32_t>(kAt);
  const float* f_in = fake<float>(kAt);
  const void* in2 = fake(kAt);
  const void* in3 = fake(kAt);
  void* out = fake(kFar);
  // B 2 sequences over 9 rows of 64 channels, width 4, state_mult 2. out at kFar cannot overlap x.
  int64_t B = 2, rows = 9, C = 64, width = 4;
  int32_t state_mult = 2;
  void run() const {
    (void)velkora_qwen4exp_ple_conv(x, state, in0, cu, in1, f_in, in2, in3, out, B, rows, C, width,
                                    state_mult, nullptr);
  }
};
struct PleCkpt {
  const void* in0 = fake(kAt);
  const void* in1 = fake(kAt);
  const int32_t* in3 = fake<int32_t>(kAt);
  const int32_t* in4 = fake<int32_t>(kAt);
  const int32_t* in5 = fake<int32_t>(kAt);
  const int32_t* in6 = fake<int32_t>(kAt);
  void* out = fake(kAt);
  int64_t B = 2, count = 3, C = 64;
  int32_t width = 4, state_mult = 1;
  void run() const {
    (void)velkora_qwen4exp_ple_state_checkpoint(in0, in1, nullptr, in3, in4, in5, in6, B, out, count,
                                                C, width, state_mult, nullptr);
  }
};

TEST(BoundaryDeathTest, Ple) {
  std::vector<Row> rows;
  auto row = [&]<class S>(const char* exp, const char* arg, std::function<void(S&)> edit,
                          std::string msg) {
    rows.push_back({exp, arg, indexer_call<S>(edit), kPle, msg});
  };
  const char* const kGate = "velkora_qwen4exp_ple_gate";
  const char* const kConv = "velkora_qwen4exp_ple_conv";
  const char* const kCkpt = "velkora_qwen4exp_ple_state_checkpoint";
  const std::string gate = "qwen4exp_ple_gate", conv = "qwen4exp_ple_conv",
                    ckpt = "qwen4exp_ple_state_checkpoint";
  // Product state_mult x (width - 1): -1 x 3 = -3 and 1 x (0 - 1) = -1 in the checkpoint rows;
  // 2^30 x 3 in the conv row.
  const std::string state = "state_mult x (width - 1)";
  // null pointers
  row.operator()<PleGate>(kGate, "in0", [](auto& s) { s.in0 = nullptr; }, null_msg(gate, "in0"));
  row.operator()<PleGate>(kGate, "in2", [](auto& s) { s.in2 = nullptr; }, null_msg(gate, "in2"));
  row.operator()<PleGate>(kGate, "out_f", [](auto& s) { s.out_f = nullptr; },
                          null_msg(gate, "out_f"));
  row.operator()<PleGate>(kGate, "out_v", [](auto& s) { s.out_v = nullptr; },
                          null_msg(gate, "out_v"));
  row.operator()<PleConv>(kConv, "x", [](auto& s) { s.x = nullptr; }, null_msg(conv, "x"));
  row.operator()<PleConv>(kConv, "f_in", [](auto& s) { s.f_in = nullptr; },
                          null_msg(conv, "f_in"));
  row.operator()<PleConv>(kConv, "in2", [](auto& s) { s.in2 = nullptr; }, null_msg(conv, "in2"));
  row.operator()<PleConv>(kConv, "in3", [](auto& s) { s.in3 = nullptr; }, null_msg(conv, "in3"));
  row.operator()<PleConv>(kConv, "out", [](auto& s) { s.out = nullptr; }, null_msg(conv, "out"));
  row.operator()<PleConv>(kConv, "state", [](auto& s) { s.state = nullptr; },
                          null_msg(conv, "state"));
  row.operator()<PleConv>(kConv, "in0", [](auto& s) { s.in0 = nullptr; }, null_msg(conv, "in0"));
  row.operator()<PleConv>(kConv, "in1", [](auto& s) { s.in1 = nullptr; }, null_msg(conv, "in1"));
  row.operator()<PleCkpt>(kCkpt, "in0", [](auto& s) { s.in0 = nullptr; }, null_msg(ckpt, "in0"));
  row.operator()<PleCkpt>(kCkpt, "in1", [](auto& s) { s.in1 = nullptr; }, null_msg(ckpt, "in1"));
  row.operator()<PleCkpt>(kCkpt, "in3", [](auto& s) { s.in3 = nullptr; }, null_msg(ckpt, "in3"));
  row.operator()<PleCkpt>(kCkpt, "in6", [](auto& s) { s.in6 = nullptr; }, null_msg(ckpt, "in6"));
  row.operator()<PleCkpt>(kCkpt, "out", [](auto& s) { s.out = nullptr; }, null_msg(ckpt, "out"));
  // negative counts
  row.operator()<PleGate>(kGate, "M", [](auto& s) { s.M = -1; },
                          range_msg(gate, "M", 0, 2147483647, -1));
  row.operator()<PleGate>(kGate, "n", [](auto& s) { s.n = -2; },
                          range_msg(gate, "n", 0, 2147483647, -2));
  row.operator()<PleConv>(kConv, "rows", [](auto& s) { s.rows = -9; },
                          range_msg(conv, "rows", 0, 2147483647, -9));
  row.operator()<PleConv>(kConv, "B", [](auto& s) { s.B = -2; },
                          range_msg(conv, "B", 0, 65535, -2));
  // C bound with 9 rows: 2147483647 x 2048 / 9 = 488671834339.
  row.operator()<PleConv>(kConv, "C", [](auto& s) { s.C = -64; },
                          range_msg(conv, "C", 0, 2147483647LL * 2048 / 9, -64));
  row.operator()<PleConv>(kConv, "state_mult", [](auto& s) { s.state_mult = -1; },
                          range_msg(conv, "state_mult", 0, 2147483647, -1));
  row.operator()<PleCkpt>(kCkpt, "count", [](auto& s) { s.count = -3; },
                          range_msg(ckpt, "count", 0, 65535, -3));
  row.operator()<PleCkpt>(kCkpt, "state_mult", [](auto& s) { s.state_mult = -1; },
                          range_msg(ckpt, state, 0, 2147483647, -3));
  row.operator()<PleCkpt>(kCkpt, "width 0", [](auto& s) { s.width = 0; },
                          range_msg(ckpt, state, 0, 2147483647, -1));
  // counts the grid or a 32-bit argument cannot hold
  row.operator()<PleGate>(kGate, "M x n", [](auto& s) { s.M = 1 << 29; },
                          range_msg(gate, "M x n", 0, 2147483647, int64_t{1} << 31));
  row.operator()<PleConv>(kConv, "state product", [](auto& s) { s.state_mult = 1 << 30; },
                          range_msg(conv, state, 0, 2147483647, int64_t{3} << 30));
  row.operator()<PleConv>(kConv, "B with state", [](auto& s) { s.B = 65536; },
                          range_msg(conv, "B", 0, 65535, 65536));
  row.operator()<PleConv>(kConv, "B without state",
                          [](auto& s) { s.B = kTwo32, s.state_mult = 0; },
                          range_msg(conv, "B", 0, 2147483647, kTwo32));
  // With 2^20 rows the bound is 2147483647 x 2048 / 2^20 = 4194303, so C = 2^22 = 4194304 exceeds
  // it by one.
  row.operator()<PleConv>(kConv, "rows x C / 8", [](auto& s) { s.rows = 1 << 20, s.C = 1 << 22; },
                          range_msg(conv, "C", 0, 2147483647LL * 2048 / (1 << 20), 1 << 22));
  // 300 x 300 = 90000, above 65535.
  row.operator()<PleCkpt>(kCkpt, "count x B", [](auto& s) { s.count = 300, s.B = 300; },
                          range_msg(ckpt, "count x B", 0, 65535, 90000));
  // misaligned 16-byte buffers
  row.operator()<PleGate>(kGate, "in1", [](auto& s) { s.in1 = skewed(); }, align_msg(gate, "in1"));
  row.operator()<PleGate>(kGate, "out_v", [](auto& s) { s.out_v = static_cast<float*>(skewed()); },
                          align_msg(gate, "out_v"));
  row.operator()<PleConv>(kConv, "x", [](auto& s) { s.x = skewed(); }, align_msg(conv, "x"));
  row.operator()<PleConv>(kConv, "f_in", [](auto& s) { s.f_in = static_cast<float*>(skewed()); },
                          align_msg(conv, "f_in"));
  row.operator()<PleConv>(kConv, "state", [](auto& s) { s.state = skewed(); },
                          align_msg(conv, "state"));
  row.operator()<PleCkpt>(kCkpt, "out", [](auto& s) { s.out = skewed(); }, align_msg(ckpt, "out"));
  // All PLE rows run here.
  expect_refusals(rows);

  // Each message form's line, once.
  EXPECT_DEATH(indexer_call<PleConv>([](auto& s) { s.B = -2; })(),
               fatal_regex(kPle, 30, range_msg(conv, "B", 0, 65535, -2)));
  EXPECT_DEATH(indexer_call<PleGate>([](auto& s) { s.out_f = nullptr; })(),
               fatal_regex(kPle, 31, null_msg(gate, "out_f")));
  EXPECT_DEATH(indexer_call<PleCkpt>([](auto& s) { s.in1 = skewed(); })(),
               fatal_regex(kPle, 32, align_msg(ckpt, "in1")));
}

TEST(Boundary, PleOptionalBuffersAndBounds) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Without state the convolution reads no slots; cu_seqlens may be null when B = rows.
  PleConv stateless;
  stateless.state = nullptr, stateless.in0 = nullptr, stateless.in1 = nullptr;
  // Width 1 and B equal to rows: no state and no cu_seqlens.
  stateless.width = 1, stateless.cu = nullptr, stateless.B = stateless.rows;
  stateless.run();
  // Zero counts take null pointers.
  (void)velkora_qwen4exp_ple_gate(nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 2560,
                                  nullptr);
  (void)velkora_qwen4exp_ple_gate(nullptr, nullptr, nullptr, nullptr, nullptr, 3, 0, 2560,
                                  nullptr);
  PleConv no_channels;
  no_channels.x = nullptr, no_channels.out = nullptr, no_channels.C = 0;
  no_channels.run();
  PleCkpt no_rows;
  no_rows.in1 = nullptr, no_rows.B = 0, no_rows.count = -1;
  no_rows.run();
  // The largest counts that still pass.
  PleGate wide;
  wide.M = 2147483647, wide.n = 1;
  // M 2147483647 with n 1 fills grid x.
  wide.run();
  PleConv deep;
  // B and rows at 65535: grid y 65535 for the state launch.
  deep.B = 65535, deep.rows = 65535;
  deep.run();
  PleCkpt many;
  many.count = 65535, many.B = 1;
  // 65535 checkpoints for one sequence.
  many.run();
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 5u);  // the stateless conv, the gate, conv and state, the checkpoint
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess);
  EXPECT_EQ(recs[1].grid.x, 2147483647u);
  EXPECT_EQ(recs[3].grid.y, 65535u);
  EXPECT_EQ(recs[4].grid.y, 65535u);
}

}  // namespace

// ---- QSA prefill attention (geometry 3) ----------------------------------------------------------
// After the operation's own checks (tests/qsa_attn), the boundary refusals: negative tiles and
// strides, tiles past the grid, null buffers the launch reads or writes, misaligned 16-byte
// buffers. Lines 30 (counts), 31 (nulls), 32 (alignment).

namespace {

const std::string kQsaAttn = "csrc\\attention\\full\\qsa_attn";

struct QsaAttn {
  const void* q = fake(kAt);
  const void* k = fake(kAt);
  const void* v = fake(kAt);
  void* out = fake(kAt);
  const int32_t* in0 = fake<int32_t>(kAt);
  const int32_t* in1 = fake<int32_t>(kAt);
  const int32_t* in2 = fake<int32_t>(kAt);
  const int8_t* mask = fake<int8_t>(kAt);
  const int32_t* in3 = fake<int32_t>(kAt);
  const int32_t* in4 = fake<int32_t>(kAt);
  int64_t n = 3, s0 = 8, mask_stride = 64, s1 = 64;
  void run() const {
    velkora_select_geometry(3);
    (void)velkora_qwen4exp_qsa_attn_prefill(q, k, v, out, in0, in1, nullptr, s0, n, 0.0625f, in2,
                                            mask, mask_stride, in3, in4, s1, 16, nullptr, 0, 0,
                                            nullptr);
  }
};

TEST(BoundaryDeathTest, QsaAttn) {
  std::vector<Row> rows;
  auto row = [&](const char* arg, std::function<void(QsaAttn&)> edit, std::string msg) {
    rows.push_back({"velkora_qwen4exp_qsa_attn_prefill", arg, indexer_call<QsaAttn>(edit),
                    kQsaAttn, msg});
  };
  const std::string op = "qwen4exp_qsa_attn_prefill";
  row("q", [](auto& s) { s.q = nullptr; }, null_msg(op, "q"));
  row("k_cache", [](auto& s) { s.k = nullptr; }, null_msg(op, "k_cache"));
  row("v_cache", [](auto& s) { s.v = nullptr; }, null_msg(op, "v_cache"));
  row("out", [](auto& s) { s.out = nullptr; }, null_msg(op, "out"));
  row("in0", [](auto& s) { s.in0 = nullptr; }, null_msg(op, "in0"));
  row("in1", [](auto& s) { s.in1 = nullptr; }, null_msg(op, "in1"));
  row("in2", [](auto& s) { s.in2 = nullptr; }, null_msg(op, "in2"));
  row("mask", [](auto& s) { s.mask = nullptr; }, null_msg(op, "mask"));
  row("in3", [](auto& s) { s.in3 = nullptr; }, null_msg(op, "in3"));
  row("in4", [](auto& s) { s.in4 = nullptr; }, null_msg(op, "in4"));
  // n bound 536870911 = 2^29 - 1.
  row("n", [](auto& s) { s.n = -1; }, range_msg(op, "n", 0, 536870911, -1));
  row("n", [](auto& s) { s.n = 536870912; }, range_msg(op, "n", 0, 536870911, 536870912));
  row("s0", [](auto& s) { s.s0 = -8; }, range_msg(op, "s0", 0, INT64_MAX, -8));
  row("mask_stride", [](auto& s) { s.mask_stride = -1; },
      range_msg(op, "mask_stride", 0, INT64_MAX, -1));
  row("s1", [](auto& s) { s.s1 = -64; }, range_msg(op, "s1", 0, INT64_MAX, -64));
  row("q", [](auto& s) { s.q = skewed(); }, align_msg(op, "q"));
  row("v_cache", [](auto& s) { s.v = skewed(); }, align_msg(op, "v_cache"));
  row("out", [](auto& s) { s.out = skewed(); }, align_msg(op, "out"));
  // All QSA attention rows run here.
  expect_refusals(rows);

  // Each message form's line, once.
  EXPECT_DEATH(indexer_call<QsaAttn>([](auto& s) { s.n = -1; })(),
               fatal_regex(kQsaAttn, 30, range_msg(op, "n", 0, 536870911, -1)));
  EXPECT_DEATH(indexer_call<QsaAttn>([](auto& s) { s.mask = nullptr; })(),
               fatal_regex(kQsaAttn, 31, null_msg(op, "mask")));
  EXPECT_DEATH(indexer_call<QsaAttn>([](auto& s) { s.k = skewed(); })(),
               fatal_regex(kQsaAttn, 32, align_msg(op, "k_cache")));
}

TEST(Boundary, QsaAttnAtItsBounds) {
  velkora::test::ScopedGeometry geo(3);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // n = 0 takes null pointers; the largest n launches (2^31 - 4 blocks).
  EXPECT_EQ(velkora_qwen4exp_qsa_attn_prefill(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, -1, 0, 1.f, nullptr, nullptr, -1, nullptr,
                                              nullptr, -1, 16, nullptr, 0, 0, nullptr),
            hipSuccess);
  QsaAttn widest;
  widest.n = 536870911;
  widest.run();
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, hipSuccess);
  // 4 x 536870911 = 2147483644 blocks.
  EXPECT_EQ(recs[0].grid.x, 2147483644u);
}

}  // namespace

// ---- outputs that must not overlap what the call reads -------------------------------------------
// The host sees both pointers and the extents the counts give, so an output that meets the range
// its input is read from is refused after the other checks; an output just past (or before) that
// range launches. Draft 1 is selected in every child (the convolution needs it; the others do not
// read it).

namespace {

const std::string kConvUnit = "csrc\\dflash\\dyn_conv";
const std::string kPleUnit = "csrc\\ple\\ple";
const std::string kRopeTailUnit = "csrc\\rope\\rope_tail";

// Four rows in one block of 4: in0 and out are 4 x 5120 bf16, 40960 bytes.
constexpr uintptr_t kConvBytes = 4 * 5120 * 2;
// in0 at kAt, 4 rows of 5120 bf16; the other inputs at kFar; out wherever the row puts it.
std::function<void()> dyn_conv_into(uintptr_t out) {
  return [out] {
    (void)velkora_draft_dyn_conv(fake(kAt), fake(kFar), fake(kFar), fake(out), 4, 4, 0, nullptr);
  };
}
// One row, 8 groups of 4096 from column col of a 32768-wide row: out is 64 KiB.
std::function<void()> rope_group_into(uintptr_t out, int64_t col = 0, int64_t groups = 8) {
  // Builds a rope group call with out, start column and group count set.
  return [=] {
    dsv4::Dsv4Group g;
    g.out = fake(out), g.col = col, g.groups = groups;
    g.run();
  };
}
// 9 rows of 64 channels: x and out are 1152 bytes.
std::function<void()> ple_conv_into(uintptr_t out) {
  // Builds a PLE conv call with out moved.
  return [out] {
    PleConv c;
    c.out = fake(out);
    c.run();
  };
}

}  // namespace

// kAt + 40960 - 16 puts out's first 16 bytes on in0's last; kAt - 40960 + 16 puts out's last 16
// bytes on in0's first. The rope read starts at byte 8192, and 7 groups span 7 x 8192, so out at
// kAt + 8192 - 7 x 8192 + 16 ends 16 bytes into it.
TEST(BoundaryDeathTest, OutputsOverlappingTheirInput) {
  const std::vector<Row> rows = {
      {"velkora_draft_dyn_conv", "out = in0", dyn_conv_into(kAt), kConvUnit,
       "draft_dyn_conv: out overlaps in0"},
      {"velkora_draft_dyn_conv", "out over in0's last row", dyn_conv_into(kAt + kConvBytes - 16),
       kConvUnit, "draft_dyn_conv: out overlaps in0"},
      {"velkora_draft_dyn_conv", "out's last row over in0", dyn_conv_into(kAt - kConvBytes + 16),
       kConvUnit, "draft_dyn_conv: out overlaps in0"},
      {"velkora_dsv4_rope_tail_group", "out = in", rope_group_into(kAt), kRopeTailUnit,
       "dsv4_rope_tail_group: out overlaps in"},
      // Reading starts at column 4096: an out ending one vector into it still meets it.
      {"velkora_dsv4_rope_tail_group", "out ending inside the read span",
       rope_group_into(kAt + 8192 - 7 * 8192 + 16, 4096, 7), kRopeTailUnit,
       "dsv4_rope_tail_group: out overlaps in"},
      {"velkora_qwen4exp_ple_conv", "out = x", ple_conv_into(kAt), kPleUnit,
       "qwen4exp_ple_conv: out overlaps x"},
      {"velkora_qwen4exp_ple_conv", "out over x's last row", ple_conv_into(kAt + 9 * 128 - 16),
       kPleUnit, "qwen4exp_ple_conv: out overlaps x"},
  };
  // Each row runs with draft 1's shape selected.
  expect_draft_refusals(rows);
  EXPECT_DEATH(
      {
        VelkoraDraftShape s;
        velkora_draft_shape(1, &s);
        velkora_select_draft(s);
        dyn_conv_into(kAt)();
      },
      fatal_regex(kConvUnit, 93, "draft_dyn_conv: out overlaps in0"));
}

TEST(Boundary, OutputsBesideTheirInputLaunch) {
  VelkoraDraftShape s;
  velkora_draft_shape(1, &s);
  velkora_select_draft(s);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Out starting exactly where in0 ends is accepted.
  dyn_conv_into(kAt + kConvBytes)();
  // Out ending exactly where in0 starts is accepted.
  dyn_conv_into(kAt - kConvBytes)();
  // Out just past the 64 KiB row is accepted.
  rope_group_into(kAt + 8 * 8192)();
  // Columns before the first group are not read: out may end where the reading starts.
  rope_group_into(kAt + 8192 - 7 * 8192, 4096, 7)();
  // Out just past x's 9 x 128 = 1152 bytes is accepted.
  ple_conv_into(kAt + 9 * 128)();
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 6u);  // the convolution twice, the rotations twice, conv and its state
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
}
