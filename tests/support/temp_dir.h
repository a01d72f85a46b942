// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes away.

#ifndef VARNOX_TESTS_SUPPORT_TEMP_DIR_H_
#define VARNOX_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace varnox::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUPPORT_TEMP_DIR_H_
