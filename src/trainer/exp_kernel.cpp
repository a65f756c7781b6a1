// exp() over arrays, bitwise the C library's exp (see exp_kernel.h).
//
// The vector kernel evaluates the table-driven exp in the form glibc's
// fused multiply-add build computes it, operation for operation: with
// N = 128, kd = round(x N / ln 2) by adding a shifter, r = x - kd ln2/N in
// two fused steps, exp(x) = 2^(kd/N) (1 + tail + r + r^2 (C2 + r C3) +
// r^4 (C4 + r C5)). The fused multiply-adds are the ones libm executes, so
// they reproduce its roundings; they are written out as intrinsics, not left
// to the compiler, which builds everything else without contraction. Inputs
// with |x| below 2^-54 or of 512 and above (where libm takes special paths:
// 1 + x, overflow, underflow, subnormal results), infinities and NaNs go to
// libm itself.
#include "trainer/exp_kernel.h"

#include "trainer/cpu_features.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// Only glibc's exp is known to take this form (the load-time check then
// confirms it); elsewhere libm is called.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__GLIBC__)
#include <immintrin.h>
#define BREVANE_HAVE_VECTOR_EXP 1
#endif

namespace brevane {
namespace {

constexpr double kInvLn2N = 0x1.71547652b82fep+7;  // N / ln 2

// The vector kernel's constants, compiled only with it.
#ifdef BREVANE_HAVE_VECTOR_EXP
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;   // -ln 2 / N, high part
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;  // -ln 2 / N, low part
constexpr double kShift = 0x1.8p52;                    // rounds x N / ln 2 to an integer
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;

// For k = 0..127, with h_k = 2^(k/128) rounded to double and
// t_k = (2^(k/128) - h_k) / h_k rounded to double: entry 2k holds the bits
// of t_k and entry 2k + 1 the bits of h_k less k << 45 (adding the integer
// part of kd / N times 2^52 back gives the scale's bits). Computed with
// 60-digit decimal arithmetic.
alignas(64) const std::uint64_t kTable[256] = {
    0x0000000000000000ULL, 0x3ff0000000000000ULL, 0x3c9b3b4f1a88bf6eULL, 0x3feff63da9fb3335ULL,
    0xbc7160139cd8dc5dULL, 0x3fefec9a3e778061ULL, 0xbc905e7a108766d1ULL, 0x3fefe315e86e7f85ULL,
    0x3c8cd2523567f613ULL, 0x3fefd9b0d3158574ULL, 0xbc8bce8023f98efaULL, 0x3fefd06b29ddf6deULL,
    0x3c60f74e61e6c861ULL, 0x3fefc74518759bc8ULL, 0x3c90a3e45b33d399ULL, 0x3fefbe3ecac6f383ULL,
    0x3c979aa65d837b6dULL, 0x3fefb5586cf9890fULL, 0x3c8eb51a92fdeffcULL, 0x3fefac922b7247f7ULL,
    0x3c3ebe3d702f9cd1ULL, 0x3fefa3ec32d3d1a2ULL, 0xbc6a033489906e0bULL, 0x3fef9b66affed31bULL,
    0xbc9556522a2fbd0eULL, 0x3fef9301d0125b51ULL, 0xbc5080ef8c4eea55ULL, 0x3fef8abdc06c31ccULL,
    0xbc91c923b9d5f416ULL, 0x3fef829aaea92de0ULL, 0x3c80d3e3e95c55afULL, 0x3fef7a98c8a58e51ULL,
    0xbc801b15eaa59348ULL, 0x3fef72b83c7d517bULL, 0xbc8f1ff055de323dULL, 0x3fef6af9388c8deaULL,
    0x3c8b898c3f1353bfULL, 0x3fef635beb6fcb75ULL, 0xbc96d99c7611eb26ULL, 0x3fef5be084045cd4ULL,
    0x3c9aecf73e3a2f60ULL, 0x3fef54873168b9aaULL, 0xbc8fe782cb86389dULL, 0x3fef4d5022fcd91dULL,
    0x3c8a6f4144a6c38dULL, 0x3fef463b88628cd6ULL, 0x3c807a05b0e4047dULL, 0x3fef3f49917ddc96ULL,
    0x3c968efde3a8a894ULL, 0x3fef387a6e756238ULL, 0x3c875e18f274487dULL, 0x3fef31ce4fb2a63fULL,
    0x3c80472b981fe7f2ULL, 0x3fef2b4565e27cddULL, 0xbc96b87b3f71085eULL, 0x3fef24dfe1f56381ULL,
    0x3c82f7e16d09ab31ULL, 0x3fef1e9df51fdee1ULL, 0xbc3d219b1a6fbffaULL, 0x3fef187fd0dad990ULL,
    0x3c8b3782720c0ab4ULL, 0x3fef1285a6e4030bULL, 0x3c6e149289cecb8fULL, 0x3fef0cafa93e2f56ULL,
    0x3c834d754db0abb6ULL, 0x3fef06fe0a31b715ULL, 0x3c864201e2ac744cULL, 0x3fef0170fc4cd831ULL,
    0x3c8fdd395dd3f84aULL, 0x3feefc08b26416ffULL, 0xbc86a3803b8e5b04ULL, 0x3feef6c55f929ff1ULL,
    0xbc924aedcc4b5068ULL, 0x3feef1a7373aa9cbULL, 0xbc9907f81b512d8eULL, 0x3feeecae6d05d866ULL,
    0xbc71d1e83e9436d2ULL, 0x3feee7db34e59ff7ULL, 0xbc991919b3ce1b15ULL, 0x3feee32dc313a8e5ULL,
    0x3c859f48a72a4c6dULL, 0x3feedea64c123422ULL, 0xbc9312607a28698aULL, 0x3feeda4504ac801cULL,
    0xbc58a78f4817895bULL, 0x3feed60a21f72e2aULL, 0xbc7c2c9b67499a1bULL, 0x3feed1f5d950a897ULL,
    0x3c4363ed60c2ac11ULL, 0x3feece086061892dULL, 0x3c9666093b0664efULL, 0x3feeca41ed1d0057ULL,
    0x3c6ecce1daa10379ULL, 0x3feec6a2b5c13cd0ULL, 0x3c93ff8e3f0f1230ULL, 0x3feec32af0d7d3deULL,
    0x3c7690cebb7aafb0ULL, 0x3feebfdad5362a27ULL, 0x3c931dbdeb54e077ULL, 0x3feebcb299fddd0dULL,
    0xbc8f94340071a38eULL, 0x3feeb9b2769d2ca7ULL, 0xbc87deccdc93a349ULL, 0x3feeb6daa2cf6642ULL,
    0xbc78dec6bd0f385fULL, 0x3feeb42b569d4f82ULL, 0xbc861246ec7b5cf6ULL, 0x3feeb1a4ca5d920fULL,
    0x3c93350518fdd78eULL, 0x3feeaf4736b527daULL, 0x3c7b98b72f8a9b05ULL, 0x3feead12d497c7fdULL,
    0x3c9063e1e21c5409ULL, 0x3feeab07dd485429ULL, 0x3c34c7855019c6eaULL, 0x3feea9268a5946b7ULL,
    0x3c9432e62b64c035ULL, 0x3feea76f15ad2148ULL, 0xbc8ce44a6199769fULL, 0x3feea5e1b976dc09ULL,
    0xbc8c33c53bef4da8ULL, 0x3feea47eb03a5585ULL, 0xbc845378892be9aeULL, 0x3feea34634ccc320ULL,
    0xbc93cedd78565858ULL, 0x3feea23882552225ULL, 0x3c5710aa807e1964ULL, 0x3feea155d44ca973ULL,
    0xbc93b3efbf5e2228ULL, 0x3feea09e667f3bcdULL, 0xbc6a12ad8734b982ULL, 0x3feea012750bdabfULL,
    0xbc6367efb86da9eeULL, 0x3fee9fb23c651a2fULL, 0xbc80dc3d54e08851ULL, 0x3fee9f7df9519484ULL,
    0xbc781f647e5a3ecfULL, 0x3fee9f75e8ec5f74ULL, 0xbc86ee4ac08b7db0ULL, 0x3fee9f9a48a58174ULL,
    0xbc8619321e55e68aULL, 0x3fee9feb564267c9ULL, 0x3c909ccb5e09d4d3ULL, 0x3feea0694fde5d3fULL,
    0xbc7b32dcb94da51dULL, 0x3feea11473eb0187ULL, 0x3c94ecfd5467c06bULL, 0x3feea1ed0130c132ULL,
    0x3c65ebe1abd66c55ULL, 0x3feea2f336cf4e62ULL, 0xbc88a1c52fb3cf42ULL, 0x3feea427543e1a12ULL,
    0xbc9369b6f13b3734ULL, 0x3feea589994cce13ULL, 0xbc805e843a19ff1eULL, 0x3feea71a4623c7adULL,
    0xbc94d450d872576eULL, 0x3feea8d99b4492edULL, 0x3c90ad675b0e8a00ULL, 0x3feeaac7d98a6699ULL,
    0x3c8db72fc1f0eab4ULL, 0x3feeace5422aa0dbULL, 0xbc65b6609cc5e7ffULL, 0x3feeaf3216b5448cULL,
    0x3c7bf68359f35f44ULL, 0x3feeb1ae99157736ULL, 0xbc93091fa71e3d83ULL, 0x3feeb45b0b91ffc6ULL,
    0xbc5da9b88b6c1e29ULL, 0x3feeb737b0cdc5e5ULL, 0xbc6c23f97c90b959ULL, 0x3feeba44cbc8520fULL,
    0xbc92434322f4f9aaULL, 0x3feebd829fde4e50ULL, 0xbc85ca6cd7668e4bULL, 0x3feec0f170ca07baULL,
    0x3c71affc2b91ce27ULL, 0x3feec49182a3f090ULL, 0x3c6dd235e10a73bbULL, 0x3feec86319e32323ULL,
    0xbc87c50422622263ULL, 0x3feecc667b5de565ULL, 0x3c8b1c86e3e231d5ULL, 0x3feed09bec4a2d33ULL,
    0xbc91bbd1d3bcbb15ULL, 0x3feed503b23e255dULL, 0x3c90cc319cee31d2ULL, 0x3feed99e1330b358ULL,
    0x3c8469846e735ab3ULL, 0x3feede6b5579fdbfULL, 0xbc82dfcd978e9db4ULL, 0x3feee36bbfd3f37aULL,
    0x3c8c1a7792cb3387ULL, 0x3feee89f995ad3adULL, 0xbc907b8f4ad1d9faULL, 0x3feeee07298db666ULL,
    0xbc55c3d956dcaebaULL, 0x3feef3a2b84f15fbULL, 0xbc90a40e3da6f640ULL, 0x3feef9728de5593aULL,
    0xbc68d6f438ad9334ULL, 0x3feeff76f2fb5e47ULL, 0xbc91eee26b588a35ULL, 0x3fef05b030a1064aULL,
    0x3c74ffd70a5fddcdULL, 0x3fef0c1e904bc1d2ULL, 0xbc91bdfbfa9298acULL, 0x3fef12c25bd71e09ULL,
    0x3c736eae30af0cb3ULL, 0x3fef199bdd85529cULL, 0x3c8ee3325c9ffd94ULL, 0x3fef20ab5fffd07aULL,
    0x3c84e08fd10959acULL, 0x3fef27f12e57d14bULL, 0x3c63cdaf384e1a67ULL, 0x3fef2f6d9406e7b5ULL,
    0x3c676b2c6c921968ULL, 0x3fef3720dcef9069ULL, 0xbc808a1883ccb5d2ULL, 0x3fef3f0b555dc3faULL,
    0xbc8fad5d3ffffa6fULL, 0x3fef472d4a07897cULL, 0xbc900dae3875a949ULL, 0x3fef4f87080d89f2ULL,
    0x3c74a385a63d07a7ULL, 0x3fef5818dcfba487ULL, 0xbc82919e2040220fULL, 0x3fef60e316c98398ULL,
    0x3c8e5a50d5c192acULL, 0x3fef69e603db3285ULL, 0x3c843a59ac016b4bULL, 0x3fef7321f301b460ULL,
    0xbc82d52107b43e1fULL, 0x3fef7c97337b9b5fULL, 0xbc892ab93b470dc9ULL, 0x3fef864614f5a129ULL,
    0x3c74b604603a88d3ULL, 0x3fef902ee78b3ff6ULL, 0x3c83c5ec519d7271ULL, 0x3fef9a51fbc74c83ULL,
    0xbc8ff7128fd391f0ULL, 0x3fefa4afa2a490daULL, 0xbc8dae98e223747dULL, 0x3fefaf482d8e67f1ULL,
    0x3c8ec3bc41aa2008ULL, 0x3fefba1bee615a27ULL, 0x3c842b94c3a9eb32ULL, 0x3fefc52b376bba97ULL,
    0x3c8a64a931d185eeULL, 0x3fefd0765b6e4540ULL, 0xbc8e37bae43be3edULL, 0x3fefdbfdad9cbe14ULL,
    0x3c77893b4d91cd9dULL, 0x3fefe7c1819e90d8ULL, 0x3c5305c14160cc89ULL, 0x3feff3c22b8f71f1ULL,
};

__attribute__((target("avx512f"))) void ExpAvx512(int n, const double* x, double* e) {
  const __m512d inv_ln2_n = _mm512_set1_pd(kInvLn2N);
  const __m512d neg_ln2_hi_n = _mm512_set1_pd(kNegLn2HiN);
  const __m512d neg_ln2_lo_n = _mm512_set1_pd(kNegLn2LoN);
  const __m512d shift = _mm512_set1_pd(kShift);
  const __m512d c2 = _mm512_set1_pd(kC2), c3 = _mm512_set1_pd(kC3);
  const __m512d c4 = _mm512_set1_pd(kC4), c5 = _mm512_set1_pd(kC5);
  const __m512i exponent_mask = _mm512_set1_epi64(0x7ff);
  const __m512i low_exponent = _mm512_set1_epi64(0x3c9);  // that of 2^-54
  const __m512i exponent_span = _mm512_set1_epi64(0x3e);  // up to that of 256
  const __m512i index_mask = _mm512_set1_epi64(127);
  const __m512i one = _mm512_set1_epi64(1);
  const long long* table = reinterpret_cast<const long long*>(kTable);
  // The masked forms with every lane on: the unmasked ones leave GCC warning
  // about their undefined pass-through operand.
  const __mmask8 all = 0xff;
  for (int i = 0; i < n; i += 8) {
    const int lanes = n - i < 8 ? n - i : 8;
    const __mmask8 live = static_cast<__mmask8>((1u << lanes) - 1u);
    const __m512d v = _mm512_maskz_loadu_pd(live, x + i);
    const __m512i bits = _mm512_castpd_si512(v);
    const __m512i top = _mm512_and_si512(_mm512_maskz_srli_epi64(all, bits, 52), exponent_mask);
    const __mmask8 special = static_cast<__mmask8>(
        _mm512_cmpgt_epu64_mask(_mm512_sub_epi64(top, low_exponent), exponent_span) & live);
    __m512d kd = _mm512_fmadd_pd(v, inv_ln2_n, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    __m512d r = _mm512_fmadd_pd(kd, neg_ln2_hi_n, v);
    r = _mm512_fmadd_pd(kd, neg_ln2_lo_n, r);
    const __m512i index = _mm512_maskz_slli_epi64(all, _mm512_and_si512(ki, index_mask), 1);
    const __m512d tail = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), all, index, table, 8);
    const __m512i scale_bits =
        _mm512_add_epi64(_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), all,
                                                     _mm512_add_epi64(index, one), table, 8),
                         _mm512_maskz_slli_epi64(all, ki, 45));
    const __m512d low = _mm512_fmadd_pd(r, c3, c2);
    const __m512d high = _mm512_fmadd_pd(r, c5, c4);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d tmp = _mm512_add_pd(r, tail);
    tmp = _mm512_fmadd_pd(low, r2, tmp);
    tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), high, tmp);
    const __m512d scale = _mm512_castsi512_pd(scale_bits);
    _mm512_mask_storeu_pd(e + i, live, _mm512_fmadd_pd(scale, tmp, scale));
    if (special) {
      for (int lane = 0; lane < lanes; ++lane)
        if (special & (1u << lane)) e[i + lane] = std::exp(x[i + lane]);
    }
  }
}
#endif

