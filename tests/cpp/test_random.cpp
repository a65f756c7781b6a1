// The random stream: exact deviates and seed words, restarts, the clamp, and
// the normal generator's saved deviate.
//
// The stream is process-wide, so every test starts it with a negative seed
// word; what a fresh process does is checked in a re-executed child.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brevane.h"

namespace {

std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

constexpr std::int64_t kModulus = 2147483647;
// 16807 * kInverse = 1 (mod 2^31 - 1): multiplying by it steps the recurrence
// backwards, so a test can choose the state the next draw produces.
constexpr std::int64_t kInverse = 1407677000;
static_assert(16807 * kInverse % kModulus == 1, "kInverse must invert the multiplier");

// The seed word whose next step is state.
int SeedBefore(std::int64_t state) { return static_cast<int>(state * kInverse % kModulus); }

struct UniformStream {
  int seed;
  std::uint32_t bits[5];
  int seed_after_first;
  int seed_after_fifth;
};

const UniformStream kUniformStreams[] = {
    // 0.415999353, 0.091964893, 0.756410480, 0.529700220, 0.930436492
    {-1, {0x3ED4FDDE, 0x3DBC5817, 0x3F41A41E, 0x3F079A6F, 0x3F6E3116}, 530511967, 1399125485},
    // 0.342298776, 0.402381182, 0.307837933, 0.820641637, 0.069144219
    {-2, {0x3EAF41C9, 0x3ECE04E8, 0x3E9D9CEF, 0x3F521592, 0x3D8D9B7C}, 1061023934, 650767323},
};

TEST(Ran1Test, NegativeSeedsGiveTheirExactStreams) {
  for (const UniformStream& stream : kUniformStreams) {
    SCOPED_TRACE("seed " + std::to_string(stream.seed));
    int seed = stream.seed;
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(Bits(ran1(&seed)), stream.bits[k]) << "draw " << k + 1;
      if (k == 0) {
        EXPECT_EQ(seed, stream.seed_after_first);
      }
    }
    EXPECT_EQ(seed, stream.seed_after_fifth);
  }
}

// Every seed word here restarts from state 1, the stream of seed -1. INT_MIN
// has no negation; -2147483647 would make the state the modulus, which the
// recurrence maps to 0 for good.
TEST(Ran1Test, SeedsThatRestartFromOneRepeatTheStreamOfMinusOne) {
  const int seeds[] = {0, INT_MIN, -2147483647};
  for (int start : seeds) {
    SCOPED_TRACE("seed " + std::to_string(start));
    int seed = start;
    EXPECT_EQ(Bits(ran1(&seed)), 0x3ED4FDDEu);
    EXPECT_EQ(seed, 530511967);
    for (int k = 1; k < 5; ++k) EXPECT_EQ(Bits(ran1(&seed)), kUniformStreams[0].bits[k]);
    for (int k = 0; k < 2000; ++k) {
      const float r = ran1(&seed);
      ASSERT_GT(r, 0.0f);
      ASSERT_LT(r, 1.0f);
      ASSERT_GE(seed, 1);
      ASSERT_LE(seed, 2147483646);
    }
  }
}

TEST(Ran1Test, SettingTheSeedBackRepeatsTheStream) {
  int seed = -1;
  for (int k = 0; k < 7; ++k) ran1(&seed);
  gasdev(&seed);
  seed = -1;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(Bits(ran1(&seed)), kUniformStreams[0].bits[k]);
  EXPECT_EQ(seed, 1399125485);
}

TEST(Ran1Test, SeedWordStaysAStateOfTheRecurrence) {
  int seed = -2;
  for (int k = 0; k < 10000; ++k) {
    const float r = ran1(&seed);
    ASSERT_GT(r, 0.0f);
    ASSERT_LT(r, 1.0f);
    ASSERT_GE(seed, 1);
    ASSERT_LE(seed, 2147483646);
  }
}

// A positive seed word continues from its value as the state; the new state
// waits in the table until the carried value picks its entry. Planting the
// extreme states shows the extreme results: the smallest deviate, and the
// clamp in place of 1.0 and 0.99999994.
TEST(Ran1Test, ExtremeStatesGiveTheSmallestDeviateAndTheClamp) {
  struct Planted {
    std::int64_t state;
    std::uint32_t bits;
  };
  const Planted cases[] = {
      {1, 0x30000000},               // 2^-31
      {kModulus - 1, 0x3F7FFFFE},    // would round to 1.0
      {kModulus - 128, 0x3F7FFFFE},  // would round to 0.99999994
      {kModulus - 384, 0x3F7FFFFD},  // below the limit: unchanged
  };
  for (const Planted& planted : cases) {
    SCOPED_TRACE("state " + std::to_string(planted.state));
    int seed = -1;
    ran1(&seed);
    seed = SeedBefore(planted.state);
    ran1(&seed);
    EXPECT_EQ(seed, planted.state);
    bool seen = false;
    for (int k = 0; k < 2000 && !seen; ++k) {
      const std::uint32_t bits = Bits(ran1(&seed));
      ASSERT_LE(bits, 0x3F7FFFFEu);
      seen = bits == planted.bits;
    }
    EXPECT_TRUE(seen);
  }
}

TEST(Ran1DeathTest, PositiveSeedOnTheFirstCallOfAProcessStartsLikeMinusOne) {
  // Only a re-executed child starts with the stream untouched.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int seed = 12345;
        const bool first = Bits(ran1(&seed)) == 0x3ED4FDDEu && seed == 530511967;
        const bool second = Bits(ran1(&seed)) == 0x3DBC5817u;
        std::exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// -0.836854, -0.172280, 0.187118, 1.615440
const std::uint32_t kGaussianBits[] = {0xBF563C0E, 0xBE306A28, 0x3E3F9BC3, 0x3FCEC6BC};

TEST(GasdevTest, SeedMinusOneGivesItsExactDeviates) {
  int seed = -1;
  for (std::uint32_t bits : kGaussianBits) EXPECT_EQ(Bits(gasdev(&seed)), bits);
  EXPECT_EQ(seed, 1617819336);
}

TEST(GasdevTest, HandingOutTheSavedDeviateLeavesTheStreamAlone) {
  int seed = -1;
  gasdev(&seed);
  const int after_pair = seed;
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[1]);
  EXPECT_EQ(seed, after_pair);
}

TEST(GasdevTest, Ran1BetweenCallsDrawsTheNextUniformAndKeepsTheSavedDeviate) {
  int seed = -1;
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[0]);
  EXPECT_EQ(Bits(ran1(&seed)), kUniformStreams[0].bits[2]);  // the pair used two
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[1]);
}

TEST(GasdevTest, NegativeSeedDiscardsTheSavedDeviate) {
  int seed = -1;
  gasdev(&seed);
  seed = -1;
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[0]);
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[1]);
}

// Zero is not negative: the saved deviate still comes out, and the stream
// restarts only at the next uniform draw.
TEST(GasdevTest, ZeroSeedKeepsTheSavedDeviateThenRestarts) {
  int seed = -1;
  gasdev(&seed);
  seed = 0;
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[1]);
  EXPECT_EQ(seed, 0);
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[0]);
}

TEST(GasdevTest, RestartingWithRan1AlsoRestartsGasdevsUniforms) {
  int seed = -1;
  gasdev(&seed);
  gasdev(&seed);  // nothing saved now
  seed = -1;
  ran1(&seed);
  ran1(&seed);
  // The stream is where gasdev(-1) leaves it after its first pair.
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[2]);
  EXPECT_EQ(Bits(gasdev(&seed)), kGaussianBits[3]);
}

}  // namespace
