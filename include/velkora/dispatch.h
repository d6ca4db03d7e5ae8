// Run-time variant tables: how a run-time value (a tile height, a head size) reaches one of the
// compiled instances written for it.
//
// A table is a constant list of (value, function) pairs. dispatch_variant compares the value with
// each pair in order and calls the first function whose value matches; a value without a pair
// stops the process with "no compiled variant for <value>" at this header's report site. Tables
// are generated from the same lists that instantiate the variants, so a value has a pair exactly
// when its variant is compiled.
//
//   constexpr Variant<void(const Args&, hipStream_t)> kByTile[] = {{64, &run<64>}, {128, &run<128>}};
//   dispatch_variant(kByTile, tile_rows, args, stream);
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <velkora/report.h>

namespace velkora {

// One compiled variant: the value that selects it and the function that runs it.
template <class Fn>
struct Variant {
  int32_t value;
  Fn* run;
};

// The report of a value without a variant.
inline constexpr int kNoVariantLine = 52;
[[noreturn]] inline void fail_no_variant(int32_t value) {
  fatal(header_path(VELKORA_UNIT_DIR, "include/velkora/dispatch"), kNoVariantLine,
        "no compiled variant for %d", value);
}

// Calls the first variant of `table` (an array of Variant) whose value is `value` with `args`;
// stops when there is none.
template <class Table, class... A>
decltype(auto) dispatch_variant(const Table& table, int32_t value, A&&... args) {
  for (const auto& v : table)
    if (v.value == value) return v.run(std::forward<A>(args)...);
  fail_no_variant(value);
}

// The table {{V, &F<V>}...} over a list of values, for a variant template F:
//   constexpr auto kTable = variant_table<Fn, 64, 128>([]<int32_t V>() { return &run<V>; });
template <class Fn, int32_t... V, class Make>
constexpr std::array<Variant<Fn>, sizeof...(V)> variant_table(Make make) {
  return {{{V, make.template operator()<V>()}...}};
}

}  // namespace velkora
