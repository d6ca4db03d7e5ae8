// K-quant weight formats: the format table and the named format sets.
//
// A k-quant format id (int32) names a GGUF block format. Ids 2..6 name the K-quant formats by their
// code width; 8, 20 and 23 are the GGUF type numbers of Q8_0, IQ4_NL and IQ4_XS.
//
// A run-time id reaches compiled code only through the switch of one format set: Set::dispatch
// calls f(KQ<id>{}) with the id as a compile-time constant when the set holds it, and otherwise
// stops with the set's message (the id as its argument) at the report site the caller names.
// Both the traits and the switches are generated from the tables below, so adding a format or a
// set is one line in a table.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <velkora/report.h>

namespace velkora {

// X(id, name, code bits per weight, GGUF bytes per 256 weights, meta extra bytes per 32 x 256
//   block, weights per GGUF block)
#define VELKORA_KQUANT_FORMAT_TABLE(X) \
  X(2, Q2_K, 2, 84, 128, 256)          \
  X(3, Q3_K, 3, 110, 64, 256)          \
  X(4, Q4_K, 4, 144, 128, 256)         \
  X(5, Q5_K, 5, 176, 128, 256)         \
  X(6, Q6_K, 6, 210, 64, 256)          \
  X(8, Q8_0, 8, 272, 0, 32)            \
  X(20, IQ4_NL, 4, 144, 0, 32)         \
  X(23, IQ4_XS, 4, 136, 64, 256)

// The format id type and its named values (kQ2_K, ..., kIQ4_XS).
using KQuantFormat = int32_t;
#define VELKORA_KQ_ENUM(id, name, bits, gguf, extra, block) inline constexpr KQuantFormat k##name = id;
VELKORA_KQUANT_FORMAT_TABLE(VELKORA_KQ_ENUM)
#undef VELKORA_KQ_ENUM

// A format as a compile-time constant: the argument a set's switch hands to its callee.
template <int32_t Q>
using KQ = std::integral_constant<int32_t, Q>;

// Per-format constants.
template <int32_t Q>
struct KQuantTraits;
#define VELKORA_KQ_TRAITS(id, nm, b, gguf, ex, blk)                                  \
  template <>                                                                        \
  struct KQuantTraits<id> {                                                          \
    static constexpr int32_t format = id;                                            \
    static constexpr const char* name = #nm;                                         \
    static constexpr int32_t bits = b;              /* code bits per weight */       \
    static constexpr int32_t gguf_bytes = gguf;     /* GGUF bytes per 256 weights */ \
    static constexpr int32_t meta_extra = ex;       /* per 32 x 256 meta block */    \
    static constexpr int32_t meta_bytes = 512 + ex; /* one meta block */             \
    static constexpr int32_t block_weights = blk;   /* K must be a multiple */       \
  };
VELKORA_KQUANT_FORMAT_TABLE(VELKORA_KQ_TRAITS)
#undef VELKORA_KQ_TRAITS

// The named sets: X(member id) lists.
#define VELKORA_KQUANT_SET_FORMATS(X) X(2) X(3) X(4) X(5) X(6) X(8) X(20) X(23)
#define VELKORA_KQUANT_SET_GENERAL_GEMM(X) X(2) X(3) X(4) X(5) X(6) X(8) X(20) X(23)
#define VELKORA_KQUANT_SET_DENSE_PROJECTION(X) X(3) X(4) X(5) X(6) X(8) X(20) X(23)
#define VELKORA_KQUANT_SET_DRAFT_PROJECTION(X) X(4) X(6) X(8)
#define VELKORA_KQUANT_SET_RAGGED_K(X) X(8) X(20)

// S(type name, label in the message, member list)
#define VELKORA_KQUANT_SETS(S)                                        \
  S(FORMATS, "known-format", VELKORA_KQUANT_SET_FORMATS)              \
  S(GENERAL_GEMM, "general-GEMM", VELKORA_KQUANT_SET_GENERAL_GEMM)    \
  S(DENSE_PROJECTION, "dense-projection", VELKORA_KQUANT_SET_DENSE_PROJECTION) \
  S(DRAFT_PROJECTION, "draft-projection", VELKORA_KQUANT_SET_DRAFT_PROJECTION) \
  S(RAGGED_K, "ragged-K", VELKORA_KQUANT_SET_RAGGED_K)

// Where a set's switch reports an id outside the set. With `unit_dir` the path is that of the
// header `header` as the unit in `unit_dir` includes it (see header_path); without, `header` is
// printed as it stands. The path is only formed when the report is made.
struct KQuantReportSite {
  const char* unit_dir;
  const char* header;
  int line;
  const char* path() const { return unit_dir ? header_path(unit_dir, header) : header; }
};

#define VELKORA_KQ_CASE_TRUE(id) case id:
#define VELKORA_KQ_CASE_CALL(id) \
  case id:                       \
    return std::forward<F>(f)(KQ<id>{});
#define VELKORA_KQ_SET_COUNT(id) +1
#define VELKORA_KQ_SET(Name, label, MEMBERS)                                                      \
  struct Name {                                                                                   \
    static constexpr const char* message =                                                        \
        "k-quant format %d is not in this build's " label " set (kquant_sets)";                   \
    static constexpr int32_t size = 0 MEMBERS(VELKORA_KQ_SET_COUNT);                              \
    static constexpr bool contains(int32_t fmt) {                                                 \
      switch (fmt) {                                                                              \
        MEMBERS(VELKORA_KQ_CASE_TRUE)                                                             \
        return true;                                                                              \
        default:                                                                                  \
          return false;                                                                           \
      }                                                                                           \
    }                                                                                             \
    template <class F>                                                                            \
    static decltype(auto) dispatch(int32_t fmt, const KQuantReportSite& site, F&& f) {            \
      switch (fmt) {                                                                              \
        MEMBERS(VELKORA_KQ_CASE_CALL)                                                             \
        default:                                                                                  \
          fatal(site.path(), site.line, message, fmt);                                            \
      }                                                                                           \
    }                                                                                             \
  };
VELKORA_KQUANT_SETS(VELKORA_KQ_SET)
#undef VELKORA_KQ_SET
#undef VELKORA_KQ_SET_COUNT
#undef VELKORA_KQ_CASE_CALL
#undef VELKORA_KQ_CASE_TRUE

// The known-format check of the size queries: an id outside FORMATS stops here.
inline constexpr KQuantReportSite kKnownFormatSite{nullptr, "include\\velkora\\kquant_sets", 173};

template <class F>
decltype(auto) dispatch_known_format(int32_t fmt, F&& f) {
  return FORMATS::dispatch(fmt, kKnownFormatSite, std::forward<F>(f));
}

}  // namespace velkora
