/*
 * Reading runs through three layers: read_utf8_file adds the displayed path to a failure,
 * read_utf8_text tests the path and the resulting text, and read_stream_text drains the buffer.
 * The path functions edit the native string directly, without touching the disk; only the last two
 * query the file system. No state is kept between calls.
 */
#include "file_io.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

#include "result.hpp"
#include "utf8.hpp"

namespace orvel {

namespace {

// The system calls stop at a NUL byte, so such a path would name another file.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The read with the bare failure text; read_utf8_file adds the file to every one.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_text(
    const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(std::string("path contains a NUL byte"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Tested before opening, because POSIX lets a directory be opened for reading and fails only at
  // the read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("Is a directory"));
  std::filebuf in;
  if (in.open(path, std::ios::in | std::ios::binary) == nullptr) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // The size from stat is only a hint: the loop reads to the end, so a file that grew since then
  // still arrives whole.
  std::expected<std::string, std::string> text =
      read_stream_text(in, static_cast<std::size_t>(st.st_size));
  if (!text) return text;
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  return transform_error(read_utf8_text(path), [&path](std::string error) {
    return path_display(path) + ": " + std::move(error);
  });
}

std::expected<std::string, std::string> read_stream_text(std::streambuf& source,
                                                         std::size_t size_hint) {
  std::string text;
  // Stream insertion would swallow a failed copy and leave a shorter text behind;
  // here every failure, reading or storing, is the read's failure.
  try {
    // Inside the try block, so that a size too large to reserve also becomes an error value.
    text.reserve(size_hint);
    char chunk[1 << 16];
    for (;;) {
      const std::streamsize got = source.sgetn(chunk, sizeof chunk);
      // A short count is not the end, only a count of zero is: 70000 bytes arrive as 65536, then
      // 4464, then 0.
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    // This handler must stay ahead of the next, since bad_alloc derives from std::exception.
    return std::unexpected(std::string("out of memory while storing the file's bytes"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("read failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("read failed"));
  }
  return text;
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool path_is_absolute(const std::filesystem::path& path) {
  return !path.native().empty() && path.native().front() == '/';
}

std::filesystem::path path_join(const std::filesystem::path& base,
                                const std::filesystem::path& rel) {
  const std::string& b = base.native();
  if (b.empty()) return rel;
  // Plain concatenation, where operator/ would drop the base if rel began with a slash: "/a" and
  // "/b" give "/a//b".
  if (b.back() == '/') return std::filesystem::path(b + rel.native());
  return std::filesystem::path(b + "/" + rel.native());
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and trailing "." components are not components of their own.
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // Only the dot goes here; the next pass strips the slash before it, so "a/b/." becomes "a/b"
    // and its parent is "a". A lone "." stays a component, and ".." is never resolved.
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  if (s.empty()) return std::nullopt;  // empty path or a root
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::filesystem::path();
  std::string_view parent = s.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // Nothing but slashes stood before the last component, as in "/a", so the parent is the root.
  if (parent.empty()) return std::filesystem::path("/");
  return std::filesystem::path(std::string(parent));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool path_is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orvel