void ExpLibm(int n, const double* x, double* e) {
  for (int i = 0; i < n; ++i) e[i] = std::exp(x[i]);
}

// The fixed inputs of the check, from a fixed 64-bit generator.
std::vector<double> CheckInputs() {
  std::vector<double> inputs;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next_unit = [&state] {  // uniform in [0, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  // Every table entry, all over the range: x = (j + u) ln 2 / 128 for j of
  // every residue mod 128 from about -745 to 745, u spread over a step, and
  // the points where x N / ln 2 sits half-way between integers (where the
  // rounding of kd decides the entry) with their neighbours.
  const double step = 1.0 / kInvLn2N;
  for (int j = -137728; j <= 137728; j += 7) {
    for (double u : {-0.4999, -0.25, 0.0, 0.125, 0.3333, 0.4999}) inputs.push_back((j + u) * step);
    const double half = (j + 0.5) * step;
    inputs.push_back(half);
    inputs.push_back(std::nextafter(half, -DBL_MAX));
    inputs.push_back(std::nextafter(half, DBL_MAX));
  }
  // Uniform over the range and beyond its ends.
  for (int s = 0; s < (1 << 18); ++s) inputs.push_back(-760.0 + 1520.0 * next_unit());
  // Magnitudes from 2^-70 to 2^10, both signs.
  for (int s = 0; s < (1 << 18); ++s) {
    const double magnitude =
        std::ldexp(1.0 + next_unit(), -70 + static_cast<int>(80 * next_unit()));
    inputs.push_back(s % 2 == 0 ? magnitude : -magnitude);
  }
  // The ends of the vector kernel's range and of the double range, each
  // with its 64 neighbours on both sides.
  const double ends[] = {0x1p-54,
                         0x1p-53,
                         256.0,
                         512.0,
                         709.782712893384,
                         708.3964185322641,
                         745.1332191019411,
                         744.44007192138122,
                         1024.0};
  for (double end : ends) {
    for (double sign : {1.0, -1.0}) {
      double up = sign * end, down = sign * end;
      inputs.push_back(up);
      for (int s = 0; s < 64; ++s) {
        up = std::nextafter(up, DBL_MAX);
        down = std::nextafter(down, -DBL_MAX);
        inputs.push_back(up);
        inputs.push_back(down);
      }
    }
  }
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             DBL_MIN,
                             -DBL_MIN,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             DBL_MAX,
                             -DBL_MAX,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
  inputs.insert(inputs.end(), std::begin(specials), std::end(specials));
  return inputs;
}

bool MatchesLibm(ExpKernel kernel) {
  const std::vector<double> inputs = CheckInputs();
  const int n = static_cast<int>(inputs.size());
  std::vector<double> ours(inputs.size()), reference(inputs.size());
  exp_array_with(kernel, n, inputs.data(), ours.data());
  ExpLibm(n, inputs.data(), reference.data());
  return std::memcmp(ours.data(), reference.data(), sizeof(double) * inputs.size()) == 0;
}

}  // namespace

