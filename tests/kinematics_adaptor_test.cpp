/*
 * Tests MimicJointKinematicAdaptor, which ties mimic joints to the joints they follow.
 * forward_qpos writes the mimic entries of a joint vector in place, and backward_jacobian folds
 * the mimic joints' columns into those of the optimised variables. One group of tests builds
 * adaptors from index lists, changes a valid base case and compares values or abort messages. The
 * other builds them from joint names and checks the lookups, their order and their errors.
 */
#include "kinematics_adaptor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "abort.hpp"

namespace orvel {
namespace {

using Indices = std::vector<std::uint64_t>;
using Doubles = std::vector<double>;
using Names = std::vector<std::string>;

// One mimic relation: the joint at `mimic` follows the joint at `source` (variable `position`).
struct Relation {
  // Source and mimic index the full joint vector, whereas position indexes the variable list: in
  // the base case joint 2 is variable 1.
  std::uint64_t source;
  std::uint64_t mimic;
  std::uint64_t position;
  double multiplier;
  double offset;
};

// The six lists of an adaptor. The base case: five joints, the variables are joints 0
// and 2, and joint 3 follows joint 2 at half its value plus 0.1.
struct Lists {
  Indices targets = {0, 2};
  Indices sources = {2};
  Indices mimics = {3};
  Indices positions = {1};
  Doubles multipliers = {0.5};
  Doubles offsets = {0.1};

  // Adds the relation last, so it is filled after all the others.
  void append(const Relation& r) { insert(sources.size(), r); }
  // Puts the relation at the same place in all five lists, which must stay parallel. Each list
  // needs at least `at` entries, so break a list only after inserting. The targets are left alone.
  void insert(std::size_t at, const Relation& r) {
    const auto offset = static_cast<std::ptrdiff_t>(at);
    sources.insert(sources.begin() + offset, r.source);
    mimics.insert(mimics.begin() + offset, r.mimic);
    positions.insert(positions.begin() + offset, r.position);
    multipliers.insert(multipliers.begin() + offset, r.multiplier);
    offsets.insert(offsets.begin() + offset, r.offset);
  }
  // Keeps the targets, so the adaptor still selects the variables' columns.
  void clear_relations() {
    sources.clear();
    mimics.clear();
    positions.clear();
    multipliers.clear();
    offsets.clear();
  }

