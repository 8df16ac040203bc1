#ifndef QUILLMARK_PLATFORM_FILE_SYSTEM_H_
#define QUILLMARK_PLATFORM_FILE_SYSTEM_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// The generator's only access to files. Every failure raises a
// QuillmarkError whose message names the path and the reason.
class FileSystem {
 public:
  // Whole file as UTF-8 text; a leading byte-order mark is dropped.
  static std::string ReadText(const std::string& path);
  // True for an existing regular file (directories do not count).
  static bool FileExists(const std::string& path);
  // True when anything is at the path: a file, a directory or another kind.
  static bool Exists(const std::string& path);
  static bool DirectoryExists(const std::string& path);
  // Creates the directory and any missing parents; an existing one is fine.
  static void CreateDirectories(const std::string& path);
  // Writes a temporary file beside the target and renames it over the target,
  // so a failed run never leaves a half-written file and a symlink at the
  // target is replaced rather than followed.
  static void WriteText(const std::string& path, std::string_view text);
  static void WriteLines(const std::string& path, const std::vector<std::string>& lines);
  // Raises unless WriteText can replace the file at path and ReadText read
  // what is there: nothing, or a regular file that may be read and written,
  // in a directory where a file can be made.
  static void CheckWritable(const std::string& path);
};

}  // namespace quillmark

#endif  // QUILLMARK_PLATFORM_FILE_SYSTEM_H_
