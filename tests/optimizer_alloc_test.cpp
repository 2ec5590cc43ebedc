// One cost evaluation of each optimizer, with and without a gradient and with the mimic
// adaptor installed, makes no heap allocation. malloc itself is counted, so Eigen's
// buffers are seen as well as operator new. The sanitizers replace malloc, so the
// count runs in plain builds only.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "opt_test_util.hpp"
#include "optimizer.hpp"

namespace {
bool g_count_allocations = false;
std::size_t g_allocations = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
#define ORVEL_COUNTS_ALLOCATIONS 1
extern "C" void* __libc_malloc(std::size_t size);
// Interposes the C library's malloc; operator new and Eigen both come through here.
extern "C" void* malloc(std::size_t size) {
  if (g_count_allocations) ++g_allocations;
  return __libc_malloc(size);
}
#endif

namespace orvel {
namespace {

using test::Access;
using test::fixture;
using test::robot_from_file;

const std::vector<std::string> kJoints{"t_flex", "a_pitch",  "a_yaw", "b_pitch",
                                       "b_yaw",  "b_distal", "t_rot"};
const std::vector<std::string> kTips{"a_tip", "b_tip", "t_tip"};

// Keeps the compiler from dropping the probe allocations.
[[gnu::noinline]] void keep(volatile double* a, volatile double* b) {
  a[0] = 1.0;
  b[0] = 1.0;
}

template <typename T>
std::unique_ptr<T> installed(std::unique_ptr<T> optimizer) {
  test::install_mimic_adaptor(*optimizer);
  optimizer->set_joint_limit(test::variable_limits(*optimizer));
  return optimizer;
}

TEST(Optimizer, OneEvaluationDoesNotAllocate) {
#if !defined(ORVEL_COUNTS_ALLOCATIONS)
  GTEST_SKIP() << "allocation counting needs the C library's allocator";
#endif
  auto vector = installed(
      VectorOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints,
                              std::vector<std::string>{"palm", "palm", "a_tip"},
                              std::vector<std::string>{"a_tip", "b_tip", "t_tip"}, {},
                              {.huber_delta = 0.02, .normal_delta = 0.004, .scaling_factor = 1.2}));
  auto position =
      installed(PositionOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints, kTips,
                                          {}, {.huber_delta = 0.02, .normal_delta = 0.004}));
  auto dexpilot = installed(DexPilotOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, kTips, "palm", std::nullopt,
      test::with(test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, 0.004),
                 &DexPilotSettings::scaling_factor, 1.2)));
  const std::vector<double> x(kJoints.size(), 0.3);
  const std::vector<double> last(kJoints.size(), 0.2);
  const std::vector<double> fixed{0.01};
  // The first pair projected, so every kind of DexPilot vector is evaluated.
  const std::vector<double> dex_ref{0.01, 0, 0,    0.05, 0.02, 0,    0,    0.04,  0.01,
                                    0.1,  0, 0.05, 0.08, 0,    0.06, 0.05, -0.03, 0.04};
  Access::prepare_frame(*vector, std::vector<double>(9, 0.03), fixed, last);
  Access::prepare_frame(*position, std::vector<double>(9, 0.05), fixed, last);
  Access::prepare_frame(*dexpilot, dex_ref, fixed, last);
  ASSERT_TRUE(dexpilot->projected()[0]);

  struct Case {
    const char* name;
    std::function<double(double*)> evaluate;
  };
  const Case cases[] = {
      {"vector", [&](double* g) { return Access::objective(*vector, x, g); }},
      {"position", [&](double* g) { return Access::objective(*position, x, g); }},
      {"dexpilot", [&](double* g) { return Access::objective(*dexpilot, x, g); }},
  };
  std::vector<double> gradient(kJoints.size());
  // The counter sees both kinds of allocation.
  g_allocations = 0;
  g_count_allocations = true;
  {
    std::vector<double> heap(5);
    Eigen::MatrixXd matrix(3, 4);
    keep(heap.data(), matrix.data());
  }
  g_count_allocations = false;
  ASSERT_EQ(g_allocations, 2u);
  for (const Case& c : cases) {
    for (double* g : {static_cast<double*>(nullptr), gradient.data()}) {
      g_allocations = 0;
      g_count_allocations = true;
      double cost = 0.0;
      for (int repeat = 0; repeat < 3; ++repeat) cost += c.evaluate(g);
      g_count_allocations = false;
      EXPECT_EQ(g_allocations, 0u) << c.name << (g ? " with gradient" : " without gradient");
      EXPECT_GT(cost, 0.0) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvel
