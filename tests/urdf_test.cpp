/*
 * Checks the URDF reader from its smallest step up to whole files: splitting number triples,
 * turning an origin into a 4x4 pose, parsing XML text into links and joints, and reading from
 * disk. Most reader tests pass text through a helper that calls from_str and hands back either the
 * robot or the error message, so that each test compares plain values. The graph queries are
 * tested partly on robots assembled by hand, which keeps the parser out of those results. Expected
 * messages are compared as exact text or by prefix, so rewording an error in the reader means
 * changing these tables too.
 */
#include "urdf.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "temp_dir.hpp"

namespace orvel {
namespace {

constexpr double kPi = std::numbers::pi;

// Returns an empty robot when parsing fails, because gtest's ASSERT macros need a void function
// and cannot be used here. The failure is recorded and the caller runs on, so callers that index
// into links or joints check the size first or depend on their text being valid.
UrdfRobot read_ok(const std::string& text) {
  auto robot = UrdfRobot::from_str(text);
  // The conditional keeps error() from being called on a result that holds a value.
  EXPECT_TRUE(robot.has_value()) << (robot ? "" : robot.error());
  return robot ? *robot : UrdfRobot{};
}

// Mirror of read_ok: text that parses unexpectedly records a failure and yields "<no error>",
// which matches none of the expected messages.
std::string read_error(const std::string& text) {
  auto robot = UrdfRobot::from_str(text);
  EXPECT_FALSE(robot.has_value());
  return robot ? std::string("<no error>") : robot.error();
}

// A robot with one joint whose inner XML is given.
JointSpec one_joint(const std::string& inner) {
  // The inner XML lands after parent and child, so the joint is already complete and a row only
  // has to supply the element under test.
  const UrdfRobot robot = read_ok(
      "<robot name='r'><link name='a'/><link name='b'/>"
      "<joint name='j' type='revolute'><parent link='a'/>"
      "<child link='b'/>" +
      inner + "</joint></robot>");
  EXPECT_EQ(robot.joints.size(), 1u);
  // The fallback avoids indexing an empty list after a failed parse, since the EXPECT above does
  // not stop the function.
  return robot.joints.empty() ? JointSpec{} : robot.joints[0];
}

// The text is a C string, so a row cannot contain a NUL byte: the input would end there.
struct TripleCase {
  const char* text;
  Eigen::Vector3d expected;
};

TEST(UrdfTriple, SplitsOnUnicodeWhiteSpace) {
  // The rule behind these rows: fewer than three pieces give all zeros, pieces past the third are
  // ignored, and an unparsable piece becomes 0 in its own place. So "1 2" is (0, 0, 0), while "1 x
  // 3" is (1, 0, 3). Commas do not separate, which makes "1,2,3" a single piece. Literals are
  // split after a hex escape because the escape would otherwise swallow the digit that follows it.
  const TripleCase cases[] = {
      {"1 2 3", {1, 2, 3}},
      {"1 2", {0, 0, 0}},
      {"1 2 3 4", {1, 2, 3}},
      {"1 x 3", {1, 0, 3}},
      {"1,2,3", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"   \t ", {0, 0, 0}},
      {"  1\t2\n3  ", {1, 2, 3}},
      {"1\r\n\v\f2   3", {1, 2, 3}},
      {"1\xc2\x85"
       "2\xc2\xa0"
       "3",
       {1, 2, 3}},  // U+0085, U+00A0
      {"1\xe1\x9a\x80"
       "2\xe2\x80\x80"
       "3",
       {1, 2, 3}},  // U+1680, U+2000
      {"1\xe2\x80\x8a"
       "2\xe2\x80\xa8"
       "3",
       {1, 2, 3}},  // U+200A, U+2028
      {"1\xe2\x80\xa9"
       "2\xe2\x80\xaf"
       "3",
       {1, 2, 3}},  // U+2029, U+202F
      {"1\xe2\x81\x9f"
       "2\xe3\x80\x80"
       "3",
       {1, 2, 3}},  // U+205F, U+3000
      {"1\xe2\x80\x8b"
       "2 3 4",
       {0, 3, 4}},  // U+200B is not white space
      {"1\xc0\xa0"
       "2 3 4",
       {0, 3, 4}},  // an overlong space is not one
      {"-inf 1e400 nan",
       {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0}},
  };
  for (const TripleCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Eigen::Vector3d value = parse_urdf_triple(c.text);
    // NaN compares unequal to itself, so the row holding one cannot use the whole-vector
    // comparison. Its 1e400 overflows to infinity rather than falling back to 0.
    if (std::string_view(c.text).starts_with("-inf")) {
      EXPECT_EQ(value.x(), c.expected.x());
      EXPECT_EQ(value.y(), c.expected.y());
      EXPECT_TRUE(std::isnan(value.z()));
    } else {
      EXPECT_EQ(value, c.expected);
    }
  }
}

// Encodes one code point as a string of its own, so that tests can name characters by number
// instead of spelling out bytes.
std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(cp, out);
  return out;
}

TEST(UrdfTriple, EveryWhiteSpaceCodePointAndNoOther) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Adds the run of eleven spaces U+2000 to U+200A to the fourteen listed above, 25 code points in
  // all.
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) white.push_back(cp);
  for (const char32_t cp : white) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    const std::string ws = utf8(cp);
    // The doubled separator before the 3 checks that neighbouring white space makes no empty
    // piece; if it did, the third value would be 0 instead of 3.
    EXPECT_EQ(parse_urdf_triple("1" + ws + "2" + ws + ws + "3"), Eigen::Vector3d(1, 2, 3));
  }
  // Look-alikes that are not White_Space join their neighbours into one unparsable piece.
  for (const char32_t cp : {char32_t{0x1C}, char32_t{0x1F}, char32_t{0x180E}, char32_t{0x200B},
                            char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0x1F600}}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    // The look-alike glues 1 and 2 into one bad piece, so the pieces are bad, 3, 4. Had it split,
    // the result would be (1, 2, 3), because the 4 would be dropped as a fourth piece.
    EXPECT_EQ(parse_urdf_triple("1" + utf8(cp) + "2 3 4"), Eigen::Vector3d(0, 3, 4));
  }
  // Ill-formed bytes are never white space, wherever a sequence is cut.
  const TripleCase broken[] = {
      {"1\x85"
       "2 3 4",
       {0, 3, 4}},  // U+0085's second byte alone
      {"1\xa0"
       "2 3 4",
       {0, 3, 4}},
      {"1 2 3\xe2\x80", {1, 2, 0}},  // a cut U+2028 at the very end
      {"1 2\xe2\x80 3", {1, 0, 3}},
      {"\xe2\x80\xe2\x80\xa8"
       "1 2",
       {0, 1, 2}},
      {"1\xed\xa0\x80"
       "2 3 4",
       {0, 3, 4}},  // an encoded surrogate
  };
  for (const TripleCase& c : broken) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_urdf_triple(c.text), c.expected);
  }
}

