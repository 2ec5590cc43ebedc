#include "file_io.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(PathParent, Cases) {
  struct Case {
    const char* path;
    std::optional<const char*> parent;
  };
  const Case cases[] = {
      {"/data/cfg", "/data"}, {"/data", "/"},  {"/", std::nullopt}, {"", std::nullopt},
      {"cfg", ""},            {"a/b", "a"},    {"a/b/", "a"},        {"a//b", "a"},
      {".", ""},              {"./x", "."},    {"//", std::nullopt}, {"/a//", "/"},
      {"a/b/.", "a"},         {"/.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parent = path_parent(c.path);
    ASSERT_EQ(parent.has_value(), c.parent.has_value());
    if (parent) {
      EXPECT_EQ(parent->native(), *c.parent);
    }
  }
}

TEST(PathJoin, Separators) {
  EXPECT_EQ(path_join("", "hand.urdf").native(), "hand.urdf");
  EXPECT_EQ(path_join("cfg", "hand.urdf").native(), "cfg/hand.urdf");
  EXPECT_EQ(path_join("cfg/", "hand.urdf").native(), "cfg/hand.urdf");
  EXPECT_EQ(path_join("/", "x/../y").native(), "/x/../y");
}

TEST(PathIsAbsolute, LeadingSlashOnly) {
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
}

TEST(PathDisplay, ReplacesInvalidUtf8) {
  EXPECT_EQ(path_display(fs::path("dir\xFE/x")), "dir\xEF\xBF\xBD/x");
  EXPECT_EQ(path_display(fs::path("h\xC3\xA9")), "h\xC3\xA9");
}

TEST(ReadUtf8File, TextMissingDirectoryAndInvalid) {
  const test::TempDir tmp;
  const fs::path& dir = tmp.path();
  tmp.write("ok.txt", "h\xC3\xA9llo");
  tmp.write("bad.txt", "h\xE9llo");
  EXPECT_EQ(read_utf8_file(dir / "ok.txt").value(), "h\xC3\xA9llo");
  EXPECT_FALSE(read_utf8_file(dir / "missing.txt").has_value());
  EXPECT_FALSE(read_utf8_file(dir).has_value());
  EXPECT_FALSE(read_utf8_file(dir / "bad.txt").has_value());
  EXPECT_TRUE(path_exists(dir / "ok.txt"));
  EXPECT_TRUE(path_is_directory(dir));
  EXPECT_FALSE(path_is_directory(dir / "ok.txt"));
  // A NUL byte would cut the path short at the system call.
  const fs::path with_nul(dir.native() + std::string("/ok.txt\0x", 9));
  EXPECT_FALSE(path_exists(with_nul));
  EXPECT_FALSE(read_utf8_file(with_nul).has_value());
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(path_exists(dir / "dangling"));
}

}  // namespace
}  // namespace orvel
