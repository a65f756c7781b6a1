// exp over arrays against the C library's exp, bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "trainer/exp_kernel.h"

namespace {

using brevane::ExpKernel;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Inputs the load-time check does not use: other random draws, and the
// edges of every special path with their neighbours.
std::vector<double> TestInputs() {
  std::vector<double> x;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double edges[] = {0x1p-54,
                          0x1p-60,
                          256.0,
                          512.0,
                          709.78271289338397,
                          709.78271289338402,
                          708.39641853226408,
                          745.13321910194122,
                          745.2,
                          1e300};
  for (double edge : edges) {
    for (double sign : {1.0, -1.0}) {
      double up = sign * edge, down = sign * edge;
      x.push_back(up);
      for (int s = 0; s < 5; ++s) {
        up = std::nextafter(up, inf);
        down = std::nextafter(down, -inf);
        x.push_back(up);
        x.push_back(down);
      }
    }
  }
  for (double v : {0.0, -0.0, 1.0, -1.0, DBL_MIN, -DBL_MIN, 4.9e-324, -4.9e-324, DBL_MAX, -DBL_MAX,
                   inf, -inf, nan, -nan})
    x.push_back(v);
  std::mt19937_64 random(20261224);
  std::uniform_real_distribution<double> wide(-800.0, 800.0), unit(0.0, 1.0);
  for (int i = 0; i < 200000; ++i) x.push_back(wide(random));
  for (int i = 0; i < 200000; ++i) {
    const double magnitude =
        std::ldexp(1.0 + unit(random), -70 + static_cast<int>(80 * unit(random)));
    x.push_back(i % 2 ? magnitude : -magnitude);
  }
  // Typical xi values of the fits.
  for (int i = -20000; i <= 20000; ++i) x.push_back(i * 0.0013);
  return x;
}

void ExpectLibmBits(ExpKernel kernel, const std::vector<double>& x) {
  std::vector<double> e(x.size());
  brevane::exp_array_with(kernel, static_cast<int>(x.size()), x.data(), e.data());
  int mismatches = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!SameBits(e[i], std::exp(x[i]))) {
      if (++mismatches <= 5)
        ADD_FAILURE() << brevane::exp_kernel_name(kernel) << ": exp(" << x[i] << ") gave " << e[i]
                      << ", libm " << std::exp(x[i]);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ExpArray, ActiveKernelIsLibmBitwise) {
  const std::vector<double> x = TestInputs();
  std::vector<double> e(x.size());
  brevane::exp_array(static_cast<int>(x.size()), x.data(), e.data());
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_TRUE(SameBits(e[i], std::exp(x[i])))
        << "exp(" << x[i] << ") under " << brevane::exp_kernel_name(brevane::active_exp_kernel());
}

// The vector kernel runs only where the load-time check passed; where it
// did, it must agree with libm on inputs the check never saw.
TEST(ExpArray, VerifiedVectorKernelIsLibmBitwiseBeyondItsCheck) {
  if (!brevane::exp_kernel_verified()) {
    EXPECT_EQ(brevane::active_exp_kernel(), ExpKernel::libm);
    GTEST_SKIP() << "the vector exp is not in use here";
  }
  EXPECT_EQ(brevane::active_exp_kernel(), ExpKernel::avx512);
  ExpectLibmBits(ExpKernel::avx512, TestInputs());
}

// glibc (2.28 on) computes exp in the form the vector kernel reproduces, so
// on such a platform with AVX-512 the check must pass: a kernel that drifted
// from libm by one rounding would otherwise fall back unnoticed.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 28)
TEST(ExpArray, VectorKernelPassesItsCheckOnGlibc) {
  if (!brevane::exp_kernel_supported(ExpKernel::avx512)) GTEST_SKIP() << "no AVX-512";
  EXPECT_TRUE(brevane::exp_kernel_verified());
}
#endif

// Every length up to a few vectors, with special inputs in every lane: each
// value is exactly libm's and nothing past the end is written.
TEST(ExpArray, PartialVectorsAndSpecialLanes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {
      std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.0, 1e-300, 800.0, -800.0, 600.0};
  for (ExpKernel kernel : {ExpKernel::libm, ExpKernel::avx512}) {
    if (kernel == ExpKernel::avx512 && !brevane::exp_kernel_verified()) continue;
    for (int n = 0; n <= 19; ++n) {
      for (int at = 0; at < n; ++at) {
        std::vector<double> x(static_cast<std::size_t>(n) + 3), e(x.size(), -7.0);
        for (int i = 0; i < n; ++i) x[i] = -3.0 + 0.77 * i;
        x[at] = specials[(n + at) % 8];
        brevane::exp_array_with(kernel, n, x.data(), e.data());
        for (int i = 0; i < n; ++i)
          ASSERT_TRUE(SameBits(e[i], std::exp(x[i]))) << "n " << n << " lane " << i;
        for (std::size_t i = n; i < e.size(); ++i) ASSERT_EQ(e[i], -7.0) << "n " << n;
      }
    }
  }
}

}  // namespace
