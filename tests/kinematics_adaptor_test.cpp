#include "kinematics_adaptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abort.hpp"

namespace orvel {
namespace {

using Indices = std::vector<std::uint64_t>;
using Doubles = std::vector<double>;

MimicJointKinematicAdaptor make(Indices targets, Indices sources, Indices mimics, Indices positions,
                                Doubles multipliers, Doubles offsets) {
  return MimicJointKinematicAdaptor::from_indices(std::move(targets), std::move(sources),
                                                  std::move(mimics), std::move(positions),
                                                  multipliers, offsets);
}

Eigen::MatrixXd numbered_matrix(Eigen::Index rows, Eigen::Index cols) {
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index c = 0; c < cols; ++c) {
    for (Eigen::Index r = 0; r < rows; ++r) m(r, c) = 10.0 * static_cast<double>(c) + static_cast<double>(r) + 1.0;
  }
  return m;
}

std::string abort_text(const auto& call) {
  try {
    call();
  } catch (const AbortError& error) {
    return error.what();
  }
  return "<no abort>";
}

TEST(MimicAdaptor, WorkedExample) {
  const auto adaptor = make({0, 2}, {2}, {3}, {1}, {0.5}, {0.1});
  EXPECT_EQ(adaptor.target_indices, (Indices{0, 2}));
  EXPECT_EQ(adaptor.source_indices, (Indices{2}));
  EXPECT_EQ(adaptor.mimic_indices, (Indices{3}));
  EXPECT_EQ(adaptor.source_positions, (Indices{1}));

  std::vector<double> q = {1.0, 2.0, 3.0, 4.0};
  adaptor.forward_qpos(q);
  EXPECT_EQ(q, (Doubles{1.0, 2.0, 3.0, 3.0 * 0.5 + 0.1}));

  const Eigen::MatrixXd j = numbered_matrix(3, 4);
  const Eigen::MatrixXd folded = adaptor.backward_jacobian(j);
  ASSERT_EQ(folded.rows(), 3);
  ASSERT_EQ(folded.cols(), 2);
  EXPECT_EQ(folded.col(0), j.col(0));
  EXPECT_EQ(folded.col(1), j.col(2) + 0.5 * j.col(3));

  // Any number of rows; the 3-row buffer form agrees.
  EXPECT_EQ(adaptor.backward_jacobian(numbered_matrix(5, 4)).rows(), 5);
  Jacobian out(3, 2);
  adaptor.backward_jacobian(Jacobian(j), out);
  EXPECT_EQ(Eigen::MatrixXd(out), folded);
}

TEST(MimicAdaptor, EdgeCases) {
  const Eigen::MatrixXd j = numbered_matrix(3, 4);
  {
    SCOPED_TRACE("no mimic joints");
    const auto adaptor = make({3, 1}, {}, {}, {}, {}, {});
    std::vector<double> q = {1, 2, 3, 4};
    adaptor.forward_qpos(q);
    EXPECT_EQ(q, (Doubles{1, 2, 3, 4}));
    const Eigen::MatrixXd folded = adaptor.backward_jacobian(j);
    EXPECT_EQ(folded.col(0), j.col(3));
    EXPECT_EQ(folded.col(1), j.col(1));
  }
  {
    SCOPED_TRACE("a mimic joint that is also optimised");
    const auto adaptor = make({0, 1}, {0}, {1}, {0}, {2.0}, {0.0});
    const Eigen::MatrixXd folded = adaptor.backward_jacobian(j);
    EXPECT_EQ(folded.col(0), j.col(0) + 2.0 * j.col(1));
    EXPECT_EQ(folded.col(1), j.col(1));
  }
  {
    SCOPED_TRACE("two mimic joints with the same source");
    const auto adaptor = make({0}, {0, 0}, {2, 3}, {0, 0}, {1.5, -1.0}, {0.0, 1.0});
    std::vector<double> q = {2, 0, 0, 0};
    adaptor.forward_qpos(q);
    EXPECT_EQ(q, (Doubles{2, 0, 3, -1}));
    const Eigen::MatrixXd folded = adaptor.backward_jacobian(j);
    EXPECT_EQ(folded.col(0), j.col(0) + 1.5 * j.col(2) - j.col(3));
  }
  {
    SCOPED_TRACE("a zero multiplier");
    const auto adaptor = make({0}, {0}, {1}, {0}, {0.0}, {0.25});
    std::vector<double> q = {9, 9};
    adaptor.forward_qpos(q);
    EXPECT_EQ(q, (Doubles{9, 0.25}));
    EXPECT_EQ(adaptor.backward_jacobian(j.leftCols(2)).col(0), j.col(0));
  }
  {
    SCOPED_TRACE("sequential updates: a chain of mimics, and a source listed later");
    // Joint 1 follows joint 0, joint 2 follows joint 1 (already updated); joint 3
    // follows joint 4, which is only updated after it.
    const auto adaptor = make({0}, {0, 1, 4, 0}, {1, 2, 3, 4}, {0, 0, 0, 0}, {2, 3, 1, 10},
                              {0, 0, 0, 0});
    std::vector<double> q = {1, 0, 0, 0, 5};
    adaptor.forward_qpos(q);
    EXPECT_EQ(q, (Doubles{1, 2, 6, 5, 10}));
    // Only one level is folded: every mimic column lands on variable 0 directly.
    const Eigen::MatrixXd j5 = numbered_matrix(3, 5);
    EXPECT_EQ(adaptor.backward_jacobian(j5).col(0),
              j5.col(0) + 2 * j5.col(1) + 3 * j5.col(2) + j5.col(3) + 10 * j5.col(4));
  }
}

TEST(MimicAdaptor, BrokenInvariantsAbort) {
  const Eigen::MatrixXd j = numbered_matrix(3, 4);
  const std::string bounds = "Matrix index out of bounds.";
  EXPECT_EQ(abort_text([&] { make({4}, {}, {}, {}, {}, {}).backward_jacobian(j); }), bounds);
  EXPECT_EQ(abort_text([&] { make({0}, {0}, {4}, {0}, {1}, {0}).backward_jacobian(j); }), bounds);
  EXPECT_EQ(abort_text([&] { make({0}, {0}, {1}, {1}, {1}, {0}).backward_jacobian(j); }), bounds);
  EXPECT_EQ(abort_text([&] { make({0}, {0}, {1}, {}, {1}, {0}).backward_jacobian(j); }),
            "index out of bounds: the len is 0 but the index is 0");
  EXPECT_EQ(abort_text([&] { make({0}, {0}, {1}, {0}, {}, {0}).backward_jacobian(j); }),
            "index out of bounds: the len is 0 but the index is 0");
  Jacobian wrong(3, 3);
  EXPECT_EQ(abort_text([&] { make({0}, {}, {}, {}, {}, {}).backward_jacobian(Jacobian(j), wrong); }),
            bounds);

  // forward_qpos: entries written before the abort stay written.
  std::vector<double> q = {1, 2, 3};
  const auto adaptor = make({0}, {0, 0}, {1, 3}, {0, 0}, {5, 5}, {0, 0});
  EXPECT_EQ(abort_text([&] { adaptor.forward_qpos(q); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(q, (Doubles{1, 5, 3}));
  std::vector<double> r = {1, 2};
  EXPECT_EQ(abort_text([&] { make({0}, {2}, {1}, {0}, {1}, {0}).forward_qpos(r); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(abort_text([&] { make({0}, {0}, {1}, {0}, {1}, {}).forward_qpos(r); }),
            "index out of bounds: the len is 0 but the index is 0");
  EXPECT_EQ(abort_text([&] { make({0}, {}, {1}, {0}, {1}, {0}).forward_qpos(r); }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(MimicAdaptor, CopiesAreIndependent) {
  auto adaptor = make({0, 1}, {0}, {2}, {0}, {0.5}, {0.0});
  const auto copy = adaptor;
  adaptor.multipliers[0] = 7.0;
  std::vector<double> q = {2, 0, 0};
  copy.forward_qpos(q);
  EXPECT_EQ(q[2], 1.0);
}

}  // namespace
}  // namespace orvel
