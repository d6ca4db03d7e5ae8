// The sanitizer build only: the CPU meaning of the matrix instruction, instantiated in a unit
// compiled with -O2 (still instrumented) and linked ahead of every other object of a test, so that
// the linker keeps these copies of the inline templates for the whole binary. At -O0 the 16 x 16 x
// 16 product in double that every emulated instruction forms (4096 products, 512 conversions) is
// most of that build's run time; it is the runtime's arithmetic, not a kernel's memory traffic,
// which the kernels' own -O0 code keeps under the sanitizers' eyes.
#include <velkora/device/wmma.h>

namespace vk::detail {

template void wmma_combine<i16x16, short, bf16_bits_to_float>(const ::vkrt::simt::WaveView&, void*);
template void wmma_combine<f16x16, _Float16, f16_to_float>(const ::vkrt::simt::WaveView&, void*);
template f32x8 wmma_cpu<i16x16, short, bf16_bits_to_float>(const i16x16&, const i16x16&,
                                                           const f32x8&, const char*, int);
template f32x8 wmma_cpu<f16x16, _Float16, f16_to_float>(const f16x16&, const f16x16&,
                                                        const f32x8&, const char*, int);

}  // namespace vk::detail
