// File system helpers shared by the URDF reader and the configuration loader:
// whole-file UTF-8 reads and the path operations the URDF search is defined by.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace orvel {

// Reads the whole file as UTF-8 text; every error reads "<path_display(path)>: <reason>"
// (missing, unreadable, a directory, invalid UTF-8, a NUL byte in the path, a failed read).
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(
    const std::filesystem::path& path);

// Every byte the stream buffer yields, or an error when reading or storing them fails
// part way (never a shorter text); size_hint is the expected size, reserved up front.
[[nodiscard]] std::expected<std::string, std::string> read_stream_text(std::streambuf& source,
                                                                       std::size_t size_hint);

// The path shown as text (lossy UTF-8).
std::string path_display(const std::filesystem::path& path);

// True when the path starts with "/".
bool path_is_absolute(const std::filesystem::path& path);

// Base joined with a relative path: the relative path itself for an empty base,
// otherwise one separator between them unless the base already ends with one.
std::filesystem::path path_join(const std::filesystem::path& base,
                                const std::filesystem::path& rel);

// The path with its last component removed: the empty path for a one-component
// relative path; none for the empty path or a root. Trailing separators are
// dropped before the last component is taken ("a/b/" has the parent "a").
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// True when querying the metadata succeeds, following symbolic links.
bool path_exists(const std::filesystem::path& path);

// True when the path names a directory, following symbolic links; errors count as false.
bool path_is_directory(const std::filesystem::path& path);

}  // namespace orvel
