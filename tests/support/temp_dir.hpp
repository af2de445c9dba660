// A private temporary directory, removed with everything in it; and a way
// to leave a file system with no room.
#pragma once

#include <filesystem>
#include <string>

namespace calderix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  // The lock that tells a run's removal of leftovers that it is in use.
  int held_ = -1;
};

// Writes to `file` until its file system has no room left; true when it
// ended for want of room.
bool fill_file_system(const std::filesystem::path& file);

}  // namespace calderix::testing
