/*
 * Exercises the FileSystem calls against real files, links, folders and a named pipe, and checks
 * both the results and the errors. Each test makes its own TempDir and builds its paths from it,
 * so the tests share no state and can run in any order. Failures are expected as QuillmarkError;
 * for CheckWritable the exact message is compared too.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/model/quillmark_error.h"
#include "support/temp_dir.h"

namespace quillmark::file_system_test {
namespace {

using test::TempDir;

TEST(FileSystemTest, ReadTextDropsByteOrderMarkAndRefusesDirectories) {
  TempDir dir;
  // The letter h is no hex digit, so the \xBF escape ends before it; a text starting with a to f
  // would be drawn into the escape.
  const std::string path = dir.Write("bom.txt", "\xEF\xBB\xBFhello\n");
  EXPECT_EQ(FileSystem::ReadText(path), "hello\n");
  EXPECT_THROW(FileSystem::ReadText(dir.Path()), QuillmarkError);
  EXPECT_THROW(FileSystem::ReadText(dir.File("missing")), QuillmarkError);
  EXPECT_TRUE(FileSystem::FileExists(path));
  EXPECT_FALSE(FileSystem::FileExists(dir.Path()));
}

TEST(FileSystemTest, WriteReplacesSymlinkInsteadOfFollowingIt) {
  TempDir dir;
  const std::string victim = dir.Write("victim.txt", "keep");
  const std::string link = dir.File("out.txt");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  FileSystem::WriteLines(link, {"a", "b"});
  EXPECT_EQ(dir.Read("victim.txt"), "keep");
  EXPECT_EQ(dir.Read("out.txt"), "a\nb\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // No temporary file is left beside the target.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
  // The two are victim.txt and out.txt: the iterator skips the dot entries, so a leftover file
  // would make three.
  EXPECT_EQ(entries, 2);
}

TEST(FileSystemTest, FailuresAreErrorsNotSilence) {
  TempDir dir;
  EXPECT_THROW(FileSystem::WriteText(dir.File("no/such/dir/file"), "x"), QuillmarkError);
  const std::string file = dir.Write("plain", "x");
  // A regular file stands where the parent folder would have to be.
  EXPECT_THROW(FileSystem::CreateDirectories(file + "/sub"), QuillmarkError);
  FileSystem::CreateDirectories(dir.File("a/b/c"));
  // Repeated on purpose: folders that already exist must not count as a failure.
  FileSystem::CreateDirectories(dir.File("a/b/c"));
  EXPECT_TRUE(FileSystem::DirectoryExists(dir.File("a/b/c")));
}

TEST(FileSystemTest, CheckWritableRefusesWhatAWriteOrReadWouldFailOn) {
  TempDir dir;
  // The file may be missing as long as its folder exists, unlike no/such.lock below.
  FileSystem::CheckWritable(dir.File("absent.lock"));
  FileSystem::CheckWritable(dir.Write("present.lock", "x"));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Path(), "cannot write '" + dir.Path() + "': Is a directory"},
      {dir.File("pipe"), "cannot write '" + dir.File("pipe") + "': not a regular file"},
      {dir.File("no/such.lock"), "cannot write '" + dir.File("no/such.lock") +
                                     "': No such file or directory"},
  };
  // The table holds only strings, so the pipe just has to exist before the loop.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    try {
      FileSystem::CheckWritable(c.path);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.path;
    } catch (const QuillmarkError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Read, the pipe would wait for a writer that never comes.
  EXPECT_TRUE(FileSystem::Exists(dir.File("pipe")));
  EXPECT_THROW(FileSystem::ReadText(dir.File("pipe")), QuillmarkError);
}

}  // namespace
}  // namespace quillmark::file_system_test
