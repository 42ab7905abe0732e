// A private temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace pelk::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pelk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to `name` (relative to the folder, parents created); returns the full path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace pelk::test