bool exp_kernel_supported(ExpKernel kernel) {
  switch (kernel) {
    case ExpKernel::libm:
      return true;
#ifdef BREVANE_HAVE_VECTOR_EXP
    case ExpKernel::avx512:
      return cpu_features().avx512;
#endif
    default:
      return false;
  }
}

bool exp_kernel_verified() {
  static const bool verified =
      exp_kernel_supported(ExpKernel::avx512) && MatchesLibm(ExpKernel::avx512);
  return verified;
}

ExpKernel active_exp_kernel() {
  static const ExpKernel active = exp_kernel_verified() ? ExpKernel::avx512 : ExpKernel::libm;
  return active;
}

const char* exp_kernel_name(ExpKernel kernel) {
  return kernel == ExpKernel::avx512 ? "avx512 (checked bitwise against libm)" : "libm";
}

void exp_array_with(ExpKernel kernel, int n, const double* x, double* e) {
#ifdef BREVANE_HAVE_VECTOR_EXP
  if (kernel == ExpKernel::avx512) return ExpAvx512(n, x, e);
#endif
  (void)kernel;
  ExpLibm(n, x, e);
}

void exp_array(int n, const double* x, double* e) {
  if (n <= 0) return;
  exp_array_with(active_exp_kernel(), n, x, e);
}

}  // namespace brevane
