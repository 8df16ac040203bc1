#ifndef QUILLMARK_TESTS_SUPPORT_TEMP_DIR_H_
#define QUILLMARK_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace quillmark::test {

// A fresh directory under the system temp folder, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file inside the directory and returns its path.
  std::string Write(std::string_view name, std::string_view text) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_TEMP_DIR_H_
