/*
 * Exercises two helpers for chaining std::expected values: one runs follow-up steps until the
 * first message, the other rewrites a message and leaves a value alone. A small recorder notes
 * which steps ran, so the tests can tell a skipped step from one whose result was dropped.
 */
#include "result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvel {
namespace {

using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

// Each step records that it ran; the step at position `failing` returns a message.
struct Steps {
  std::vector<std::string> ran;
  // Lies past the step numbers used below (0 to 2), so by default no step fails.
  std::size_t failing = 99;

  // Records the call before deciding the result, so a failing step shows up in ran as well.
  [[nodiscard]] Done step(std::size_t k) {
    ran.push_back("step" + std::to_string(k));
    if (k == failing) return std::unexpected("step" + std::to_string(k) + " failed");
    return {};
  }
};

TEST(AndThen, RunsStepsInTurnUntilTheFirstMessage) {
  struct Case {
    std::size_t failing;
    std::vector<std::string> ran;
    std::string message;  // empty: the chain succeeds
  };
  const Case cases[] = {
      {99, {"step0", "step1", "step2"}, ""},
      {0, {"step0"}, "step0 failed"},
      {1, {"step0", "step1"}, "step1 failed"},
      {2, {"step0", "step1", "step2"}, "step2 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Steps steps{.ran = {}, .failing = c.failing};
    // Step 0 runs while the arguments are evaluated. The later steps are lambdas, so and_then
    // decides whether they run: with failing = 1, step 2 must stay out of ran.
    const Done result = and_then(
        steps.step(0), [&] { return steps.step(1); }, [&] { return steps.step(2); });
    EXPECT_EQ(steps.ran, c.ran);
    ASSERT_EQ(result.has_value(), c.message.empty());
    if (!result) {
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

TEST(AndThen, HandsEachValueToTheNextStep) {
  // The value changes type on the way: "4" becomes 4, then four x characters.
  const auto result = and_then(
      Text("4"),
      [](const std::string& text) { return std::expected<int, std::string>(std::stoi(text)); },
      [](int n) { return Text(std::string(static_cast<std::size_t>(n), 'x')); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "xxxx");

  // A move-only value is moved along, not copied.
  using Owned = std::expected<std::unique_ptr<int>, std::string>;
  const auto moved = and_then(Owned(std::make_unique<int>(7)), [](std::unique_ptr<int> p) {
    return std::expected<int, std::string>(*p + 1);
  });
  EXPECT_EQ(moved, 8);
}

TEST(AndThen, MessagePassesUnchangedToAnotherValueType) {
  bool ran = false;
  // The source holds a string and the result an int, so the message has to be carried into a
  // different expected type.
  const std::expected<int, std::string> result =
      and_then(Text(std::unexpect, "Missing 'type'"), [&](std::string) {
        ran = true;
        return std::expected<int, std::string>(1);
      });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Missing 'type'");
}

TEST(TransformError, ChangesOnlyAMessage) {
  const auto prefix = [](std::string error) { return "Failed to read URDF: " + error; };
  EXPECT_EQ(transform_error(Text(std::unexpect, "/data/hands: Is a directory"), prefix).error(),
            "Failed to read URDF: /data/hands: Is a directory");
  EXPECT_EQ(transform_error(Text("<robot/>"), prefix).value(), "<robot/>");
  // A void expected has no value to hand on, yet its message is still rewritten.
  EXPECT_EQ(transform_error(Done(std::unexpect, "x"), prefix).error(), "Failed to read URDF: x");
  EXPECT_TRUE(transform_error(Done(), prefix).has_value());
}

}  // namespace
}  // namespace orvel
