// Made-up device addresses for record-only launches, whose pointers are compared, never read.
#pragma once

#include <cstdint>

namespace velkora::test {

template <class T = void>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

}  // namespace velkora::test
