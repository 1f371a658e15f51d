#pragma once
// Containment of paths, compared component by component (so "/data/att" never contains
// "/data/attack").
#include <filesystem>

namespace kelvory::fspath {

// True when `p` is `root` or lies below it. Both must already be canonical.
inline bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto q = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

// True when `file` lies strictly below `dir` once both are resolved (symbolic links followed,
// ".." removed; the file need not exist).
inline bool strictly_inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  std::error_code ec;
  auto f = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  return f != d && within(d, f);
}

}  // namespace kelvory::fspath
