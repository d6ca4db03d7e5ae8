// The compute-unit count for this test binary until the library's own definition lands: a weak
// definition, so the library's wins whenever it is linked.
#include <cstdint>

namespace velkora {
__attribute__((weak)) int32_t device_num_cus() { return 40; }
}  // namespace velkora