  MimicJointKinematicAdaptor make() const {
    return MimicJointKinematicAdaptor::from_indices(targets, sources, mimics, positions,
                                                    multipliers, offsets);
  }
};

// Joint i holds i + 1, so the base relation gives joint 3 the value 0.5 * 3 + 0.1 = 1.6.
const Doubles kJoints = {1, 2, 3, 4, 5};

// Entry (r, c) is 10 c + r + 1, so that every column is told apart.
Eigen::MatrixXd numbered_matrix(Eigen::Index rows, Eigen::Index cols) {
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index c = 0; c < cols; ++c) {
    for (Eigen::Index r = 0; r < rows; ++r)
      m(r, c) = 10.0 * static_cast<double>(c) + static_cast<double>(r) + 1.0;
  }
  return m;
}

// Returns the abort's message, or a marker when the call returns normally. Exceptions of other
// types pass through and fail the test.
std::string abort_text(const auto& call) {
  try {
    call();
  } catch (const AbortError& error) {
    return error.what();
  }
  return "<no abort>";
}

// The index lists all differ, and so do the multiplier and the offset, so two swapped arguments
// would show up in the getters.
TEST(MimicAdaptor, KeepsTheListsWhateverTheirArgumentOrder) {
  const auto adaptor = Lists{}.make();
  EXPECT_EQ(adaptor.target_indices(), (Indices{0, 2}));
  EXPECT_EQ(adaptor.source_indices(), (Indices{2}));
  EXPECT_EQ(adaptor.mimic_indices(), (Indices{3}));
  EXPECT_EQ(adaptor.source_positions(), (Indices{1}));
  EXPECT_EQ(adaptor.multipliers(), (Doubles{0.5}));
  EXPECT_EQ(adaptor.offsets(), (Doubles{0.1}));
}

// A folded column as a sum of weighted model columns: {joint, weight} pairs.
using Column = std::vector<std::pair<Eigen::Index, double>>;

// Builds the expected matrix from the table's weights alone, without the adaptor. The result has
// one column for each variable, starting at zero because the weighted columns are added up.
Eigen::MatrixXd combine(const Eigen::MatrixXd& j, const std::vector<Column>& columns) {
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(j.rows(), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (const auto& [joint, weight] : columns[i]) {
      out.col(static_cast<Eigen::Index>(i)) += weight * j.col(joint);
    }
  }
  return out;
}

// Each case starts from the base lists, applies its change, and checks the filled joint vector and
// both forms of backward_jacobian.
TEST(MimicAdaptor, FillsMimicJointsAndFoldsTheirColumns) {
  struct Case {
    const char* name;
    std::function<void(Lists&)> change;
    Doubles filled;              // kJoints after forward_qpos
    std::vector<Column> folded;  // per variable (the weights are exact in binary)
  };
  const Case cases[] = {
      {"a joint at half its source plus 0.1",
       [](Lists&) {},
       {1, 2, 3, 1.6, 5},
       {{{0, 1}}, {{2, 1}, {3, 0.5}}}},
      {"no mimic joints: only the variables' columns",
       [](Lists& l) { l.clear_relations(); },
       {1, 2, 3, 4, 5},
       {{{0, 1}}, {{2, 1}}}},
      {"a mimic joint that is a variable keeps its own column too",
       [](Lists& l) {
         // Joint 3 now counts twice: half of its column still goes to joint 2's variable, and the
         // whole column becomes the third variable's.
         l.targets = {0, 2, 3};
       },
       {1, 2, 3, 1.6, 5},
       {{{0, 1}}, {{2, 1}, {3, 0.5}}, {{3, 1}}}},
      {"two mimic joints of one source add to one column",
       [](Lists& l) {
         // Joint 4 becomes -1 * 3 + 1 = -2, and its column is subtracted from the same variable
         // that joint 3 adds to.
         l.append({2, 4, 1, -1.0, 1.0});
       },
       {1, 2, 3, 1.6, -2},
       {{{0, 1}}, {{2, 1}, {3, 0.5}, {4, -1}}}},
      {"a zero multiplier leaves the offset and adds nothing",
       [](Lists& l) { l.multipliers = {0.0}; },
       {1, 2, 3, 0.1, 5},
       {{{0, 1}}, {{2, 1}}}},
      {"a source filled earlier in the list gives its new value, folded one level only",
       [](Lists& l) {
         // Joint 4 reads joint 3 after it was filled: 2 * 1.6 = 3.2. Its column is weighted by its
         // own multiplier 2, not by the product 2 * 0.5 = 1 along the chain.
         l.append({3, 4, 1, 2.0, 0.0});
       },
       {1, 2, 3, 1.6, 3.2},
       {{{0, 1}}, {{2, 1}, {3, 0.5}, {4, 2}}}},
      {"a source filled later in the list gives its value on entry",
       [](Lists& l) {
         // Placed first, this relation reads joint 3 while it still holds 4, so joint 1 becomes 4.
         // Only then is joint 3 overwritten with 1.6.
         l.insert(0, {3, 1, 1, 1.0, 0.0});
       },
       {1, 4, 3, 1.6, 5},
       {{{0, 1}}, {{2, 1}, {1, 1}, {3, 0.5}}}},
  };
  const Eigen::MatrixXd j = numbered_matrix(3, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists;
    c.change(lists);
    const auto adaptor = lists.make();
    // A fresh copy for each case, since forward_qpos changes the vector in place.
    Doubles q = kJoints;
    adaptor.forward_qpos(q);
    EXPECT_EQ(q, c.filled);
    const Eigen::MatrixXd expected = combine(j, c.folded);
    EXPECT_EQ(adaptor.backward_jacobian(j), expected);
    // Filled with 99 so that an overload that added to the output, or skipped a column, would be
    // noticed.
    Jacobian into = Jacobian::Constant(3, expected.cols(), 99.0);
    adaptor.backward_jacobian(Jacobian(j), into);
    EXPECT_EQ(Eigen::MatrixXd(into), expected);
  }
}

TEST(MimicAdaptor, FoldsEveryRowOfAnyJacobian) {
  const Eigen::MatrixXd j = numbered_matrix(5, 5);
  const Eigen::MatrixXd folded = Lists{}.make().backward_jacobian(j);
  // The row count has to match before the columns are compared, as Eigen requires equal sizes for
  // that.
  ASSERT_EQ(folded.rows(), 5);
  EXPECT_EQ(folded.col(1), j.col(2) + 0.5 * j.col(3));
}

// The two calls read different lists. forward_qpos uses sources, mimics, multipliers and offsets;
// backward_jacobian uses targets, mimics, positions and multipliers. A broken list therefore
// aborts only the calls that read it, and the message tells a list or joint vector index from a
// matrix index.
TEST(MimicAdaptor, BrokenListsAbortTheCallThatReadsThem) {
  const std::string bounds = "Matrix index out of bounds.";
  const std::string none = "<no abort>";
  struct Case {
    const char* name;
    std::function<void(Lists&)> change;
    std::string forward;   // the abort of forward_qpos on kJoints
    std::string backward;  // the abort of backward_jacobian on a 3 x 5 matrix
  };
  const std::string past_five = "index out of bounds: the len is 5 but the index is 5";
  const std::string empty = "index out of bounds: the len is 0 but the index is 0";
  const std::string second = "index out of bounds: the len is 1 but the index is 1";
  const Case cases[] = {
      {"a target column past the Jacobian",
       [](Lists& l) {
         // The Jacobian has columns 0 to 4, so 5 is the first bad one. forward_qpos never looks at
         // the targets.
         l.targets = {0, 5};
       },
       none, bounds},
      {"a mimic joint past both", [](Lists& l) { l.mimics = {5}; }, past_five, bounds},
      {"a source past the joint vector", [](Lists& l) { l.sources = {5}; }, past_five, none},
      {"a source position past the variables", [](Lists& l) { l.positions = {2}; }, none, bounds},
      {"no source", [](Lists& l) { l.sources = {}; }, empty, none},
      {"no source position", [](Lists& l) { l.positions = {}; }, none, empty},
      {"no multiplier", [](Lists& l) { l.multipliers = {}; }, empty, empty},
      {"no offset", [](Lists& l) { l.offsets = {}; }, empty, none},
      {"a short list at the second mimic joint",
       [](Lists& l) {
         // Two relations but one multiplier: the first relation is processed normally and the
         // second fails at index 1.
         l.append({2, 4, 1, 1.0, 0.0}), l.multipliers.pop_back();
       },
       second, second},
      {"a bad source position before a short list",
       [](Lists& l) {
         // Position 2 is past the two variables and fails backward_jacobian in the first relation,
         // before the missing second multiplier is reached. forward_qpos does not read positions
         // and gets as far as the multiplier.
         l.positions = {2}, l.append({2, 4, 1, 1.0, 0.0}), l.multipliers.pop_back();
       },
       second, bounds},
  };
  const Eigen::MatrixXd j = numbered_matrix(3, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists;
    c.change(lists);
    // Built outside abort_text, so from_indices has to accept broken lists without aborting.
    const auto adaptor = lists.make();
    Doubles q = kJoints;
    EXPECT_EQ(abort_text([&] { adaptor.forward_qpos(q); }), c.forward);
    EXPECT_EQ(abort_text([&] { adaptor.backward_jacobian(j); }), c.backward);
    // Sized to the number of targets, so that an abort comes from the lists and not from the
    // output's shape.
    Jacobian into(3, static_cast<Eigen::Index>(lists.targets.size()));
    EXPECT_EQ(abort_text([&] { adaptor.backward_jacobian(Jacobian(j), into); }), c.backward);
  }
  // The base case has two variables, so an output with three columns is refused although the lists
  // are valid.
  Jacobian wrong(3, 3);
  EXPECT_EQ(abort_text([&] { Lists{}.make().backward_jacobian(Jacobian(j), wrong); }), bounds);
}

TEST(MimicAdaptor, EntriesFilledBeforeAnAbortStayFilled) {
  Lists lists;
  // Joint 7 does not exist in the five-entry vector, but the base relation before it is valid.
  lists.append({2, 7, 1, 1.0, 0.0});
  Doubles q = kJoints;
  EXPECT_EQ(abort_text([&] { lists.make().forward_qpos(q); }),
            "index out of bounds: the len is 5 but the index is 7");
  // The vector is not rolled back: joint 3 already has its 1.6 when the second relation aborts.
  EXPECT_EQ(q, (Doubles{1, 2, 3, 1.6, 5}));
}

// The adaptor a build makes from mimic elements. The base case: joint c follows joint a,
// which is optimised with b; the model's movable joints have a second a.
struct NamedCase {
  MimicJoints mimic{{"a"}, {"c"}, {0.5}, {0.1}, true};
  // The repeated name sits at 0 and 3, so a lookup that took the last match would return 3 for a.
  Names dof = {"a", "b", "c", "a"};
  // The order differs from that of the movable joints, which keeps a variable's position apart
  // from its joint index: a is joint 0 but variable 1.
  Names targets = {"b", "a"};
};

// Failed mimic lookups come back as an error value, not as an abort. Cases with two missing names
// fix which one is reported.
TEST(MimicAdaptorFromNames, FindsTheFirstEqualNameOrSaysWhichIsMissing) {
  struct Case {
    const char* name;
    std::function<void(NamedCase&)> change;
    std::string error;  // empty for the base case's adaptor
  };
  const Case cases[] = {
      {"every name found", [](NamedCase&) {}, ""},
      {"a source that is no movable joint", [](NamedCase& c) { c.mimic.source_joints = {"x"}; },
       "Source joint x not found"},
      {"a mimic joint that is no movable joint", [](NamedCase& c) { c.mimic.mimic_joints = {"y"}; },
       "Mimic joint y not found"},
      {"a source that is not optimised", [](NamedCase& c) { c.targets = {"b"}; },
       "Source joint a not in target joints"},
      {"sources are looked up before mimic joints",
       [](NamedCase& c) { c.mimic.source_joints = {"x"}, c.mimic.mimic_joints = {"y"}; },
       "Source joint x not found"},
      {"mimic joints are looked up before the variables",
       [](NamedCase& c) { c.mimic.mimic_joints = {"y"}, c.targets = {"b"}; },
       "Mimic joint y not found"},
      {"every source is looked up before any mimic joint",
       [](NamedCase& c) {
         // Looking up the pairs one by one would meet y before x, so this tells that order from a
         // full pass over the sources.
         c.mimic.source_joints = {"a", "x"}, c.mimic.mimic_joints = {"y", "c"};
       },
       "Source joint x not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NamedCase c;
    k.change(c);
    const auto adaptor = MimicJointKinematicAdaptor::from_names(c.mimic, c.dof, c.targets);
    if (!k.error.empty()) {
      ASSERT_FALSE(adaptor.has_value());
      EXPECT_EQ(adaptor.error(), k.error);
      // An error leaves no adaptor to inspect, so the checks below apply to the base case only.
      continue;
    }
    ASSERT_TRUE(adaptor.has_value()) << adaptor.error();
    // Follows the order of the targets: b is joint 1 and a is joint 0.
    EXPECT_EQ(adaptor->target_indices(), (Indices{1, 0}));
    EXPECT_EQ(adaptor->source_indices(), (Indices{0}));
    EXPECT_EQ(adaptor->mimic_indices(), (Indices{2}));
    EXPECT_EQ(adaptor->source_positions(), (Indices{1}));
    EXPECT_EQ(adaptor->multipliers(), (Doubles{0.5}));
    EXPECT_EQ(adaptor->offsets(), (Doubles{0.1}));
  }
}

// Unlike a missing mimic name, an unknown variable aborts. The source a stays among the targets,
// so z is the only name that can't be found.
TEST(MimicAdaptorFromNames, AVariableThatIsNoMovableJointAborts) {
  NamedCase c;
  c.targets = {"a", "z"};
  EXPECT_EQ(
      abort_text([&] { (void)MimicJointKinematicAdaptor::from_names(c.mimic, c.dof, c.targets); }),
      "Joint z not found in robot");
}

}  // namespace
}  // namespace orvel
