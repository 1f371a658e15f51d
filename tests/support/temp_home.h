#pragma once
// A temporary data home for one test: BREVANT_HOME and TZ point at it while the object lives.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvory::testkit {

class TempHome {
 public:
  explicit TempHome(const std::string& tz = "Europe/Moscow");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // Writes a file below the data home (folders created).
  void write(const std::filesystem::path& rel, const std::string& content) const;
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_, old_tz_;
};

// A fresh empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kelvory::testkit
