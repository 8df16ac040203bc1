#include "support/compile_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

namespace quillmark::test {
namespace {

namespace fs = std::filesystem;

// Two 64-bit lanes over every byte, eight at a step: a key of 128 bits, so
// that no two of the few thousand compiles and runs of a run share one by
// chance, at a speed that keeps hashing a program's folder far below the
// cost of running it.
class Hasher {
 public:
  void Add(std::string_view text) {
    const std::string size = std::to_string(text.size()) + ":";
    Mix(size);
    Mix(text);
  }
  std::string Hex() const {
    char out[33];
    std::snprintf(out, sizeof out, "%016" PRIx64 "%016" PRIx64, a_, b_);
    return out;
  }

 private:
  void Mix(std::string_view text) {
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + at, 8);
      Step(word);
    }
    for (; at < text.size(); ++at) Step(static_cast<unsigned char>(text[at]) | 0x100U);
  }
  void Step(uint64_t word) {
    a_ = (a_ ^ word) * 0x100000001b3ULL;
    a_ ^= a_ >> 29;
    b_ = (b_ + word) * 0x9e3779b97f4a7c15ULL + 1;
    b_ ^= b_ >> 32;
  }
  uint64_t a_ = 0xcbf29ce484222325ULL;
  uint64_t b_ = 0x84222325cbf29ce4ULL;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file's bytes in place, mapped rather than copied: the keys read every
// file of a program's folder before each run, the program and its objects
// included, megabytes a run. A file that cannot be read reads as empty, as
// ReadFile has it.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      void* map = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        data_ = map;
        size_ = static_cast<size_t>(info.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The files of a folder with one of the extensions (below it too, when
// deep), in name order.
void AddFolder(Hasher& hasher, const fs::path& folder, bool deep,
               const std::vector<std::string>& extensions) {
  std::vector<fs::path> files;
  std::error_code error;
  const auto add = [&](const fs::directory_entry& entry) {
    if (!entry.is_regular_file()) return;
    const std::string extension = entry.path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) return;
    files.push_back(entry.path());
  };
  if (deep) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) add(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(folder, error)) add(entry);
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    hasher.Add(fs::relative(file, folder).string());
    hasher.Add(MappedFile(file).View());
  }
}

// The names a C text includes in quotes.
std::vector<std::string> QuotedIncludes(std::string_view text) {
  std::vector<std::string> names;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '#') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string_view::npos || line.compare(at, 7, "include") != 0) continue;
    const size_t open = line.find('"', at + 7);
    const size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
    if (close != std::string_view::npos) names.emplace_back(line.substr(open + 1, close - open - 1));
  }
  return names;
}

// The C the check programs include from the checkout and the linker scripts
// of the emulated boards; read once a process.
const std::string& TestsKey() {
  static const std::string key = [] {
    Hasher hasher;
    AddFolder(hasher, QUIL_TEST_DIR, true, {".c", ".h", ".ld"});
    return hasher.Hex();
  }();
  return key;
}

const std::string& CompilerVersion(const std::string& compiler) {
  static std::map<std::string, std::string> versions;
  auto found = versions.find(compiler);
  if (found == versions.end()) {
    found = versions.emplace(compiler, CCompiler::Shell(compiler + " --version").output).first;
  }
  return found->second;
}

bool Inside(const fs::path& path, const fs::path& folder) {
  const std::string text = path.lexically_normal().string();
  const std::string prefix = folder.lexically_normal().string();
  return text == prefix || text.starts_with(prefix + "/");
}

