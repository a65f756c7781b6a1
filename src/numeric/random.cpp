// The process-wide random stream: a multiplicative congruential recurrence
// (16807 * k mod 2^31 - 1) whose output is shuffled through a 32-entry table,
// and normal deviates from it by the polar method.
//
// The caller's seed word is the recurrence state; the table, the carried
// value and the normal generator's saved deviate live here, one set per
// process. The exact stream matters: fold splits, and so every result the
// drivers print, follow from it.
#include <climits>
#include <cmath>
#include <cstdint>

#include "brevane.h"

namespace {

constexpr std::int32_t kMultiplier = 16807;
constexpr std::int32_t kModulus = 2147483647;
constexpr std::int32_t kQuotient = 127773;  // kModulus / kMultiplier
constexpr std::int32_t kRemainder = 2836;   // kModulus % kMultiplier
constexpr int kTableSize = 32;
constexpr int kWarmUpSteps = kTableSize + 8;
constexpr std::int32_t kTableDivisor = 1 + (kModulus - 1) / kTableSize;  // 2^26
constexpr double kScale = 1.0 / 2147483647.0;
constexpr double kUpperLimit = 0.99999988;
// The float nearest the upper limit (3F7FFFFE): results that would round to
// 0.99999994 or 1.0 become this, so a deviate is never 1.
constexpr float kClamp = static_cast<float>(kUpperLimit);

// The stream's state. A carried value of zero means never started.
std::int32_t shuffle_table[kTableSize];
std::int32_t carried_value;
// gasdev's second deviate of an accepted pair, waiting for the next call.
int deviate_saved;
float saved_deviate;

static_assert(kTableDivisor == (1 << 26), "carried value must map onto 0..31");

// One step of the recurrence by Schrage's decomposition, so that no
// intermediate leaves the 32-bit range.
std::int32_t Step(std::int32_t k) {
  const std::int32_t h = k / kQuotient;
  k = kMultiplier * (k - h * kQuotient) - kRemainder * h;
  if (k < 0) k += kModulus;
  return k;
}

// Restart state for a seed word of zero or below, or a positive one met
// before the first start. Its magnitude is the state, except:
//  - zero, positive words and INT_MIN (whose negation overflows) give 1;
//  - 2147483647 also gives 1: it is the modulus, which the recurrence maps
//    to 0 and then keeps at 0 forever.
std::int32_t RestartState(std::int32_t seed) {
  if (seed == INT_MIN || seed >= 0) return 1;
  const std::int32_t k = -seed;
  return k == kModulus ? 1 : k;
}

void Restart(int* seed) {
  std::int32_t k = RestartState(*seed);
  // Warm-up: the first 8 states are discarded, the next 32 fill the table
  // from entry 31 down to entry 0.
  for (int j = kWarmUpSteps - 1; j >= 0; --j) {
    k = Step(k);
    if (j < kTableSize) shuffle_table[j] = k;
  }
  *seed = k;
  carried_value = shuffle_table[0];
}

// One uniform deviate in (0, 1); ran1 and gasdev both draw through here so
// they advance one and the same stream.
float DrawUniform(int* seed) {
  if (*seed <= 0 || carried_value == 0) Restart(seed);
  *seed = Step(*seed);
  const int j = carried_value / kTableDivisor;
  const std::int32_t out = shuffle_table[j];
  shuffle_table[j] = *seed;
  carried_value = out;
  const float r = static_cast<float>(out * kScale);
  return static_cast<double>(r) > kUpperLimit ? kClamp : r;
}

}  // namespace

extern "C" BREVANE_API float ran1(int* idum) { return DrawUniform(idum); }

extern "C" BREVANE_API float gasdev(int* idum) {
  // A restart request also drops a deviate saved from the old stream.
  if (*idum < 0) deviate_saved = 0;
  if (deviate_saved) {
    deviate_saved = 0;
    return saved_deviate;
  }
  float p;
  float q;
  double s;
  do {
    p = static_cast<float>(2.0 * DrawUniform(idum) - 1.0);
    q = static_cast<float>(2.0 * DrawUniform(idum) - 1.0);
    s = static_cast<double>(p) * p + static_cast<double>(q) * q;
  } while (s >= 1.0 || s == 0.0);
  const float fac = static_cast<float>(std::sqrt(-2.0 * std::log(s) / s));
  saved_deviate = p * fac;
  deviate_saved = 1;
  return q * fac;
}
