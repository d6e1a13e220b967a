#pragma once
// Where a path lies relative to a directory, judged on the text of two
// canonical paths (no file system access).

#include <filesystem>
#include <optional>

namespace morvu {

// Whether `path` is `directory` or lies below it, compared by whole components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// The part of `path` below `directory`; nullopt when `path` is not below it
// (or is the directory itself).
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& directory);

}  // namespace morvu
