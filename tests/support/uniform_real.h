// Uniform reals for test data: the same draws and the same values as the standard library's
// std::uniform_real_distribution<T> (libstdc++), so fixtures built on a seed keep their data.
// libstdc++ works out the generator's range in bits with two long-double logarithms on every
// draw (its generate_canonical), which made filling large weights most of some tests' run time;
// here the bits are a constant of the generator. Generators whose range is a power of two only
// (the Mersenne twisters the tests use), for which that count is exact.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace velkora::test {

template <class T>
class UniformReal {
  static_assert(std::is_floating_point_v<T>);

 public:
  using result_type = T;

  explicit UniformReal(T a = T(0), T b = T(1)) : a_(a), b_(b) {}
  T a() const { return a_; }
  T b() const { return b_; }

  template <class G>
  T operator()(G& g) const {
    return canonical(g) * (b_ - a_) + a_;
  }

 private:
  template <class G>
  static constexpr size_t range_bits() {
    using U = typename G::result_type;
    constexpr U span = G::max() - G::min();
    static_assert(span != 0 && (span & (span + 1)) == 0, "generator range must be a power of two");
    size_t bits = 0;
    for (U s = span; s; s >>= 1) ++bits;
    return bits;
  }

  // A value in [0, 1) from as many draws as fill T's significand, summed as libstdc++ sums them.
  template <class G>
  static T canonical(G& g) {
    constexpr size_t digits = std::numeric_limits<T>::digits;
    constexpr size_t log2r = range_bits<G>();
    constexpr size_t draws = std::max<size_t>(1, (digits + log2r - 1) / log2r);
    const long double r =
        static_cast<long double>(G::max()) - static_cast<long double>(G::min()) + 1.0L;
    T sum = T(0), scale = T(1);
    for (size_t k = draws; k != 0; --k) {
      sum += T(g() - G::min()) * scale;
      scale *= r;
    }
    T ret = sum / scale;
    if (ret >= T(1)) ret = std::nextafter(T(1), T(0));
    return ret;
  }

  T a_, b_;
};

}  // namespace velkora::test
