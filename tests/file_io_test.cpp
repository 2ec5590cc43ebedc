/*
 * Runs the path helpers on plain strings and the readers on real files and on a scripted stream.
 * FileKinds builds a fresh tree for each of its tests, which then walk a table of paths through
 * one helper at a time. Read failures are compared as message text, so the path prefix and the
 * reason after it are both pinned. FailingSource stands in for a file where the read has to break
 * at a chosen point.
 */
#include "file_io.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ios>
#include <new>
#include <streambuf>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// An empty parent and no parent are different answers: "cfg" has the parent "", while "", "/",
// "//" and "/." have none. Trailing and doubled slashes and a final "." do not count as
// components, so "a/b/." gives "a".
TEST(PathParent, Cases) {
  struct Case {
    const char* path;
    std::optional<const char*> parent;
  };
  const Case cases[] = {
      {"/data/cfg", "/data"}, {"/data", "/"},       {"/", std::nullopt},
      {"", std::nullopt},     {"cfg", ""},          {"a/b", "a"},
      {"a/b/", "a"},          {"a//b", "a"},        {".", ""},
      {"./x", "."},           {"//", std::nullopt}, {"/a//", "/"},
      {"a/b/.", "a"},         {"/.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parent = path_parent(c.path);
    // Must stop the test on a mismatch, because the comparison below dereferences c.parent
    // whenever parent has a value.
    ASSERT_EQ(parent.has_value(), c.parent.has_value());
    if (parent) {
      // native() compares the exact spelling; comparing fs::path objects goes by component and
      // would accept "a//b" for "a/b".
      EXPECT_EQ(parent->native(), *c.parent);
    }
  }
}

// A slash is added only between two non-empty parts that lack one, and ".." is kept as written.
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
  // The lone byte FE becomes the three bytes EF BF BD, U+FFFD in UTF-8, and the slash after it
  // survives. The valid pair C3 A9 below passes through unchanged.
  EXPECT_EQ(path_display(fs::path("dir\xFE/x")), "dir\xEF\xBF\xBD/x");
  EXPECT_EQ(path_display(fs::path("h\xC3\xA9")), "h\xC3\xA9");
}

// A small tree with one entry of each kind the file helpers tell apart.
class FileKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("ok.txt", "h\xC3\xA9llo");
    // E9 announces a three-byte sequence, but "l" is no continuation byte, so the content is
    // invalid UTF-8.
    tmp_.write("bad.txt", "h\xE9llo");
    tmp_.write("empty.txt", "");
    tmp_.write("locked.txt", "x");
    fs::permissions(dir() / "locked.txt", fs::perms::none);
    std::filesystem::create_directories(dir() / "folder");
    fs::create_symlink(dir() / "ok.txt", dir() / "to_file");
    fs::create_symlink(dir() / "folder", dir() / "to_folder");
    // Creating a link does not check its target; "nowhere" is never made, so following this link
    // fails.
    fs::create_symlink(dir() / "nowhere", dir() / "dangling");
    // A failed assertion in here returns from bind_socket alone, but googletest then skips the
    // test body because the fatal failure is recorded.
    bind_socket(dir() / "socket");
  }
  const fs::path& dir() const { return tmp_.path(); }
  // A NUL byte would cut the path short at the system call and name ok.txt.
  fs::path with_nul() const { return fs::path(dir().native() + std::string("/ok.txt\0x", 9)); }

  test::TempDir tmp_;

 private:
  // A socket passes stat but refuses open, whoever runs the test.
  static void bind_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so that the unused rest of sun_path holds no stray bytes.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the terminating NUL that strcpy writes. A very long
    // temporary directory fails here instead of overrunning the array.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the socket's file, which outlives the descriptor. The result is kept so that
    // the descriptor is closed before the assertion can return.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0);
  }
};

