/*
 * Reads and replaces whole files and answers questions about paths, raising QuillmarkError with
 * the path and a reason when an operation fails. The three existence checks return false instead
 * of throwing. WriteLines joins its lines for WriteText, which fills a temporary file and renames
 * it into place. CheckWritable tests beforehand, without writing, what that replacement needs.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model/quillmark_error.h"

namespace quillmark {
namespace {

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw QuillmarkError("cannot " + what + " '" + path + "': " + Reason(error));
}

}  // namespace

std::string FileSystem::ReadText(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) Fail("read", path, errno);
  // stat succeeded, so errno holds no reason here and the code is given outright.
  if (S_ISDIR(info.st_mode)) Fail("read", path, EISDIR);
  // A pipe or device would be read until its writer stops, if ever.
  if (!S_ISREG(info.st_mode)) {
    throw QuillmarkError("cannot read '" + path + "': not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("read", path, errno);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) Fail("read", path, errno);
  std::string text = buffer.str();
  // Drops a UTF-8 byte order mark; a file of just these three bytes gives empty text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.erase(0, 3);
  }
  return text;
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool FileSystem::FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool FileSystem::Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool FileSystem::DirectoryExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void FileSystem::CreateDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw QuillmarkError("cannot create directory '" + path + "': " + error.message());
  if (!DirectoryExists(path)) Fail("create directory", path, ENOTDIR);
}

void FileSystem::WriteText(const std::string& path, std::string_view text) {
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp fills in the X's within temp itself, so the later unlink and rename use the real name.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) Fail("write", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      Fail("write", path, error);
    }
    // write may take only part: if 4096 of 10000 bytes go out, the next pass offers the remaining
    // 5904.
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable only by its owner; generated files and
  // lock files are ordinary project files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives mode 0644. The fsync comes before the rename so that path does not come
  // to name data still unwritten to disk.
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    Fail("write", path, error);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail("write", path, error);
  }
  // Readers of path see either the old content or the new, not a mixture.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail("write", path, error);
  }
}

void FileSystem::CheckWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) Fail("write", path, EISDIR);
    if (!S_ISREG(info.st_mode)) {
      throw QuillmarkError("cannot write '" + path + "': not a regular file");
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) Fail("write", path, errno);
  } else if (errno != ENOENT) {
    // A missing target is acceptable, since the folder check below covers creating it.
    Fail("write", path, errno);
  }
  // WriteText makes its file beside the target and renames it over it.
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.txt" has no parent part and lives in the current directory.
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) Fail("write", path, errno);
}

// The last line gets its line end too, and an empty list gives an empty file.
void FileSystem::WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  WriteText(path, text);
}

}  // namespace quillmark
