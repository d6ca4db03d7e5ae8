// --trace: every launch of one decode step of a layer, and the bytes its kernels move, as the CPU
// runtime records and counts them. This is what a whole-token cost estimate is built from: the
// launches a token costs, and the bytes it streams beside the weights it must read at least once.
#pragma once

#include <cstdint>
#include <memory>

namespace layer {

inline bool trace_on = false;  // --trace

// Records the launches between its construction and print() when --trace is on and `active`
// (the layer's first decode step); otherwise does nothing.
class StepTrace {
 public:
  explicit StepTrace(bool active);
  ~StepTrace();
  StepTrace(const StepTrace&) = delete;
  StepTrace& operator=(const StepTrace&) = delete;
  // Prints each launch (kernel, grid, block, dynamic LDS, bytes read and written) and the step's
  // totals beside the layer's weight bytes.
  void print(const char* layer, int64_t weight_bytes);

 private:
  struct Scope;
  std::unique_ptr<Scope> scope_;
};

}  // namespace layer
