#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace orvel {

namespace {

// The UTF-8 sequence at the front of s: its length and whether it is well-formed.
// An ill-formed one spans its maximal valid prefix, so each becomes one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool ok;
};

Utf8Sequence front_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
  }
  return {i, i == len};
}

// The system calls stop at a NUL byte, so such a path would name another file.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Sequence seq = front_sequence(bytes);
    if (!seq.ok) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = front_sequence(bytes);
    if (seq.ok) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(std::string("path contains a NUL byte"));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("Is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string text = std::move(buffer).str();
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool path_is_absolute(const std::filesystem::path& path) {
  return !path.native().empty() && path.native().front() == '/';
}

std::filesystem::path path_join(const std::filesystem::path& base, const std::filesystem::path& rel) {
  const std::string& b = base.native();
  if (b.empty()) return rel;
  if (b.back() == '/') return std::filesystem::path(b + rel.native());
  return std::filesystem::path(b + "/" + rel.native());
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and trailing "." components are not components of their own.
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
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
  if (parent.empty()) return std::filesystem::path("/");
  return std::filesystem::path(std::string(parent));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool path_is_directory(const std::filesystem::path& path) {
  struct stat st{};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orvel