TEST_F(FileKinds, ReadsWholeUtf8FilesOnlyAndNamesTheFileOnFailure) {
  struct Case {
    fs::path path;
    std::string text;    // when reason is empty
    std::string reason;  // what follows "<path>: " in the error
  };
  // Not const, since the locked.txt case is appended below when the user is not root.
  std::vector<Case> cases = {
      {dir() / "ok.txt", "h\xC3\xA9llo", ""},
      {dir() / "to_file", "h\xC3\xA9llo", ""},
      {dir() / "empty.txt", "", ""},
      {dir() / "bad.txt", "", "stream did not contain valid UTF-8"},
      {dir() / "missing.txt", "", "No such file or directory"},
      {dir() / "dangling", "", "No such file or directory"},
      {dir() / "folder", "", "Is a directory"},
      {dir() / "to_folder", "", "Is a directory"},
      {dir() / "socket", "", "No such device or address"},
      {with_nul(), "", "path contains a NUL byte"},
  };
  // Root reads a file whatever its permissions say.
  if (::geteuid() != 0) cases.push_back({dir() / "locked.txt", "", "Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto read = read_utf8_file(c.path);
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), path_display(c.path) + ": " + c.reason);
    }
  }
  // Position 0 of the process's memory is unmapped: the read itself fails, in the
  // library's words.
  const auto failed = read_utf8_file("/proc/self/mem");
  ASSERT_FALSE(failed.has_value());
  // Prefix and suffix are checked separately because the words between them come from the library
  // and may vary.
  EXPECT_TRUE(failed.error().starts_with("/proc/self/mem: read failed: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": Input/output error")) << failed.error();
  // The path is shown as text: a byte that is no UTF-8 becomes the replacement character.
  EXPECT_EQ(read_utf8_file(dir() / "h\xFE.txt").error(),
            dir().native() + "/h\xEF\xBF\xBD.txt: No such file or directory");
}

TEST_F(FileKinds, ExistenceAndDirectoriesFollowLinks) {
  struct Case {
    fs::path path;
    bool exists;
    bool directory;
  };
  // Both answers describe the target of a link, so a dangling link does not exist. The NUL path is
  // false although ok.txt, its prefix, is there.
  const Case cases[] = {
      {dir() / "ok.txt", true, false},    {dir() / "folder", true, true},
      {dir() / "to_file", true, false},   {dir() / "to_folder", true, true},
      {dir() / "dangling", false, false}, {dir() / "missing.txt", false, false},
      {with_nul(), false, false},         {fs::path(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(path_exists(c.path), c.exists);
    EXPECT_EQ(path_is_directory(c.path), c.directory);
  }
}

// Hands out its text in small pieces, then fails the way it is told to.
class FailingSource : public std::streambuf {
 public:
  enum class Failure { kNone, kStoreRunsOutOfMemory, kReadError };
  FailingSource(std::string text, Failure failure) : text_(std::move(text)), failure_(failure) {}

 protected:
  // Called when the get area is used up. It exposes the next piece without consuming a character,
  // and the chosen failure comes only after the whole text has been handed out.
  int_type underflow() override {
    if (pos_ < text_.size()) {
      // The get area points into piece_, so it has to be a member that lives until the next call.
      // substr shortens the last piece by itself.
      piece_ = text_.substr(pos_, 1000);
      pos_ += piece_.size();
      setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
      // to_int_type keeps a byte such as FF distinct from eof.
      return traits_type::to_int_type(piece_[0]);
    }
    switch (failure_) {
      case Failure::kNone:
        return traits_type::eof();
      // What the copy meets when storing the bytes exhausts the address space.
      case Failure::kStoreRunsOutOfMemory:
        throw std::bad_alloc();
      case Failure::kReadError:
        throw std::ios_base::failure("device error");
    }
    return traits_type::eof();
  }

 private:
  std::string text_;
  std::string piece_;
  std::size_t pos_ = 0;
  Failure failure_;
};

TEST(ReadStreamText, FailurePartWayIsAnErrorNotAShorterText) {
  // Long enough to span several of the reader's chunks.
  std::string text;
  // Gives 208890 bytes, which the source hands out as 208 pieces of 1000 and one of 890.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  using Failure = FailingSource::Failure;
  {
    FailingSource whole(text, Failure::kNone);
    // The full text is expected even though the second argument is 0, so that argument must not
    // cap the result.
    EXPECT_EQ(read_stream_text(whole, 0).value(), text);
  }
  for (Failure failure : {Failure::kStoreRunsOutOfMemory, Failure::kReadError}) {
    FailingSource source(text, failure);
    // Every byte arrives before the throw, so a reader that swallowed the exception would return
    // the complete text and look successful.
    const auto read = read_stream_text(source, text.size());
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().empty());
  }
}

}  // namespace
}  // namespace orvel
