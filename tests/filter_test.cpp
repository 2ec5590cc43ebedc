/*
 * Exercises LPFilter, which blends each sample into a stored state, entry by entry. The first
 * sample becomes the state, and later ones move it by the fraction alpha of the difference. Each
 * test feeds one filter a sequence of samples, so the expected values depend on the order of the
 * calls. Special cases are samples of another length and entries that are not finite.
 */
#include "filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "abort.hpp"

namespace orvel {
namespace {

TEST(LPFilter, FirstSamplePassesThroughThenBlends) {
  LPFilter filter(0.25);
  EXPECT_FALSE(filter.initialized());
  EXPECT_FALSE(filter.state().has_value());

  EXPECT_EQ(filter.next(std::vector<double>{1.0, -2.0, 4.0}),
            (std::vector<double>{1.0, -2.0, 4.0}));
  EXPECT_TRUE(filter.initialized());

  // y + alpha (x - y), element by element.
  EXPECT_EQ(filter.next(std::vector<double>{5.0, 2.0, 4.0}), (std::vector<double>{2.0, -1.0, 4.0}));
  // From the state {2, -1, 4}: 2 + 0.25 * 0 = 2, -1 + 0.25 * 4 = 0 and 4 + 0.25 * -4 = 3, all
  // exact in binary.
  EXPECT_EQ(filter.next(std::vector<double>{2.0, 3.0, 0.0}), (std::vector<double>{2.0, 0.0, 3.0}));
  EXPECT_EQ(*filter.state(), (std::vector<double>{2.0, 0.0, 3.0}));
}

TEST(LPFilter, AlphaZeroRepeatsTheFirstSampleAndOneFollowsTheInput) {
  LPFilter hold(0.0);
  const std::vector<double> first{0.3, -0.7};
  hold.next(first);
  for (double v : {1.0, -5.0, 100.0}) EXPECT_EQ(hold.next(std::vector<double>{v, v}), first);

  LPFilter follow(1.0);
  follow.next(std::vector<double>{0.3, -0.7});
  EXPECT_EQ(follow.next(std::vector<double>{1.5, 0.25}), (std::vector<double>{1.5, 0.25}));
}

// A fused multiply-add would round the product and sum once and could differ in the last bit,
// which the exact comparison would show.
TEST(LPFilter, RoundsDifferenceProductAndSumSeparately) {
  LPFilter filter(0.1);
  filter.next(std::vector<double>{0.1});
  const double x = 0.7;
  const double difference = x - 0.1;
  const double step = difference * 0.1;
  EXPECT_EQ(filter.next(std::vector<double>{x})[0], step + 0.1);
}

// The state's length is set by the first sample, here three entries.
TEST(LPFilter, LongerSampleIgnoresExtraEntriesShorterAbortsAfterEarlierOnes) {
  LPFilter filter(0.5);
  filter.next(std::vector<double>{0.0, 0.0, 0.0});
  EXPECT_EQ(filter.next(std::vector<double>{2.0, 2.0, 2.0, 9.0}),
            (std::vector<double>{1.0, 1.0, 1.0}));

  try {
    filter.next(std::vector<double>{3.0, 5.0});
    FAIL() << "a short sample must abort";
  } catch (const AbortError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 2 but the index is 2");
  }
  // The abort came at index 2, after two entries had been stored: 1 + 0.5 * (3 - 1) = 2 and 1 +
  // 0.5 * (5 - 1) = 3. The third keeps its 1.
  EXPECT_EQ(*filter.state(), (std::vector<double>{2.0, 3.0, 1.0}));
}

TEST(LPFilter, NonFiniteStateEntryTakesTheNextSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  LPFilter filter(0.25);
  filter.next(std::vector<double>{1.0, 1.0, 1.0});
  // The bad values are returned and stored, not filtered out: only the call after this one
  // recovers.
  const std::vector<double> bad = filter.next(std::vector<double>{nan, inf, 5.0});
  EXPECT_TRUE(std::isnan(bad[0]));
  EXPECT_TRUE(std::isinf(bad[1]));
  EXPECT_EQ(bad[2], 2.0);
  // The entries that went bad restart from the sample; the finite one blends as before.
  EXPECT_EQ(filter.next(std::vector<double>{3.0, -2.0, 6.0}),
            (std::vector<double>{3.0, -2.0, 3.0}));
  EXPECT_EQ(filter.next(std::vector<double>{7.0, 2.0, 3.0}), (std::vector<double>{4.0, -1.0, 3.0}));
}

// With alpha 0 a NaN would otherwise stay for good. The first entry takes 0.25 from the second
// sample and holds it, while 0.5 was finite from the start.
TEST(LPFilter, AlphaZeroHoldsTheFirstFiniteSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LPFilter hold(0.0);
  hold.next(std::vector<double>{nan, 0.5});
  EXPECT_EQ(hold.next(std::vector<double>{0.25, 9.0}), (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(hold.next(std::vector<double>{-4.0, -9.0}), (std::vector<double>{0.25, 0.5}));
}

}  // namespace
}  // namespace orvel