// What a compile reads: every header of the work folder, the files its
// arguments name (sources, and objects for a link) and the files these
// include by name (a source that includes another), followed to the end. Other sources of the folder stay out of the key, so
// that the generated files of equal settings compile once beside different
// check programs. The C of the checkout is in TestsKey.
std::string Key(const std::string& compiler, const std::string& dir,
                const std::vector<std::string>& arguments, const std::string& command) {
  Hasher hasher;
  hasher.Add(CompilerVersion(compiler));
  hasher.Add(TestsKey());
  std::string text = command;
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
    text.replace(at, dir.size(), "<dir>");
  }
  hasher.Add(text);
  std::vector<fs::path> pending;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".h") pending.push_back(entry.path());
  }
  std::sort(pending.begin(), pending.end());
  for (const std::string& argument : arguments) {
    if (argument.starts_with("-I")) {
      const fs::path folder = argument.substr(2);
      if (folder.is_absolute() && !Inside(folder, dir) && !Inside(folder, QUIL_TEST_DIR)) {
        AddFolder(hasher, folder, false, {".c", ".h"});
      }
    } else if (!argument.starts_with("-")) {
      pending.push_back(fs::path(argument).is_absolute() ? fs::path(argument)
                                                         : fs::path(dir) / argument);
    }
  }
  std::vector<std::string> seen;
  while (!pending.empty()) {
    const fs::path file = pending.front().lexically_normal();
    pending.erase(pending.begin());
    if (!fs::is_regular_file(file) || Inside(file, QUIL_TEST_DIR)) continue;
    if (std::find(seen.begin(), seen.end(), file.string()) != seen.end()) continue;
    seen.push_back(file.string());
    const MappedFile mapped(file);
    const std::string_view content = mapped.View();
    hasher.Add(Inside(file, dir) ? fs::relative(file, dir).string() : file.string());
    hasher.Add(content);
    for (const std::string& name : QuotedIncludes(content)) {
      if (fs::path(name).is_absolute()) {
        pending.push_back(name);
        continue;
      }
      pending.push_back(file.parent_path() / name);
      pending.push_back(fs::path(dir) / name);
    }
  }
  return hasher.Hex();
}

double Seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ChildSeconds() { return Seconds(RUSAGE_CHILDREN); }

std::string TestName(const ::testing::TestInfo* test) {
  return test == nullptr ? "-" : std::string(test->test_suite_name()) + "." + test->name();
}

void Log(const char* what, const std::string& key, double seconds, const std::string& command,
         const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
  const char* log = std::getenv("QUIL_C_CACHE_LOG");
  if (log == nullptr || *log == '\0') return;
  const std::string name = TestName(test);
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.3f", seconds);
  const std::string line =
      std::string(what) + " " + key + " " + figure + " " + name + " " + command + "\n";
  // One write of an appending descriptor: lines of parallel tests stay whole.
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// A "test" line per test of the log: the CPU seconds of the test and of
// everything it ran (compiles and check programs), beside the compiles'
// share in its "miss" lines.
class TestSeconds : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { start_ = Total(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    Log("test", "-", Total() - start_, "-", &test);
  }

 private:
  static double Total() { return Seconds(RUSAGE_SELF) + ChildSeconds(); }
  double start_ = 0;
};

// Registered before main runs the tests, in every test program that can
// compile C; only when the log is asked for.
[[maybe_unused]] const bool kTestSecondsListened = [] {
  const char* log = std::getenv("QUIL_C_CACHE_LOG");
  if (log == nullptr || *log == '\0') return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(std::make_unique<TestSeconds>().release());
  return true;
}();

CompileResult Compile(const std::string& key, const std::string& command) {
  const double before = ChildSeconds();
  CompileResult result = CCompiler::Execute(command);
  Log("miss", key, ChildSeconds() - before, command);
  return result;
}

// What a program's run may read besides its own bytes: the environment
// variables of the tests (the sweeps' sample, seeds, the full form) and of
// the sanitizers' runtimes. The cache's own variables and the path of the
// generator, which differs between builds, stay out.
void AddEnvironment(Hasher& hasher) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "QUIL_C_CACHE" || name == "QUIL_C_CACHE_LOG") continue;
    if (name.starts_with("QUIL_") || name.ends_with("SAN_OPTIONS")) entries.emplace_back(text);
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) hasher.Add(entry);
}

// Every file below a folder with its size and time of change, in name order:
// what a run is compared by to tell whether it wrote anything.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const auto changed = entry.last_write_time(error).time_since_epoch().count();
    files.push_back(fs::relative(entry.path(), folder).string() + " " +
                    std::to_string(entry.file_size(error)) + " " + std::to_string(changed));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A run's key: the command (its folder as <dir>), the environment it reads,
