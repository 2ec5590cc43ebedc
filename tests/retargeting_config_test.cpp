/*
 * Checks how a retargeting configuration is validated, loaded from YAML, and used to find its URDF
 * file. The validation table alters small valid configurations in memory. The load table writes
 * generated documents to a temporary directory and reads them back, comparing either the resulting
 * fields or the exact message. The URDF search tests build a temporary tree and make it the
 * working directory, because relative candidates depend on it. Tests that change the working
 * directory hold a guard that puts it back, and that guard must be created before the change.
 */
#include "retargeting_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using Names = std::vector<std::string>;
using Indices = std::vector<std::uint64_t>;

// The largest index value. It appears both as an arbitrary index that validation must accept and
// as the result of reading -1 from YAML.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Restores the working directory when a test changes it.
class CwdGuard {
 public:
  // Takes the directory in force at construction, so a guard created after the change would
  // restore the wrong place.
  CwdGuard() : saved_(fs::current_path()) {}
  // In the tests the guard is declared after the TempDir, so it is destroyed first and the process
  // has left the temporary directory before the TempDir's own destructor runs.
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// The counts agree with each other: two origins, two tasks and 2 x 2 = 4 flattened indices. A row
// that changes one list therefore breaks one known relation. The URDF file need not exist, since
// validation accepts this configuration without it.
RetargetingConfig vector_config() {
  RetargetingConfig c;
  c.type = RetargetingType::Vector;
  c.urdf_path = "hand.urdf";
  c.target_origin_link_names = Names{"base", "base"};
  c.target_task_link_names = Names{"tip1", "tip2"};
  c.target_link_human_indices = Indices{0, 0, 4, 8};
  return c;
}

// Needs one index per link name, here two of each. The URDF search fixture also starts from this
// configuration and replaces its paths.
RetargetingConfig position_config() {
  RetargetingConfig c;
  c.type = RetargetingType::Position;
  c.urdf_path = "hand.urdf";
  c.target_link_names = Names{"tip1", "tip2"};
  c.target_link_human_indices = Indices{4, 8};
  return c;
}

// Leaves the human indices unset, which is valid for this type, unlike the vector and position
// types.
RetargetingConfig dexpilot_config() {
  RetargetingConfig c;
  c.type = RetargetingType::DexPilot;
  c.urdf_path = "hand.urdf";
  c.finger_tip_link_names = Names{"tip1", "tip2"};
  c.wrist_link_name = "base";
  return c;
}

// Each row changes one valid base configuration; the first requirement the result
// breaks gives the message (empty: still valid).
TEST(RetargetingConfigValidate, FirstBrokenRequirementGivesItsMessage) {
  using Change = void (*)(RetargetingConfig&);
  // The base is a function rather than an object, so each row starts from a fresh configuration
  // and no change leaks into the next row. Both pointers are plain function pointers, so the
  // lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    RetargetingConfig (*base)();
    Change change;
    std::string message;
  };
  // For rows that test a base configuration unchanged.
  const Change keep = [](RetargetingConfig&) {};
  const Case cases[] = {
      {"vector ok", vector_config, keep, ""},
      {"position ok", position_config, keep, ""},
      {"dexpilot ok", dexpilot_config, keep, ""},
      {"dexpilot without indices", dexpilot_config,
       [](RetargetingConfig& c) { c.target_link_human_indices.reset(); }, ""},
      {"dexpilot with odd indices", dexpilot_config,
       [](RetargetingConfig& c) {
         // Three entries match neither the two finger tips nor any pairing, and still pass: the
         // index count is not checked for this type.
         c.target_link_human_indices = Indices{1, 2, 3};
       },
       ""},
      {"blank urdf path passes", position_config,
       [](RetargetingConfig& c) { c.urdf_path.assign(1, ' '); }, ""},
      {"empty urdf path wins over everything", vector_config,
       [](RetargetingConfig& c) { c.urdf_path.clear(), c.target_origin_link_names.reset(); },
       "retargeting config: urdf_path must not be empty"},
      {"vector lacks both lists", vector_config,
       [](RetargetingConfig& c) {
         // Both lists are missing, yet the message names the origin list, which fixes the order of
         // the two checks.
         c.target_origin_link_names.reset(), c.target_task_link_names.reset();
       },
       "vector retargeting requires non-empty target_origin_link_names"},
      {"vector empty origin", vector_config,
       [](RetargetingConfig& c) { c.target_origin_link_names = Names{}; },
       "vector retargeting requires non-empty target_origin_link_names"},
      {"vector empty task", vector_config,
       [](RetargetingConfig& c) { c.target_task_link_names = Names{}; },
       "vector retargeting requires non-empty target_task_link_names"},
      {"vector length mismatch", vector_config,
       [](RetargetingConfig& c) {
         // The origin list keeps its two entries, so the message must report 2 against 3.
         c.target_task_link_names = Names{"tip1", "tip2", "tip3"};
       },
       "vector retargeting: target_origin_link_names has 2 entries but target_task_link_names has "
       "3"},
      {"vector no indices", vector_config,
       [](RetargetingConfig& c) { c.target_link_human_indices.reset(); },
       "vector retargeting requires non-empty target_link_human_indices"},
      {"vector empty indices", vector_config,
       [](RetargetingConfig& c) { c.target_link_human_indices = Indices{}; },
       "vector retargeting requires non-empty target_link_human_indices"},
      {"vector three indices", vector_config,
       [](RetargetingConfig& c) {
         // The expected count follows from the two link pairs: 2 x 2 = 4, against the 3 given
         // here.
         c.target_link_human_indices = Indices{0, 4, 8};
       },
       "vector retargeting: target_link_human_indices must flatten to 2 x 2 entries, got 3"},
      {"vector any index values", vector_config,
       [](RetargetingConfig& c) {
         // The count of four is right, so the row passes whatever the values are. Validation does
         // not range-check indices, not even the largest 64-bit value.
         c.target_link_human_indices = Indices{kU64Max, 0, 7, kU64Max};
       },
       ""},
      {"position no names", position_config,
       [](RetargetingConfig& c) { c.target_link_names.reset(); },
       "position retargeting requires non-empty target_link_names"},
      {"position no indices", position_config,
       [](RetargetingConfig& c) { c.target_link_human_indices = Indices{}; },
       "position retargeting requires non-empty target_link_human_indices"},
      {"position three names two indices", position_config,
       [](RetargetingConfig& c) {
         // The indices stay at two while the names grow to three, so the message gives 2 and 3 in
         // that order.
         c.target_link_names = Names{"a", "b", "c"};
       },
       "position retargeting: target_link_human_indices has 2 entries but target_link_names has 3"},
      {"position ignores other types' fields", position_config,
       [](RetargetingConfig& c) {
         // An empty wrist name and an empty finger tip list are errors for the DexPilot type, as
         // rows below show. Here they must be ignored, because only the fields of the chosen type
         // count.
         c.wrist_link_name = "", c.finger_tip_link_names = Names{},
         c.target_origin_link_names = Names{"x"};
       },
       ""},
      {"dexpilot no tips", dexpilot_config,
       [](RetargetingConfig& c) { c.finger_tip_link_names = Names{}; },
       "dexpilot retargeting requires non-empty finger_tip_link_names"},
      {"dexpilot no wrist", dexpilot_config,
       [](RetargetingConfig& c) { c.wrist_link_name.reset(); },
       "dexpilot retargeting requires wrist_link_name"},
      {"dexpilot empty wrist", dexpilot_config,
       [](RetargetingConfig& c) { c.wrist_link_name = ""; },
       "dexpilot retargeting requires wrist_link_name"},
      {"numbers are not checked", dexpilot_config,
       [](RetargetingConfig& c) {
         // NaN and negative infinity both get through. Code that uses these numbers cannot rely on
         // validate() to have rejected them.
         c.scaling_factor = std::nan(""),
         c.low_pass_alpha = -std::numeric_limits<double>::infinity();
       },
       ""},
      {"one finger tip passes", dexpilot_config,
       [](RetargetingConfig& c) { c.finger_tip_link_names = Names{"only"}; }, ""},
  };
  for (const Case& c : cases) {
    // Adds the row name to any failure inside the loop body, since the assertions themselves are
    // shared by the whole table.
    SCOPED_TRACE(c.name);
    RetargetingConfig config = c.base();
    c.change(config);
    const auto result = config.validate();
    // An empty message marks a row that must stay valid. The streamed error() is evaluated only
    // when the expectation fails, which is when the result really holds an error.
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Must be an ASSERT: calling error() on a result that holds a value is undefined behaviour.
      // It also leaves the test function, so later rows do not run after such a failure.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// One configuration document: a valid DexPilot base whose keys a case replaces
// (a value) or drops (nullopt); extra lines go after the base.
struct Key {
  // Both parts are pasted into the YAML text as they are. Quotes, tags and line breaks therefore
  // belong in the value itself: 5 is written as a number, '5' with its quotes as a text.
  std::string name;
  std::optional<std::string> value;
};

// Builds the text by replacing or dropping lines of the base. For example, overriding type with
// nullopt leaves the urdf_path, finger_tip_link_names and wrist_link_name lines under retargeting.
// A name not in the base is appended, so the base order is kept.
std::string document(const std::vector<Key>& overrides, const std::string& extra = "") {
  std::vector<Key> keys = {{"type", "dexpilot"},
                           {"urdf_path", "hand.urdf"},
                           {"finger_tip_link_names", "[tip1, tip2]"},
                           {"wrist_link_name", "base"}};
  for (const Key& o : overrides) {
    bool replaced = false;
    // Also looks through keys added by earlier overrides, so giving the same name twice replaces
    // the value instead of writing the key twice. Cases that want a repeated key have to use the
    // extra text.
    for (Key& k : keys)
      if (k.name == o.name) {
        k.value = o.value;
        replaced = true;
      }
    if (!replaced) keys.push_back(o);
  }
  std::string text = "retargeting:\n";
  // A key without a value is left out entirely. That differs from an empty string, which writes
  // the key with nothing after the colon, and YAML reads that as null.
  for (const Key& k : keys)
    if (k.value) text += "  " + k.name + ": " + *k.value + "\n";
  // The extra text needs its own indentation and line end. With two leading blanks it continues
  // the retargeting mapping; without them it starts a new top-level key.
  return text + extra;
}

using Check = std::function<void(const RetargetingConfig&)>;

// One row of the load table. The form of the message selects the comparison: empty means success,
// a trailing blank means only the prefix is fixed, and anything else must match exactly.
struct LoadCase {
  std::string name;
  std::string text;
  std::string message;  // empty: the load succeeds and check runs
  // Accepts any configuration, so a row that expects a message, or just a successful load, can
  // leave the check out.
  Check check = [](const RetargetingConfig&) {};
};

// Collects the rows in three parts: the main table, one generated row per unsuitable index list,
// and the rows for foreign keys and YAML failures. Most rows start from the DexPilot base, which
// does not require the index, origin, task or target name lists, so a badly typed value there
// shows up as an absent field instead of a validation message.
std::vector<LoadCase> load_cases() {
  // The checks capture this by value. They are stored in the returned table and run after this
  // function has ended, so a reference would dangle.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<LoadCase> cases = {
      {"defaults", document({}), "",
       [](const RetargetingConfig& c) {
         // The document sets just the four base keys, so the remaining values seen here are the
         // defaults.
         EXPECT_EQ(c.type, RetargetingType::DexPilot);
         EXPECT_EQ(c.urdf_path, "hand.urdf");
         EXPECT_FALSE(c.add_dummy_free_joint);
         EXPECT_FALSE(c.target_link_human_indices);
         EXPECT_EQ(c.wrist_link_name, "base");
         EXPECT_FALSE(c.target_link_names);
         EXPECT_FALSE(c.target_joint_names);
         EXPECT_FALSE(c.target_origin_link_names);
         EXPECT_FALSE(c.target_task_link_names);
         EXPECT_EQ(c.finger_tip_link_names, (Names{"tip1", "tip2"}));
         // Later rows depend on these numbers: a value of the wrong kind is ignored, which is
         // visible only because the field still holds its default. A changed default has to be
         // updated in those rows too.
         EXPECT_EQ(c.scaling_factor, 1.0);
         EXPECT_EQ(c.normal_delta, 0.004);
         EXPECT_EQ(c.huber_delta, 0.02);
         EXPECT_EQ(c.project_dist, 0.03);
         EXPECT_EQ(c.escape_dist, 0.05);
         EXPECT_TRUE(c.has_joint_limits);
         EXPECT_FALSE(c.ignore_mimic_joint);
         EXPECT_EQ(c.low_pass_alpha, 0.1);
       }},
      // The retargeting mapping itself.
      {"no retargeting key", "other: 1\n", "Missing 'retargeting' key in config"},
      {"document is a sequence", "- retargeting\n", "Missing 'retargeting' key in config"},
      {"document is a text", "retargeting\n", "Missing 'retargeting' key in config"},
      {"document is null", "---\n", "Missing 'retargeting' key in config"},
      {"key case matters", "Retargeting: {type: vector}\n", "Missing 'retargeting' key in config"},
      {"retargeting null", "retargeting:\n", "Missing 'type' in retargeting config"},
      {"retargeting number", "retargeting: 5\n", "Missing 'type' in retargeting config"},
      {"retargeting sequence", "retargeting: [type, vector]\n",
       "Missing 'type' in retargeting config"},
      {"tagged retargeting",
       "retargeting: !cfg {type: dexpilot, urdf_path: h, finger_tip_link_names: [a], "
       "wrist_link_name: w}\n",
       ""},
      // type
      {"type missing", document({{"type", std::nullopt}}), "Missing 'type' in retargeting config"},
      {"type number", document({{"type", "5"}}), "Missing 'type' in retargeting config"},
      {"type null", document({{"type", "~"}}), "Missing 'type' in retargeting config"},
      {"type boolean", document({{"type", "true"}}), "Missing 'type' in retargeting config"},
      {"type sequence", document({{"type", "[dexpilot]"}}), "Missing 'type' in retargeting config"},
      {"type upper case", document({{"type", "DEXPILOT"}}), ""},
      {"type tagged", document({{"type", "!t DexPilot"}}), ""},
      {"type quoted", document({{"type", "\"dexpilot\""}}), ""},
      {"type unknown shown lowered", document({{"type", "VECT\xC3\x96R"}}),
       "Unknown retargeting type: vect\xC3\xB6r"},
      {"type leading blank", document({{"type", "\" dexpilot\""}}),
       "Unknown retargeting type:  dexpilot"},
      {"unknown type wins over other faults",
       document({{"type", "Pos"}, {"urdf_path", std::nullopt}}), "Unknown retargeting type: pos"},
      // urdf_path
      {"urdf_path missing", document({{"urdf_path", std::nullopt}}),
       "retargeting config: urdf_path must not be empty"},
      {"urdf_path number", document({{"urdf_path", "5"}}),
       "retargeting config: urdf_path must not be empty"},
      {"urdf_path null", document({{"urdf_path", "null"}}),
       "retargeting config: urdf_path must not be empty"},
      {"urdf_path empty text", document({{"urdf_path", "''"}}),
       "retargeting config: urdf_path must not be empty"},
      {"urdf_path quoted number", document({{"urdf_path", "'5'"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.urdf_path, "5"); }},
      {"urdf_path blank", document({{"urdf_path", "' '"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.urdf_path, " "); }},
      // wrist_link_name
      {"wrist number", document({{"wrist_link_name", "5"}}),
       "dexpilot retargeting requires wrist_link_name"},
      {"wrist empty", document({{"wrist_link_name", "\"\""}}),
       "dexpilot retargeting requires wrist_link_name"},
      {"wrist null", document({{"wrist_link_name", "null"}}),
       "dexpilot retargeting requires wrist_link_name"},
      {"wrist sequence", document({{"wrist_link_name", "[base]"}}),
       "dexpilot retargeting requires wrist_link_name"},
      // Name lists.
      {"finger tips numbers only", document({{"finger_tip_link_names", "[1, 2]"}}),
       "dexpilot retargeting requires non-empty finger_tip_link_names"},
      {"finger tips a text", document({{"finger_tip_link_names", "tip1"}}),
       "dexpilot retargeting requires non-empty finger_tip_link_names"},
      {"finger tips mixed",
       document({{"finger_tip_link_names", "[a, 1, b, null, [c], {d: e}, true, !t f, '2']"}}), "",
       [](const RetargetingConfig& c) {
         // Keeps the texts in order and drops the rest: the number 1, null, the nested sequence,
         // the mapping and the boolean. A tagged f is still a text, and the quoted '2' counts as
         // one although it looks like a number.
         EXPECT_EQ(c.finger_tip_link_names, (Names{"a", "b", "f", "2"}));
       }},
      {"target_link_names", document({{"target_link_names", "[l1, 3, l2]"}}), "",
       [](const RetargetingConfig& c) {
         // The number in the middle is skipped without leaving a gap or an empty name.
         EXPECT_EQ(c.target_link_names, (Names{"l1", "l2"}));
       }},
      {"target_link_names numbers only", document({{"target_link_names", "[1, 2.5]"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.target_link_names, Names{}); }},
      {"target_link_names mapping", document({{"target_link_names", "{a: b}"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.target_link_names); }},
      {"name lists null",
       document({{"target_link_names", "null"},
                 {"target_origin_link_names", "~"},
                 {"target_task_link_names", ""}}),
       "",
       [](const RetargetingConfig& c) {
         // Null leaves a list unset, whether written as null, as ~ or as nothing after the colon.
         // A sequence with no usable names, such as [1, 2.5], instead gives a list that is present
         // but empty.
         EXPECT_FALSE(c.target_link_names);
         EXPECT_FALSE(c.target_origin_link_names);
         EXPECT_FALSE(c.target_task_link_names);
       }},
      {"scaling null",
       document({{"scaling_factor", "null"}, {"low_pass_alpha", "~"}, {"escape_dist", ""}}), "",
       [](const RetargetingConfig& c) {
         // The three spellings of null behave like a missing key: the defaults stay, and no zero
         // is stored.
         EXPECT_EQ(c.scaling_factor, 1.0);
         EXPECT_EQ(c.low_pass_alpha, 0.1);
         EXPECT_EQ(c.escape_dist, 0.05);
       }},
      {"indices null", document({{"target_link_human_indices", "null"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.target_link_human_indices); }},
      {"target_joint_names", document({{"target_joint_names", "\n    - j1\n    - j2\n"}}), "",
       [](const RetargetingConfig& c) {
         // The value begins with a line break, so the names are read from an indented block
         // sequence rather than a bracketed one.
         EXPECT_EQ(c.target_joint_names, (Names{"j1", "j2"}));
       }},
      {"target_joint_names empty", document({{"target_joint_names", "[]"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.target_joint_names, Names{}); }},
      {"target_joint_names null", document({{"target_joint_names", "null"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.target_joint_names); }},
      {"origin and task names",
       document({{"target_origin_link_names", "[o1, o2]"}, {"target_task_link_names", "[t1]"}}), "",
       [](const RetargetingConfig& c) {
         // Two origins against one task would be an error for the vector type. This document has
         // the DexPilot type, so the lists are read but their lengths are not compared.
         EXPECT_EQ(c.target_origin_link_names, (Names{"o1", "o2"}));
         EXPECT_EQ(c.target_task_link_names, (Names{"t1"}));
       }},
      {"origin names a text",
       document({{"target_origin_link_names", "o1"}, {"target_task_link_names", "5"}}), "",
       [](const RetargetingConfig& c) {
         // A single text is not turned into a list of one name. Like the number beside it, it
         // leaves the field unset.
         EXPECT_FALSE(c.target_origin_link_names);
         EXPECT_FALSE(c.target_task_link_names);
       }},
      {"position with numbers for names",
       "retargeting:\n  type: position\n  urdf_path: h.urdf\n  target_link_names: [1, 2]\n"
       "  target_link_human_indices: [0, 1]\n",
       "position retargeting requires non-empty target_link_names"},
      {"vector from file",
       "retargeting:\n  type: Vector\n  urdf_path: h.urdf\n  target_origin_link_names: [base, "
       "base]\n"
       "  target_task_link_names: [t1, t2]\n  target_link_human_indices:\n    - [0, 0]\n    - [4, "
       "8]\n",
       "",
       [](const RetargetingConfig& c) {
         // The document spells the type with a capital letter; type names are matched without
         // regard to case.
         EXPECT_EQ(c.type, RetargetingType::Vector);
         // Rows are joined one after the other: [0, 0] and [4, 8] give 0, 0, 4, 8. These four
         // entries satisfy the 2 x 2 count for the two link pairs.
         EXPECT_EQ(c.target_link_human_indices, (Indices{0, 0, 4, 8}));
       }},
      {"vector with flat indices of wrong count",
       "retargeting:\n  type: vector\n  urdf_path: h.urdf\n  target_origin_link_names: [base, "
       "base]\n"
       "  target_task_link_names: [t1, t2]\n  target_link_human_indices: [0, 4, 8]\n",
       "vector retargeting: target_link_human_indices must flatten to 2 x 2 entries, got 3"},
      // Booleans.
      {"dummy true", document({{"add_dummy_free_joint", "true"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.add_dummy_free_joint); }},
      {"dummy TRUE", document({{"add_dummy_free_joint", "TRUE"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.add_dummy_free_joint); }},
      {"dummy yes is a text", document({{"add_dummy_free_joint", "yes"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.add_dummy_free_joint); }},
      {"dummy quoted", document({{"add_dummy_free_joint", "'true'"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.add_dummy_free_joint); }},
      {"dummy one", document({{"add_dummy_free_joint", "1"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.add_dummy_free_joint); }},
      {"dummy null", document({{"add_dummy_free_joint", "null"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.add_dummy_free_joint); }},
      {"limits false", document({{"has_joint_limits", "false"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.has_joint_limits); }},
      {"limits False", document({{"has_joint_limits", "False"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.has_joint_limits); }},
      {"limits no is a text", document({{"has_joint_limits", "no"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.has_joint_limits); }},
      {"limits off is a text", document({{"has_joint_limits", "off"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.has_joint_limits); }},
      {"limits null", document({{"has_joint_limits", "~"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.has_joint_limits); }},
      {"limits zero", document({{"has_joint_limits", "0"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.has_joint_limits); }},
      {"limits tagged", document({{"has_joint_limits", "!!bool false"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.has_joint_limits); }},
      {"mimic true", document({{"ignore_mimic_joint", "True"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(c.ignore_mimic_joint); }},
      {"mimic on is a text", document({{"ignore_mimic_joint", "on"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.ignore_mimic_joint); }},
      {"mimic null", document({{"ignore_mimic_joint", "~"}}), "",
       [](const RetargetingConfig& c) { EXPECT_FALSE(c.ignore_mimic_joint); }},
      // Numbers.
      {"scaling integer", document({{"scaling_factor", "2"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 2.0); }},
      {"scaling quoted", document({{"scaling_factor", "'2'"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 1.0); }},
      {"scaling negative", document({{"scaling_factor", "-3"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, -3.0); }},
      {"scaling hex", document({{"scaling_factor", "0x10"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 16.0); }},
      {"scaling largest unsigned", document({{"scaling_factor", "18446744073709551615"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 18446744073709551616.0); }},
      {"scaling negative rounds to nearest", document({{"scaling_factor", "-9007199254740993"}}),
       "", [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, -9007199254740992.0); }},
      {"scaling boolean", document({{"scaling_factor", "true"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 1.0); }},
      {"scaling sequence", document({{"scaling_factor", "[2]"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.scaling_factor, 1.0); }},
      {"normal_delta float", document({{"normal_delta", "1.5e-2"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.normal_delta, 0.015); }},
      {"normal_delta text", document({{"normal_delta", "small"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.normal_delta, 0.004); }},
      {"huber_delta", document({{"huber_delta", "0.5"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.huber_delta, 0.5); }},
      {"huber_delta null", document({{"huber_delta", "null"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.huber_delta, 0.02); }},
      {"project_dist", document({{"project_dist", ".inf"}}), "",
       [inf](const RetargetingConfig& c) { EXPECT_EQ(c.project_dist, inf); }},
      {"project_dist text", document({{"project_dist", "'0.1'"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.project_dist, 0.03); }},
      {"escape_dist", document({{"escape_dist", "-.INF"}}), "",
       [inf](const RetargetingConfig& c) { EXPECT_EQ(c.escape_dist, -inf); }},
      {"escape_dist mapping", document({{"escape_dist", "{a: 1}"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.escape_dist, 0.05); }},
      {"alpha nan", document({{"low_pass_alpha", ".nan"}}), "",
       [](const RetargetingConfig& c) { EXPECT_TRUE(std::isnan(c.low_pass_alpha)); }},
      {"alpha integer", document({{"low_pass_alpha", "1"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.low_pass_alpha, 1.0); }},
      {"alpha text", document({{"low_pass_alpha", "nan"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.low_pass_alpha, 0.1); }},
      // Index lists.
      {"indices flat", document({{"target_link_human_indices", "[0, 1, 0x10, 0o7]"}}), "",
       [](const RetargetingConfig& c) {
         // Hexadecimal and octal notation are understood: 0x10 is 16 and 0o7 is 7.
         EXPECT_EQ(c.target_link_human_indices, (Indices{0, 1, 16, 7}));
       }},
      {"indices rows", document({{"target_link_human_indices", "[[0, 1], [], [2, 3]]"}}), "",
       [](const RetargetingConfig& c) {
         // The empty row adds nothing and does not make the list unsuitable.
         EXPECT_EQ(c.target_link_human_indices, (Indices{0, 1, 2, 3}));
       }},
      {"indices block rows",
       document({{"target_link_human_indices", "\n    - [4, 8]\n    -\n      - 12\n"}}), "",
       [](const RetargetingConfig& c) {
         // Rows may be written in either YAML style and may differ in length, here two entries and
         // one.
         EXPECT_EQ(c.target_link_human_indices, (Indices{4, 8, 12}));
       }},
      {"indices empty", document({{"target_link_human_indices", "[]"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.target_link_human_indices, Indices{}); }},
      {"indices empty rows", document({{"target_link_human_indices", "[[], []]"}}), "",
       [](const RetargetingConfig& c) { EXPECT_EQ(c.target_link_human_indices, Indices{}); }},
      {"indices minus one", document({{"target_link_human_indices", "[-1, 2]"}}), "",
       [](const RetargetingConfig& c) {
         // A negative index is accepted and wraps modulo 2^64, so -1 becomes 2^64 - 1. It is
         // neither rejected nor clamped to zero.
         EXPECT_EQ(c.target_link_human_indices, (Indices{kU64Max, 2}));
       }},
      {"indices extremes",
       document({{"target_link_human_indices", "[9223372036854775807, -9223372036854775808]"}}), "",
       [](const RetargetingConfig& c) {
         // The two ends of the signed 64-bit range are accepted. The lower end, -2^63, wraps to
         // 2^63, which is why the second expected value is one more than the first.
         EXPECT_EQ(c.target_link_human_indices,
                   (Indices{9223372036854775807ULL, 9223372036854775808ULL}));
       }},
      {"indices tagged", document({{"target_link_human_indices", "!rows [[!i 1], !r [2]]"}}), "",
       [](const RetargetingConfig& c) {
         // Tags on the list, on a row or on an entry do not affect how the values are read.
         EXPECT_EQ(c.target_link_human_indices, (Indices{1, 2}));
       }},
  };
  // One bad entry discards the whole index list, whereas a name list only loses that entry. The
  // values include numbers outside the signed 64-bit range (2^63 is refused although it would fit
  // the unsigned field), floats, quoted numbers, rows mixed with plain entries, and a third level
  // of nesting.
  const std::string unsuitable[] = {"[9223372036854775808]",
                                    "[1.0]",
                                    "['1']",
                                    "[true]",
                                    "[null]",
                                    "[{a: 1}]",
                                    "[[0, 1], 2]",
                                    "[0, [1]]",
                                    "[[0, 1.0]]",
                                    "[[0], [[1]]]",
                                    "5",
                                    "'0, 1'",
                                    "{0: 1}",
                                    "[18446744073709551615]",
                                    "[.inf]",
                                    "[[0], null]",
                                    "[1, -]",
                                    "[-9223372036854775809]"};
  // The value is part of the row name, so a failure tells which list was accepted. The load itself
  // must succeed, since the DexPilot base is valid without indices.
  for (const std::string& v : unsuitable)
    cases.push_back(
        {"indices absent for " + v, document({{"target_link_human_indices", v}}), "",
         [](const RetargetingConfig& c) { EXPECT_FALSE(c.target_link_human_indices); }});
  // In the YAML failure rows the message ends with a blank, so just the prefix is compared and the
  // wording of the parser may vary. The repeated-key rows pass their second key as extra text,
  // because overrides would merge it with the first.
  const std::vector<LoadCase> more = {
      // Keys outside the table.
      {"urdf_dir key ignored",
       document({{"urdf_dir", "/elsewhere"}}, "urdf_dir: /top\nother: [1, 2]\n"), "",
       [](const RetargetingConfig& c) { EXPECT_NE(c.urdf_dir.native(), "/elsewhere"); }},
      {"aliases resolved",
       "names: &n [tip1, tip2]\nretargeting:\n  type: dexpilot\n  urdf_path: h\n"
       "  finger_tip_link_names: *n\n  wrist_link_name: base\n",
       "",
       [](const RetargetingConfig& c) {
         // The anchor sits outside the retargeting mapping, so aliases are resolved across the
         // whole document before the fields are read.
         EXPECT_EQ(c.finger_tip_link_names, (Names{"tip1", "tip2"}));
       }},
      // YAML failures.
      {"empty file", "", "YAML parse error: "},
      {"only comments", "# nothing\n# here\n", "YAML parse error: "},
      {"two documents", document({}) + "---\n" + document({}), "YAML parse error: "},
      {"repeated key", document({}, "retargeting: {}\n"), "YAML parse error: "},
      {"repeated inner key", document({{"scaling_factor", "1"}}, "  scaling_factor: 2\n"),
       "YAML parse error: "},
      {"syntax error", "retargeting: [\n", "YAML parse error: "},
      // The whole text is parsed: a NUL byte does not end the document early.
      {"NUL byte after a valid document", document({}) + std::string(1, '\0'),
       "YAML parse error: "},
      {"deep nesting", "retargeting: " + std::string(200, '[') + std::string(200, ']') + "\n",
       "YAML parse error: "},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

TEST(RetargetingConfigLoad, TableOfDocuments) {
  TempDir dir;
  // Gives each row its own file name, so a case never reads a file left by another one.
  int n = 0;
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("case" + std::to_string(n++) + ".yml", c.text);
    const auto result = RetargetingConfig::load_from_file(file);
    if (c.message.empty()) {
      // Prints the generated YAML as well, since the text comes from document() and cannot be read
      // off the table directly.
      ASSERT_TRUE(result.has_value()) << result.error() << "\n" << c.text;
      // Holds for each successful row, so it also shows that a urdf_dir key in the document does
      // not replace the directory of the file.
      EXPECT_EQ(result->urdf_dir, dir.path());
      // Taking the last character is valid because the empty message was handled by the branch
      // above.
      c.check(*result);
    } else if (c.message.back() == ' ') {
      // A lower layer's text follows the prefix.
      ASSERT_FALSE(result.has_value());
      // rfind with position 0 can match only at the start, so a result of 0 means the error begins
      // with the prefix.
      EXPECT_EQ(result.error().rfind(c.message, 0), 0u) << result.error();
      // The prefix alone is not enough; some detail about the failure has to follow it.
      EXPECT_GT(result.error().size(), c.message.size());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// The text is small, but each letter refers ten times to the one before it. Expanded, a holds 10
// strings, b holds 100, and k would hold 10^11. Loading must end with a message instead of
// building that.
TEST(RetargetingConfigLoad, AliasBombGetsMessage) {
  TempDir dir;
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // Writes ten aliases to the previous letter, with a comma before each but the first. For c =
    // 'b' the line becomes b: &b [*a, *a, ...].
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // A valid configuration follows and does not use the aliases, so the failure cannot come from a
  // missing or wrong key.
  bomb += document({});
  const auto result = RetargetingConfig::load_from_file(dir.write("bomb.yml", bomb));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("YAML parse error: ", 0), 0u) << result.error();
}

TEST(RetargetingConfigLoad, ReadFailuresNameTheFileAsWritten) {
  TempDir dir;
  // The byte FF never occurs in UTF-8, so this file exists and can be opened but its content is
  // refused.
  dir.write("cfg/bad.yml", document({{"urdf_path", "h\xFF.urdf"}}));
  // A directory with a configuration-like name, to tell "is a directory" apart from a missing
  // file.
  fs::create_directories(dir.path() / "cfg/folder.yml");
  // Has to come before the change on the next line, as it remembers the directory that is current
  // now.
  CwdGuard guard;
  fs::current_path(dir.path());
  struct Case {
    fs::path path;
    std::string message;
  };
  // The explicit length of 13 covers the 11 characters of cfg/bad.yml, the NUL and the x; without
  // it the string would end at the NUL. The part before the NUL names an existing file, so a path
  // cut short there would give the UTF-8 message instead.
  const std::string nul_path("cfg/bad.yml\0x", 13);
  // The messages repeat the paths unnormalised, with their ./, .. and double slashes. The
  // exception is a byte that is not UTF-8: FE in a path appears as the replacement character,
  // whose three bytes are EF BF BD.
  const Case cases[] = {
      {"cfg/missing.yml", "Failed to read config: cfg/missing.yml: No such file or directory"},
      {"./cfg/../cfg/folder.yml", "Failed to read config: ./cfg/../cfg/folder.yml: Is a directory"},
      {"cfg//bad.yml", "Failed to read config: cfg//bad.yml: stream did not contain valid UTF-8"},
      {nul_path, "Failed to read config: " + nul_path + ": path contains a NUL byte"},
      {"cfg/\xFE.yml", "Failed to read config: cfg/\xEF\xBF\xBD.yml: No such file or directory"},
      {dir.path() / "missing.yml",
       "Failed to read config: " + dir.path().native() + "/missing.yml: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto result = RetargetingConfig::load_from_file(c.path);
    ASSERT_FALSE(result.has_value());
    // Compared in full, including the system's own wording for a missing file and for a directory.
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(RetargetingConfigLoad, UrdfDirIsTheParentAsWritten) {
  TempDir dir;
  dir.write("top.yml", document({}));
  dir.write("sub/inner.yml", document({}));
  CwdGuard guard;
  // Lets the cases use relative paths. The parent is expected in the form the caller wrote, not as
  // an absolute path.
  fs::current_path(dir.path());
  struct Case {
    fs::path path;
    std::string dir;
  };
  // A bare file name has an empty parent, not a dot. Repeated slashes before the file name
  // disappear with it, while ./ and .. stay because nothing is normalised.
  const Case cases[] = {
      {"top.yml", ""},
      {"sub/inner.yml", "sub"},
      {"./sub/inner.yml", "./sub"},
      {"sub//inner.yml", "sub"},
      {"sub/../top.yml", "sub/.."},
      {dir.path() / "sub/inner.yml", (dir.path() / "sub").native()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto result = RetargetingConfig::load_from_file(c.path);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Compares the stored text. Comparing two paths goes element by element, which would hide a
    // difference such as a doubled slash.
    EXPECT_EQ(result->urdf_dir.native(), c.dir);
  }
}

TEST(RetargetingConfigLoad, EveryLoadReadsTheFileAfresh) {
  TempDir dir;
  const fs::path file = dir.write("c.yml", document({{"target_joint_names", "[a, b]"}}));
  const auto first = RetargetingConfig::load_from_file(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Overwrites the same path, so a result cached by file name would still show the old joint names
  // and scaling.
  dir.write("c.yml", document({{"target_joint_names", "[c]"}, {"scaling_factor", "2"}}));
  const auto second = RetargetingConfig::load_from_file(file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->target_joint_names, (Names{"c"}));
  EXPECT_EQ(second->scaling_factor, 2.0);
  // The first result holds what the file said then.
  EXPECT_EQ(first->target_joint_names, (Names{"a", "b"}));
  // The second document sets the scaling to 2, and the first result must keep the default it was
  // loaded with.
  EXPECT_EQ(first->scaling_factor, 1.0);
  // A file that turns bad fails the next load without a trace of the earlier one.
  dir.write("c.yml", "retargeting: {type: vector}\n");
  // The new text has no urdf_path. A value kept from the earlier loads would satisfy that check
  // and lead to a different message, so this exact one shows a clean start.
  const auto third = RetargetingConfig::load_from_file(file);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "retargeting config: urdf_path must not be empty");
}

// URDF search on a temporary tree.
class ResolveUrdf : public ::testing::Test {
 protected:
  // Relative urdf_dir values and the working-directory candidate are both resolved from here, so
  // the tests control what the search can find. The members, and with them the guard, are
  // constructed before SetUp runs.
  void SetUp() override { fs::current_path(dir_.path()); }

  // Calls the search on a configuration built in memory, so no YAML file is needed and urdf_dir
  // can be any path, even one that does not exist. The position base only supplies the remaining
  // fields.
  [[nodiscard]] static std::expected<fs::path, std::string> resolve(const std::string& urdf_path,
                                                                    const fs::path& urdf_dir) {
    RetargetingConfig c = position_config();
    c.urdf_path = urdf_path;
    c.urdf_dir = urdf_dir;
    return c.resolve_urdf_path();
  }

  // The order of these two members matters. They are destroyed in reverse, so the guard restores
  // the working directory before the temporary directory object goes away.
  TempDir dir_;
  CwdGuard guard_;
};

TEST_F(ResolveUrdf, EachCandidateWinsInTurn) {
  const fs::path root = dir_.path();
  // Three levels below the root, so the upward walk has several parents whose assets folders can
  // be tested separately.
  const fs::path deep = root / "a/b/cfg";
  fs::create_directories(deep);
  // Files are added from the last candidate to the first, so each new one wins.
  struct Step {
    fs::path create;
    fs::path expected;
  };
  // Read from the bottom, this is the search order: beside the configuration, then the assets
  // folder of that directory, then those of its parents going up, and last the working directory.
  // Files from earlier steps stay in place, so each step shows the new candidate beating those
  // already present.
  const Step steps[] = {
      {root / "work/hand.urdf", root / "work/hand.urdf"},  // the working directory
      {root / "assets/robots/hands/hand.urdf", root / "assets/robots/hands/hand.urdf"},
      {root / "a/assets/robots/hands/hand.urdf", root / "a/assets/robots/hands/hand.urdf"},
      {root / "a/b/assets/robots/hands/hand.urdf", root / "a/b/assets/robots/hands/hand.urdf"},
      {deep / "assets/robots/hands/hand.urdf", deep / "assets/robots/hands/hand.urdf"},
      {deep / "hand.urdf", deep / "hand.urdf"},
  };
  fs::create_directories(root / "work");
  // Moves into a folder that is not on the path from cfg up to the root. Otherwise the
  // working-directory candidate could not be told apart from one found on the walk.
  fs::current_path(root / "work");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.create.native());
    // The helper writes below the temporary directory, so the root is stripped from the path
    // first.
    dir_.write(fs::relative(s.create, root), "<robot/>");
    const auto found = resolve("hand.urdf", deep);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->native(), s.expected.native());
  }
}

TEST_F(ResolveUrdf, RelativeDirectoryWalk) {
  // cfg/x.urdf under the working directory: the relative candidates are returned as built.
  dir_.write("assets/robots/hands/h.urdf", "");
  // The folder cfg has not been created yet. The search still reaches the assets folder, because
  // the parent of the relative path cfg is the empty path.
  auto found = resolve("h.urdf", "cfg");
  ASSERT_TRUE(found.has_value()) << found.error();
  // The result stays relative, so it is meaningful only while the working directory is unchanged.
  EXPECT_EQ(found->native(), "assets/robots/hands/h.urdf");

  dir_.write("cfg/assets/robots/hands/h.urdf", "");
  found = resolve("h.urdf", "cfg");
  ASSERT_TRUE(found.has_value());
  // The assets file in the upper folder still exists; the one nearer to the configuration wins.
  EXPECT_EQ(found->native(), "cfg/assets/robots/hands/h.urdf");

  dir_.write("h.urdf", "");
  // An empty directory adds no leading ./ or slash, and the file itself comes before the assets
  // copy written above.
  found = resolve("h.urdf", "");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->native(), "h.urdf");

  // With a dot as directory the same file is found, but the dot stays in the returned path.
  found = resolve("h.urdf", ".");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->native(), "./h.urdf");

  // ".." is joined unchanged.
  dir_.write("other/o.urdf", "");
  // Works because cfg exists by now, created along with the assets file above: the system has to
  // enter cfg before it can follow the .. after it.
  found = resolve("../other/o.urdf", "cfg");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->native(), "cfg/../other/o.urdf");

  // A directory counts as existing and is returned all the same.
  fs::create_directories(dir_.path() / "cfg/folder.urdf");
  // The search tests for existence, not for a regular file, so a caller may receive a directory.
  found = resolve("folder.urdf", "cfg");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->native(), "cfg/folder.urdf");
}

TEST_F(ResolveUrdf, TriedListInFailureMessage) {
  // The working-directory candidate is listed as an absolute path even when the others are
  // relative.
  const std::string cwd = dir_.path().native();
  struct Case {
    fs::path dir;
    std::string tried;
  };
  // Shows where the walk ends. An absolute directory goes up to / and a relative one to the empty
  // path, and each level is listed once: / does not repeat itself as its own parent, and cfg/
  // gives the same list as cfg. The plain file name is tried just in the directory itself and in
  // the working directory, not in the parents.
  const Case cases[] = {
      {"/data/cfg",
       "/data/cfg/hand.urdf, /data/cfg/assets/robots/hands/hand.urdf, "
       "/data/assets/robots/hands/hand.urdf, "
       "/assets/robots/hands/hand.urdf, " +
           cwd + "/hand.urdf"},
      {"data/cfg",
       "data/cfg/hand.urdf, data/cfg/assets/robots/hands/hand.urdf, "
       "data/assets/robots/hands/hand.urdf, "
       "assets/robots/hands/hand.urdf, " +
           cwd + "/hand.urdf"},
      {"cfg", "cfg/hand.urdf, cfg/assets/robots/hands/hand.urdf, assets/robots/hands/hand.urdf, " +
                  cwd + "/hand.urdf"},
      {"", "hand.urdf, assets/robots/hands/hand.urdf, " + cwd + "/hand.urdf"},
      {".", "./hand.urdf, ./assets/robots/hands/hand.urdf, assets/robots/hands/hand.urdf, " + cwd +
                "/hand.urdf"},
      {"/", "/hand.urdf, /assets/robots/hands/hand.urdf, " + cwd + "/hand.urdf"},
      {"cfg/", "cfg/hand.urdf, cfg/assets/robots/hands/hand.urdf, assets/robots/hands/hand.urdf, " +
                   cwd + "/hand.urdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.native());
    const auto found = resolve("hand.urdf", c.dir);
    ASSERT_FALSE(found.has_value());
    // The order of the tried list is part of the expected text, so reordering the candidates or
    // listing one twice fails here.
    EXPECT_EQ(found.error(), "URDF path hand.urdf does not exist (tried " + c.tried + ")");
  }
  // Bytes that are not UTF-8 are shown replaced.
  const auto shown = resolve("h\xFF.urdf", "d\xFE");
  ASSERT_FALSE(shown.has_value());
  // Each invalid byte, FF in the file name and FE in the directory, becomes EF BF BD wherever it
  // appears in the list. The message is therefore valid UTF-8 even when the paths are not.
  EXPECT_EQ(
      shown.error(),
      "URDF path h\xEF\xBF\xBD.urdf does not exist (tried d\xEF\xBF\xBD/h\xEF\xBF\xBD.urdf, "
      "d\xEF\xBF\xBD/assets/robots/hands/h\xEF\xBF\xBD.urdf, assets/robots/hands/h\xEF\xBF\xBD"
      ".urdf, " +
          cwd + "/h\xEF\xBF\xBD.urdf)");
}

TEST_F(ResolveUrdf, AbsolutePaths) {
  const fs::path file = dir_.write("abs/hand.urdf", "");
  // An empty directory, one that does not exist and a real one must give the same answer, since an
  // absolute path does not depend on urdf_dir.
  for (const fs::path& d : {fs::path(""), fs::path("/does/not/exist"), dir_.path()}) {
    const auto found = resolve(file.native(), d);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, file);
  }
  // Not normalised: the path comes back as written.
  const std::string written = dir_.path().native() + "/abs/../abs//hand.urdf";
  // The text is compared rather than the path, so a collapsed .. or double slash would be noticed.
  // value() throws if the file was not found, which fails the test.
  EXPECT_EQ(resolve(written, "").value().native(), written);

  // A missing absolute path is not searched for under urdf_dir.
  dir_.write("cfg/missing.urdf", "");
  // A file with the same name was just placed in urdf_dir, so falling back to a search by file
  // name would find it and succeed.
  const auto missing = resolve("/no/such/dir/missing.urdf", dir_.path() / "cfg");
  ASSERT_FALSE(missing.has_value());
  // No tried list follows, because nothing but the path itself was looked at.
  EXPECT_EQ(missing.error(), "URDF path /no/such/dir/missing.urdf does not exist");
}

TEST_F(ResolveUrdf, DanglingLinkDoesNotExist) {
  // The link is there but its target is not. Existence is judged by following the link, so this
  // candidate has to be passed over.
  fs::create_symlink(dir_.path() / "nowhere.urdf", dir_.path() / "link.urdf");
  EXPECT_FALSE(resolve("link.urdf", dir_.path()).has_value());
  dir_.write("target.urdf", "");
  fs::create_symlink(dir_.path() / "target.urdf", dir_.path() / "good.urdf");
  // With a valid target the path of the link is returned, not the file it points to.
  EXPECT_EQ(resolve("good.urdf", dir_.path()).value(), dir_.path() / "good.urdf");
}

TEST_F(ResolveUrdf, WorkingDirectoryGoneIsLeftOut) {
  const fs::path gone = dir_.path() / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // Removes the directory the process is standing in. Asking for the current directory fails from
  // then on, and the search has to cope with that instead of throwing.
  fs::remove(gone);
  // Uses an absolute urdf_dir, so the remaining candidates do not depend on the lost working
  // directory.
  const auto found = resolve("hand.urdf", "/x");
  ASSERT_FALSE(found.has_value());
  // The list ends with the assets folder under /. The working-directory entry that closes the
  // other lists is left out, with no empty entry or trailing comma in its place.
  EXPECT_EQ(
      found.error(),
      "URDF path hand.urdf does not exist (tried /x/hand.urdf, /x/assets/robots/hands/hand.urdf, "
      "/assets/robots/hands/hand.urdf)");
}

}  // namespace
}  // namespace orvel