TEST(UrdfOrigin, RollPitchYawColumns) {
  // Each column is the image of one axis: a quarter turn about z sends x to y and y to -x. The
  // cosine of kPi / 2 is a tiny nonzero number in double, hence the tolerance, whereas columns
  // that depend only on zero angles come out exact and are compared with EXPECT_EQ.
  const Pose yaw = origin_transform({0, 0, 0}, {0, 0, kPi / 2});
  EXPECT_TRUE(yaw.col(0).isApprox(Eigen::Vector4d(0, 1, 0, 0), 1e-12));
  EXPECT_TRUE(yaw.col(1).isApprox(Eigen::Vector4d(-1, 0, 0, 0), 1e-12));
  EXPECT_EQ(yaw.col(2), Eigen::Vector4d(0, 0, 1, 0));
  const Pose roll = origin_transform({1, 2, 3}, {kPi / 2, 0, 0});
  EXPECT_TRUE(roll.col(1).isApprox(Eigen::Vector4d(0, 0, 1, 0), 1e-12));
  EXPECT_TRUE(roll.col(2).isApprox(Eigen::Vector4d(0, -1, 0, 0), 1e-12));
  EXPECT_EQ(roll.col(3), Eigen::Vector4d(1, 2, 3, 1));
  EXPECT_EQ(origin_transform({0, 0, 0}, {0, 0, 0}), Pose::Identity());

  // Independent route: the product of the three fixed-axis rotations.
  const double r = 0.3, p = -1.1, y = 2.5;
  // Read right to left: a vector is rolled about x first, then pitched about y, then yawed about
  // z, all about the fixed axes.
  const Eigen::Matrix3d expected = (Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()))
                                       .toRotationMatrix();
  const Pose pose = origin_transform({0.1, 0.2, 0.3}, {r, p, y});
  const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
  EXPECT_TRUE(rotation.isApprox(expected, 1e-12));
  EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(UrdfReader, ReadsLinksAndJointsInDocumentOrder) {
  // The XML declaration must be the very first thing in the document, so it follows the opening of
  // the raw string with no line break between them.
  const UrdfRobot robot = read_ok(R"(<?xml version="1.0"?>
<!-- a comment -->
<robot name="hand">
  <link name="base"><visual><geometry><box size="1 1 1"/></geometry></visual></link>
  <joint name="j1" type="revolute">
    <parent link="base"/><child link="l1"/>
    <origin xyz="0 0 1" rpy="0 0 0"/>
    <axis xyz="0 0 2"/>
    <limit lower="-1.5" upper="1.5" effort="10" velocity="2"/>
  </joint>
  <material name="m"/>
  <link name="l1"/>
  <transmission name="t"><joint name="fake"/></transmission>
  <joint name="j2" type="Weird Type">
    <parent link="l1"/><child link="base"/>
    <mimic joint="j1" multiplier="0.5" offset="0.1"/>
  </joint>
  <link name="base"/>
  <group><link name="nested"/><joint name="nested_joint"/></group>
</robot>)");
  EXPECT_EQ(robot.name, "hand");
  // Only direct children of the robot count, so the link inside the group is left out, while the
  // second "base" is kept: duplicate names are neither merged nor rejected. ASSERT is used because
  // the lines below index into the list.
  ASSERT_EQ(robot.links.size(), 3u);
  EXPECT_EQ(robot.links[0].name, "base");
  EXPECT_EQ(robot.links[1].name, "l1");
  EXPECT_EQ(robot.links[2].name, "base");
  // The joint elements inside transmission and group are not direct children either. Neither has a
  // parent or child link, so reading them as real joints would also have turned the whole parse
  // into an error.
  ASSERT_EQ(robot.joints.size(), 2u);
  const JointSpec& j1 = robot.joints[0];
  EXPECT_EQ(j1.name, "j1");
  EXPECT_EQ(j1.joint_type, "revolute");
  EXPECT_EQ(j1.parent, "base");
  EXPECT_EQ(j1.child, "l1");
  EXPECT_EQ(j1.origin.col(3), Eigen::Vector4d(0, 0, 1, 1));
  // The axis is stored as written, with length 2; the reader does not normalise it.
  EXPECT_EQ(j1.axis, Eigen::Vector3d(0, 0, 2));
  ASSERT_TRUE(j1.limit.has_value());
  EXPECT_EQ(j1.limit->lower, -1.5);
  EXPECT_EQ(j1.limit->upper, 1.5);
  EXPECT_EQ(j1.limit->effort, 10.0);
  EXPECT_EQ(j1.limit->velocity, 2.0);
  EXPECT_FALSE(j1.mimic.has_value());
  const JointSpec& j2 = robot.joints[1];
  // The type is passed on verbatim, without a check against the known joint types.
  EXPECT_EQ(j2.joint_type, "Weird Type");
  EXPECT_EQ(j2.origin, Pose::Identity());
  EXPECT_EQ(j2.axis, Eigen::Vector3d(1, 0, 0));
  EXPECT_FALSE(j2.limit.has_value());
  ASSERT_TRUE(j2.mimic.has_value());
  EXPECT_EQ(j2.mimic->joint, "j1");
  EXPECT_EQ(j2.mimic->multiplier, 0.5);
  EXPECT_EQ(j2.mimic->offset, 0.1);
}