// every file of its folder (the program and its inputs) and the files its
// arguments name by absolute path.
std::string RunKey(const std::string& dir, const std::string& command,
                   const std::vector<std::string>& listing) {
  Hasher hasher;
  hasher.Add("run");
  std::string text = command;
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
    text.replace(at, dir.size(), "<dir>");
  }
  hasher.Add(text);
  AddEnvironment(hasher);
  for (const std::string& line : listing) {
    const std::string name = line.substr(0, line.find(' '));
    hasher.Add(name);
    hasher.Add(MappedFile(fs::path(dir) / name).View());
  }
  std::istringstream words(command.substr(command.find(" && ") + 4));
  for (std::string word; words >> word;) {
    if (word.size() > 2 && word.front() == '\'' && word.back() == '\'') {
      word = word.substr(1, word.size() - 2);
    }
    if (word.starts_with("/") && fs::is_regular_file(word) && !Inside(word, dir)) {
      hasher.Add(word);
      hasher.Add(MappedFile(word).View());
    }
  }
  return hasher.Hex();
}

}  // namespace

CompileResult CompileCache::Run(const std::string& compiler, const std::string& dir,
                                const std::vector<std::string>& arguments,
                                const std::string& command,
                                const std::vector<std::string>& outputs) {
  const char* cache = std::getenv("QUIL_C_CACHE");
  if (cache == nullptr || *cache == '\0') return Compile("-", command);
  const std::string key = Key(compiler, dir, arguments, command);
  const fs::path folder = cache;
  std::error_code error;
  fs::create_directories(folder, error);
  // Parallel tests that need the same compile wait for the first one
  // instead of running the compiler beside it.
  const int lock = ::open((folder / (key + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const fs::path entry = folder / key;
  CompileResult result;
  if (fs::exists(entry / "output")) {
    bool copied = true;
    for (size_t i = 0; i < outputs.size(); ++i) {
      copied = fs::copy_file(entry / std::to_string(i), fs::path(dir) / outputs[i],
                             fs::copy_options::overwrite_existing, error) &&
               copied;
    }
    if (copied) {
      result = {0, ReadFile(entry / "output")};
      Log("hit", key, 0, command);
    }
  }
  if (result.exit_code != 0) {
    result = Compile(key, command);
    if (result.Ok()) {
      const fs::path staging = folder / (key + ".new" + std::to_string(::getpid()));
      fs::create_directories(staging, error);
      bool copied = !error;
      for (size_t i = 0; i < outputs.size(); ++i) {
        copied = fs::copy_file(fs::path(dir) / outputs[i], staging / std::to_string(i),
                               fs::copy_options::overwrite_existing, error) &&
                 copied;
      }
      std::ofstream(staging / "output", std::ios::binary) << result.output;
      if (copied) fs::rename(staging, entry, error);
      fs::remove_all(staging, error);
    }
  }
  if (lock >= 0) ::close(lock);
  return result;
}

CompileResult CompileCache::RunProgram(const std::string& dir, const std::string& command,
                                       const std::string& owner) {
  const char* cache = std::getenv("QUIL_C_CACHE");
  if (cache == nullptr || *cache == '\0') return CCompiler::Execute(command);
  const std::vector<std::string> before = Listing(dir);
  const std::string key = RunKey(dir, command, before);
  const fs::path entry = fs::path(cache) / ("run-" + key);
  std::error_code error;
  // Only another build of the tests gets a recorded result: within one, a
  // test that runs a program again (a race it hopes to catch, say) means it.
  if (fs::exists(entry / "output") && ReadFile(entry / "owner") != owner) {
    Log("replayed", key, 0, command);
    return {0, ReadFile(entry / "output")};
  }
  const double start = ChildSeconds();
  CompileResult result = CCompiler::Execute(command);
  Log("ran", key, ChildSeconds() - start, command);
  // A run that failed or left its folder changed is never replayed: the
  // failure must show again, and a replay would not write the files.
  if (!result.Ok() || Listing(dir) != before) return result;
  const fs::path staging = fs::path(cache) / ("run-" + key + ".new" + std::to_string(::getpid()));
  fs::create_directories(staging, error);
  std::ofstream(staging / "output", std::ios::binary) << result.output;
  std::ofstream(staging / "owner", std::ios::binary) << owner;
  fs::remove_all(entry, error);
  fs::rename(staging, entry, error);
  fs::remove_all(staging, error);
  return result;
}

}  // namespace quillmark::test