TEST(UrdfReader, JointDefaults) {
  // The child link "b" is never declared, yet the document is accepted: the reader does not check
  // that joints refer to existing links.
  const UrdfRobot robot = read_ok(
      "<robot><link name='a'/><joint name='j'><parent link='a'/><child link='b'/></joint></robot>");
  EXPECT_EQ(robot.name, "unnamed");
  ASSERT_EQ(robot.joints.size(), 1u);
  EXPECT_EQ(robot.joints[0].joint_type, "fixed");
  EXPECT_EQ(robot.joints[0].origin, Pose::Identity());
  EXPECT_EQ(robot.joints[0].axis, Eigen::Vector3d(1, 0, 0));
  EXPECT_FALSE(robot.joints[0].limit);
  EXPECT_FALSE(robot.joints[0].mimic);

  const UrdfRobot empty = read_ok("<robot/>");
  EXPECT_EQ(empty.name, "unnamed");
  EXPECT_TRUE(empty.links.empty());
  EXPECT_TRUE(empty.joints.empty());
  EXPECT_FALSE(empty.root_link().has_value());
}

// Each row puts child elements into the base joint of one_joint and checks what the
// joint reads from them; only the first element of each name counts.
TEST(UrdfReader, JointChildElements) {
  using Check = std::function<void(const JointSpec&)>;
  // The check returns void so that it may use ASSERT macros. A failed ASSERT leaves just that
  // lambda, and the loop goes on to the next row.
  struct Case {
    const char* inner;
    Check check;
  };
  // Copies the rotation block into a matrix of its own, so the result does not refer back into the
  // joint.
  const auto rotation = [](const JointSpec& j) {
    return Eigen::Matrix3d(j.origin.topLeftCorner<3, 3>());
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Missing and unusable values are treated differently. An axis element without xyz keeps the
  // default (1, 0, 0), but an xyz that is present and too short gives (0, 0, 0). Scalars must
  // parse as a whole: ' -1.0' fails on its leading space and lower falls back to 0, and '2a'
  // leaves the multiplier at 1. Effort and velocity have no default number, so a missing or bad
  // one stays empty. Limits given in reverse order are kept as they are.
  const Case cases[] = {
      {"<origin xyz='1 2 3'/><origin xyz='4 5 6' rpy='1 1 1'/>",
       [&](const JointSpec& j) {
         EXPECT_EQ(j.origin.col(3), Eigen::Vector4d(1, 2, 3, 1));
         // Had the second origin been merged in, its rpy would show up here, as the first one has
         // none.
         EXPECT_EQ(rotation(j), Eigen::Matrix3d::Identity());
       }},
      {"<origin rpy='0 0 1.5707963267948966'/>",
       [](const JointSpec& j) {
         EXPECT_EQ(j.origin.col(3), Eigen::Vector4d(0, 0, 0, 1));
         EXPECT_TRUE(j.origin.col(0).isApprox(Eigen::Vector4d(0, 1, 0, 0), 1e-12));
       }},
      {"<axis/>", [](const JointSpec& j) { EXPECT_EQ(j.axis, Eigen::Vector3d(1, 0, 0)); }},
      {"<axis xyz=''/>", [](const JointSpec& j) { EXPECT_EQ(j.axis, Eigen::Vector3d(0, 0, 0)); }},
      {"<axis xyz='0 1'/>",
       [](const JointSpec& j) { EXPECT_EQ(j.axis, Eigen::Vector3d(0, 0, 0)); }},
      {"<axis xyz='0 0 2'/><axis xyz='1 0 0'/>",
       [](const JointSpec& j) { EXPECT_EQ(j.axis, Eigen::Vector3d(0, 0, 2)); }},
      {"<limit/>",
       [](const JointSpec& j) {
         ASSERT_TRUE(j.limit);
         EXPECT_EQ(j.limit->lower, 0.0);
         EXPECT_EQ(j.limit->upper, 0.0);
         EXPECT_FALSE(j.limit->effort);
         EXPECT_FALSE(j.limit->velocity);
       }},
      {"<limit lower=' -1.0' upper='2' effort='abc' velocity='1e400'/>",
       [&](const JointSpec& j) {
         ASSERT_TRUE(j.limit);
         EXPECT_EQ(j.limit->lower, 0.0);
         EXPECT_EQ(j.limit->upper, 2.0);
         EXPECT_FALSE(j.limit->effort);
         EXPECT_EQ(j.limit->velocity, inf);
       }},
      {"<limit lower='3' upper='-3'/>",
       [](const JointSpec& j) {
         ASSERT_TRUE(j.limit);
         EXPECT_EQ(j.limit->lower, 3.0);
         EXPECT_EQ(j.limit->upper, -3.0);
       }},
      {"<limit lower='1'/><limit lower='2'/>",
       [](const JointSpec& j) { EXPECT_EQ(j.limit->lower, 1.0); }},
      {"<mimic/>",
       [](const JointSpec& j) {
         ASSERT_TRUE(j.mimic);
         EXPECT_EQ(j.mimic->joint, "");
         EXPECT_EQ(j.mimic->multiplier, 1.0);
         EXPECT_EQ(j.mimic->offset, 0.0);
       }},
      {"<mimic joint='x' multiplier='2a' offset='-0.5'/>",
       [](const JointSpec& j) {
         ASSERT_TRUE(j.mimic);
         EXPECT_EQ(j.mimic->joint, "x");
         EXPECT_EQ(j.mimic->multiplier, 1.0);
         EXPECT_EQ(j.mimic->offset, -0.5);
       }},
      {"<mimic joint='a'/><mimic joint='b'/>",
       [](const JointSpec& j) { EXPECT_EQ(j.mimic->joint, "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    c.check(one_joint(c.inner));
  }
}

TEST(UrdfReader, Namespaces) {
  // A prefixed robot element, or one under a default namespace, is still the robot.
  UrdfRobot robot =
      read_ok("<u:robot xmlns:u='urn:x' name='p'><u:link name='a'/><link name='b'/></u:robot>");
  EXPECT_EQ(robot.name, "p");
  EXPECT_EQ(robot.links.size(), 2u);
  robot = read_ok("<robot xmlns='http://example.org/urdf' name='d'><link name='a'/></robot>");
  EXPECT_EQ(robot.name, "d");
  // A prefixed attribute is not the plain one.
  robot = read_ok("<robot xmlns:x='urn:x' x:name='p'/>");
  EXPECT_EQ(robot.name, "unnamed");
  // A namespace declaration whose prefix is "name" is not the name attribute either.
  robot = read_ok("<robot xmlns:name='urn:x'/>");
  EXPECT_EQ(robot.name, "unnamed");
  robot = read_ok("<robot xmlns:x='urn:x' x:name='p' name='q'/>");
  EXPECT_EQ(robot.name, "q");
  // Elements and attributes follow opposite rules in this one joint: x:parent and x:origin are
  // read like the plain elements, while x:link='q' is passed over in favour of link='b'.
  robot = read_ok(
      "<robot xmlns:x='urn:x'><link name='a'/><joint name='j'><x:parent link='a'/>"
      "<child x:link='q' link='b'/><x:origin xyz='1 2 3'/></joint></robot>");
  EXPECT_EQ(robot.joints[0].parent, "a");
  EXPECT_EQ(robot.joints[0].child, "b");
  EXPECT_EQ(robot.joints[0].origin.col(3), Eigen::Vector4d(1, 2, 3, 1));
}

// The text is a std::string so that a row can carry an embedded NUL; the name serves only to label
// failures.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;  // exact, or a prefix when it ends with ": "
};

TEST(UrdfReader, Messages) {
  // Offsets count bytes from zero: "<robot name='" is 13 bytes, so the bad byte after it is at 13.
  // The NUL row passes an explicit length of 11 (8 bytes, the NUL, then 2 more), since a plain
  // literal would stop at the NUL and parse as a valid robot. For the reader's own rules, the
  // first failing element in document order decides, and within a joint the parent is checked
  // before the child.
  const ErrorCase cases[] = {
      {"not xml", "not xml at all", "XML parse error: text outside the document element"},
      {"truncated", "<robot name='r'><link name='a'/><joint name='j'", "XML parse error: "},
      {"doctype", "<!DOCTYPE robot><robot/>",
       "XML parse error: document type declarations are not accepted"},
      {"duplicate attribute", "<robot name='a' name='b'/>",
       "XML parse error: duplicate attribute 'name' on element <robot>"},
      {"nul byte", std::string("<robot/>\0<x", 11), "XML parse error: NUL character at offset 8"},
      {"invalid UTF-8", "<robot name='\xff'/>", "XML parse error: invalid UTF-8 at offset 13"},
      {"other root", "<model><robot name='r'/></model>", "No <robot> element found"},
      {"only a comment", "<!-- c --><robot_x/>", "No <robot> element found"},
      {"link without name", "<robot><link/></robot>", "Link missing name"},
      {"link with prefixed name", "<robot xmlns:x='u'><link x:name='a'/></robot>",
       "Link missing name"},
      {"link with a name-prefixed declaration", "<robot><link xmlns:name='u'/></robot>",
       "Link missing name"},
      {"joint with prefixed name",
       "<robot xmlns:x='u'><joint x:name='j'><parent link='a'/><child link='b'/></joint></robot>",
       "Joint missing name"},
      {"parent with prefixed link",
       "<robot xmlns:x='u'><joint name='j'><parent x:link='a'/><child link='b'/></joint></robot>",
       "Joint j missing parent link"},
      {"second child never consulted",
       "<robot><joint name='j'><parent link='a'/><child/><child link='b'/></joint></robot>",
       "Joint j missing child link"},
      {"joint without name", "<robot><link name='a'/><joint type='fixed'/></robot>",
       "Joint missing name"},
      {"joint without parent or child", "<robot><joint name='j'/></robot>",
       "Joint j missing parent link"},
      {"first parent lacks link",
       "<robot><joint name='j'><parent/><parent link='a'/><child link='b'/></joint></robot>",
       "Joint j missing parent link"},
      {"no child", "<robot><joint name='k'><parent link='a'/></joint></robot>",
       "Joint k missing child link"},
      {"first offender decides",
       "<robot><link name='a'/><joint name='j1'><parent link='a'/></joint><link/></robot>",
       "Joint j1 missing child link"},
      {"link before joint", "<robot><link/><joint name='j1'/></robot>", "Link missing name"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = read_error(c.text);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      // A prefix row must also carry some detail after the prefix, so a bare "XML parse error: "
      // does not pass.
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(UrdfReader, HostileButWellFormedInput) {
  // Deep nesting below the robot is parsed without recursion and skipped.
  std::string text = "<robot name='deep'><link name='a'/>";
  for (int i = 0; i < 200000; ++i) text += "<g>";
  for (int i = 0; i < 200000; ++i) text += "</g>";
  text += "</robot>";
  const UrdfRobot robot = read_ok(text);
  EXPECT_EQ(robot.links.size(), 1u);

  // Many joints: one list entry each, no quadratic blow-up.
  std::string many = "<robot><link name='l0'/>";
  // Joint i ties link i to link i + 1, which makes one chain of 20001 links. Every link but l0 is
  // some joint's child, so root_link has a single possible answer.
  for (int i = 0; i < 20000; ++i) {
    many += "<link name='l" + std::to_string(i + 1) + "'/><joint name='j" + std::to_string(i) +
            "' type='revolute'><parent link='l" + std::to_string(i) + "'/><child link='l" +
            std::to_string(i + 1) + "'/></joint>";
  }
  many += "</robot>";
  const UrdfRobot chain = read_ok(many);
  EXPECT_EQ(chain.joints.size(), 20000u);
  EXPECT_EQ(chain.root_link(), "l0");

  // One element with very many attributes, then many small ones.
  std::string wide = "<robot name='w'><link name='a'";
  // The attribute names must all differ, since a repeated one is a parse error. Comparing each
  // pair would take about five billion steps. The small elements that follow would expose any
  // per-element work that scales with the widest element seen so far.
  for (int i = 0; i < 100000; ++i) wide += " x" + std::to_string(i) + "='1'";
  wide += "/>";
  for (int i = 0; i < 100000; ++i) wide += "<g p='1' q='2'/>";
  wide += "</robot>";
  EXPECT_EQ(read_ok(wide).links.size(), 1u);

  // An undeclared entity is never expanded.
  const UrdfRobot literal = read_ok("<robot name='&amp;&#65;'/>");
  EXPECT_EQ(literal.name, "&A");
}

TEST(UrdfReader, AcceptsEveryLegalFormOfText) {
  // The byte order mark comes first, and the links inside the comment and the CDATA section must
  // not be counted. Character references appear in decimal and hex, with and without leading
  // zeros: &#x00043; is C and &#0068; is D. The raw > and ]]> are legal inside an attribute value
  // and stay in the name.
  const UrdfRobot robot = read_ok(
      "\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8'?>\r\n"
      "<?xml-stylesheet href='x'?><!-- <link name='no'/> & ]]> --><!---->"
      "<robot name='&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x00043;&#0068;&#x10FFFF; a>b ]]>'>"
      "  text > with ]] and &amp; <![CDATA[ <link/> & ]]> \t\xc2\xa0\xef\xbf\xbd"
      "  <?pi & < ?><link name=\"it's\"/>"
      "</robot >\n<!-- trailing -->\n");
  EXPECT_EQ(robot.name, "<>&'\"ABCD\xf4\x8f\xbf\xbf a>b ]]>");
  ASSERT_EQ(robot.links.size(), 1u);
  EXPECT_EQ(robot.links[0].name, "it's");
}

TEST(UrdfReader, TruncatedAndMangledDocumentsGetMessages) {
  const auto text = read_utf8_file(std::string(ORVEL_FIXTURES) + "/kin_hand22.urdf");
  ASSERT_TRUE(text) << text.error();
  const auto whole = UrdfRobot::from_str(*text);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->joints.size(), 28u);
  // Every cut before the closing tag leaves an unclosed element.
  const std::size_t end = text->rfind("</robot>");
  for (std::size_t cut = 0; cut < end; cut += 7) {
    const auto robot = UrdfRobot::from_str(std::string_view(*text).substr(0, cut));
    ASSERT_FALSE(robot) << "cut at " << cut;
    EXPECT_TRUE(robot.error().starts_with("XML parse error: ")) << robot.error();
  }
  // Random byte changes: a robot or one of the reader's messages, never a crash.
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> position(0, text->size() - 1);
  // Drawn as int because the standard distribution is not defined for character types; the cast
  // below brings the value back to one byte.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string mangled = *text;
    // The three positions may coincide, and a new byte may equal the old one, so some trials
    // change fewer bytes or none. That is why success is accepted as well as an error.
    for (int k = 0; k < 3; ++k) mangled[position(rng)] = static_cast<char>(byte(rng));
    const auto robot = UrdfRobot::from_str(mangled);
    if (!robot) {
      EXPECT_FALSE(robot.error().empty());
    }
  }
}

TEST(UrdfReader, FromFile) {
  const test::TempDir dir;
  const auto robot =
      UrdfRobot::from_file(dir.write("good.urdf", "<robot name='f'><link name='a'/></robot>"));
  ASSERT_TRUE(robot) << robot.error();
  EXPECT_EQ(robot->name, "f");
  EXPECT_EQ(robot->links.size(), 1u);

  // A failed read names the file as the reader was given it.
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const std::string shown = dir.path().native();
  // The count of 12 covers "/good.urdf", the NUL and the x. A path cut at the NUL would name the
  // good.urdf written above and load without error, so this row shows that the whole path is
  // checked.
  const std::string with_nul = shown + std::string("/good.urdf\0x", 12);
  // Bad UTF-8 is reported here by the file read, with different wording from the offset message
  // that from_str gives for the same bytes. The texts for the missing file and the directory are
  // the system's own error strings.
  const Case cases[] = {
      {dir.write("bad.urdf", "<robot name='\xff'/>"),
       "Failed to read URDF: " + shown + "/bad.urdf: stream did not contain valid UTF-8"},
      {dir.path() / "missing.urdf",
       "Failed to read URDF: " + shown + "/missing.urdf: No such file or directory"},
      {dir.path(), "Failed to read URDF: " + shown + ": Is a directory"},
      {with_nul, "Failed to read URDF: " + with_nul + ": path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto result = UrdfRobot::from_file(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  // The reader's own messages come through unchanged, without the file prefix.
  EXPECT_EQ(UrdfRobot::from_file(dir.write("broken.urdf", "<robot><link/></robot>")).error(),
            "Link missing name");
  EXPECT_TRUE(UrdfRobot::from_file(dir.write("open.urdf", "<robot>"))
                  .error()
                  .starts_with("XML parse error: "));
}

// Builds a robot straight from link names and parent-child pairs, bypassing the parser, and names
// the joints j0, j1 and so on. Nothing is validated, so cycles and empty robots can be expressed.
UrdfRobot graph(std::initializer_list<const char*> links,
                std::initializer_list<std::pair<const char*, const char*>> joints) {
  UrdfRobot robot;
  for (const char* link : links) robot.links.push_back(LinkSpec{link});
  int k = 0;
  for (const auto& [parent, child] : joints) {
    JointSpec joint;
    joint.name = std::string("j").append(std::to_string(k++));
    joint.parent = parent;
    joint.child = child;
    robot.joints.push_back(joint);
  }
  return robot;
}

TEST(UrdfRobot, RootLink) {
  // The root is the first link in list order that no joint has as its child. In {"c", "lone", "p"}
  // with p as parent of c, both lone and p qualify and lone comes first. When two links are each
  // other's child, none qualifies and the result is empty.
  EXPECT_EQ(graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}).root_link(), "a");
  EXPECT_EQ(graph({"b", "a"}, {{"a", "b"}}).root_link(), "a");
  EXPECT_EQ(graph({"a", "b"}, {{"a", "b"}, {"b", "a"}}).root_link(), std::nullopt);
  EXPECT_EQ(graph({"x", "y"}, {}).root_link(), "x");
  EXPECT_EQ(graph({}, {}).root_link(), std::nullopt);
  EXPECT_EQ(graph({"c", "lone", "p"}, {{"p", "c"}}).root_link(), "lone");
  // The view points into the robot's own list.
  const UrdfRobot robot = graph({"q"}, {});
  // Both sides are character pointers, so this compares addresses, not text; a view of a copied
  // name would fail. The view is therefore usable only while the robot and its link list stay
  // unchanged.
  EXPECT_EQ(robot.root_link()->data(), robot.links[0].name.data());
}

TEST(UrdfRobot, MimicJoints) {
  const UrdfRobot none = read_ok("<robot><link name='a'/></robot>");
  const MimicJoints empty = none.parse_mimic_joints();
  EXPECT_FALSE(empty.has_mimic);
  EXPECT_TRUE(empty.source_joints.empty() && empty.mimic_joints.empty() &&
              empty.multipliers.empty() && empty.offsets.empty());

  const UrdfRobot robot = read_ok(
      "<robot><link name='a'/>"
      "<joint name='m1' type='revolute'><parent link='a'/><child link='b'/>"
      "<mimic joint='s' multiplier='2' offset='0.5'/></joint>"
      "<joint name='plain' type='revolute'><parent link='a'/><child link='c'/></joint>"
      "<joint name='m2' type='fixed'><parent link='a'/><child link='d'/><mimic/></joint>"
      "</robot>");
  // The four lists run in parallel, with one entry for each joint that has a mimic element, in
  // joint order. "plain" is skipped, so an index here is not an index into robot.joints: m2 is
  // joint 2 but entry 1. An empty mimic element still counts, with source "", multiplier 1 and
  // offset 0, and a source such as "s" need not name an existing joint.
  const MimicJoints mimic = robot.parse_mimic_joints();
  EXPECT_TRUE(mimic.has_mimic);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(mimic.source_joints, (std::vector<std::string>{"s", ""}));
  EXPECT_EQ(mimic.mimic_joints, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(mimic.multipliers, (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(mimic.offsets, (std::vector<double>{0.5, 0.0}));
}

}  // namespace
}  // namespace orvel
