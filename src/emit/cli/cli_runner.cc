#include "emit/cli/cli_runner.h"

#include <charconv>
#include <limits>
#include <optional>

#include "core/model/argument_error.h"
#include "core/query/caveat_analyzer.h"
#include "core/query/query_planner.h"
#include "core/schema/append_only_validator.h"
#include "core/schema/append_only_violation_exception.h"
#include "core/schema/long_char_default_check.h"
#include "emit/cli/text_cut.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/layout/stack_usage_computer.h"
#include "emit/layout/storage_calculator.h"
#include "emit/output/c_emitter.h"
#include "platform/build_info.h"
#include "platform/file_system.h"
#include "platform/standard_console.h"

namespace quillmark {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitEdited = 2;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal with an optional sign and optional surrounding white space.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Options {
  std::string output = ".";
  int32_t block_size = 16384;
  int32_t program_page_size = 0;
  int32_t cache_size = 1048576;
  int64_t block_count = 0;
  int32_t metadata_replicas = 3;
  LockStrategy lock = LockStrategy::Mtx;
  int32_t max_stack = 65536;
  int32_t read_repair_attempts = 1;
  bool quiet = false;
  bool yes = false;
  bool strict = false;
  bool stats = false;
  bool memory = false;
  bool caveats = false;
  bool internal_asserts = false;
  bool skip_lock_check = false;

  bool ReportMode() const { return stats || memory || caveats; }
};

// An option problem before the guarded region: the message is printed as is
// and the run ends with exit code 1.
struct OptionError {
  std::string line;
};

std::optional<LockStrategy> ParseLockWord(const std::string& lowered) {
  if (lowered == "mtx") return LockStrategy::Mtx;
  if (lowered == "pthread") return LockStrategy::Pthread;
  if (lowered == "spin") return LockStrategy::Spin;
  if (lowered == "none") return LockStrategy::None;
  return std::nullopt;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<OptionError> ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const auto missing = [&]() { return OptionError{"Error: option '" + arg + "' needs a value."}; };
    const auto invalid = [&](const std::string& text, std::string_view expected) {
      return OptionError{"Error: invalid value '" + text + "' for " + arg + ": expected " +
                         std::string(expected) + "."};
    };
    const auto byte_size = [&](int32_t& field) -> std::optional<OptionError> {
      const auto text = value();
      if (!text) return missing();
      try {
        field = CliRunner::ParseByteSize(*text);
      } catch (const ArgumentError&) {
        return invalid(*text, "a byte size from -2147483648 to 2147483647 (suffix k or M allowed)");
      }
      return std::nullopt;
    };
    const auto int32_value = [&](int32_t& field) -> std::optional<OptionError> {
      const auto text = value();
      if (!text) return missing();
      const auto parsed = ParseInteger<int32_t>(*text);
      if (!parsed) return invalid(*text, "a whole number from -2147483648 to 2147483647");
      field = *parsed;
      return std::nullopt;
    };

    std::optional<OptionError> error;
    if (arg == "-o" || arg == "--output") {
      const auto text = value();
      if (!text) return missing();
      options.output = *text;
    } else if (arg == "--block-size") {
      error = byte_size(options.block_size);
    } else if (arg == "--program-page-size") {
      error = byte_size(options.program_page_size);
    } else if (arg == "--cache-size") {
      error = byte_size(options.cache_size);
    } else if (arg == "--max-stack") {
      error = byte_size(options.max_stack);
    } else if (arg == "--block-count") {
      const auto text = value();
      if (!text) return missing();
      const auto parsed = ParseInteger<int64_t>(*text);
      if (!parsed) {
        return invalid(*text, "a whole number from -9223372036854775808 to 9223372036854775807");
      }
      options.block_count = *parsed;
    } else if (arg == "--metadata-replicas") {
      error = int32_value(options.metadata_replicas);
    } else if (arg == "--read-repair-attempts") {
      error = int32_value(options.read_repair_attempts);
    } else if (arg == "--lock") {
      const auto text = value();
      if (!text) return missing();
      const std::string lowered = AsciiLower(*text);
      const auto strategy = ParseLockWord(lowered);
      if (!strategy) {
        return OptionError{"Error: unknown --lock strategy '" + lowered +
                           "'. Valid: mtx, pthread, spin, none."};
      }
      options.lock = *strategy;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--yes" || arg == "-y") {
      options.yes = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--memory") {
      options.memory = true;
    } else if (arg == "--caveats") {
      options.caveats = true;
    } else if (arg == "--internal-asserts") {
      options.internal_asserts = true;
    } else if (arg == "--skip-lock-check") {
      options.skip_lock_check = true;
    } else {
      return OptionError{"Unknown option '" + arg + "'."};
    }
    if (error) return error;
  }
  return std::nullopt;
}

GeneratorConfig MakeConfig(const Options& options, const SchemaModel& model,
                           const std::string& checksum, int64_t block_count) {
  GeneratorConfig config;
  config.BlockSize = options.block_size;
  config.ProgramPageSize = options.program_page_size;
  config.CacheSize = options.cache_size;
  config.BlockCount = block_count;
  config.MetadataReplicas = options.metadata_replicas;
  config.SchemaChecksum = checksum;
  config.SchemaVersion = model.Version();
  config.LockStrategy = options.lock;
  config.InternalAsserts = options.internal_asserts;
  config.ReadRepairAttempts = options.read_repair_attempts;
  config.MaxStack = options.max_stack;
  return config;
}

std::vector<std::string> DriverCaveats(const SchemaModel& model, const GeneratorConfig& config) {
  std::vector<std::string> caveats;
  const int64_t reserved = StorageCalculator::ReservedBlocksFor(model.Tables(), config);
  const int64_t usable = config.LogicalBlockCount() - 16 - reserved;
  if (usable <= 0) {
    caveats.push_back(
        "CRITICAL: device has no usable space \u2014 after metadata and crash-safety overhead, "
        "zero bytes remain for data. Increase --block-count.");
  } else if (usable < reserved) {
    caveats.push_back("Storage is very tight: only " +
                      CliRunner::FormatBytes(usable * config.LogicalBlockSize()) +
                      " usable. Consider increasing --block-count.");
  }
  if (config.CacheSize / config.LogicalBlockSize() > 2048) {
    caveats.push_back("Cache is large (" + CliRunner::FormatBytes(config.CacheSize) +
                      "): cache lookup scales linearly with cache size, which may be slow on "
                      "embedded targets. Consider reducing --cache-size or increasing "
                      "--block-size.");
  }
  return caveats;
}

// Returns an exit code when the caveats end the run, nothing to go on.
std::optional<int> ConfirmCaveats(const std::vector<std::string>& caveats, const Options& options,
                                  Console& console) {
  if (caveats.empty()) return std::nullopt;
  if (!options.quiet) {
    console.ErrLine("Performance caveats (" + std::to_string(caveats.size()) + "):");
    for (const auto& caveat : caveats) console.ErrLine("  - " + caveat);
  }
  if (options.strict) {
    console.ErrLine("Error: caveats found and --strict is set. Aborting.");
    return kExitError;
  }
  if (options.yes) return std::nullopt;
  if (console.InputIsRedirected()) {
    console.ErrLine(
        "Error: caveats found and stdin is not a terminal. Pass --yes to proceed or --strict to "
        "abort.");
    return kExitError;
  }
  console.Err("Continue with code generation? [y/N]: ");
  const auto answer = console.ReadLine();
  const std::string_view trimmed = answer ? Trim(*answer) : std::string_view();
  if (answer && (trimmed == "y" || trimmed == "Y")) return std::nullopt;
  console.ErrLine("Aborted.");
  return kExitError;
}

// A char DEFAULT longer than its column stops generation, unless the lines
// the lock file holds (through line `locked`) gave it; those are kept, with
// a warning.
std::optional<int> CheckCharDefaults(const std::string& schema_text, int32_t locked,
                                     const SchemaModel& model, bool quiet, Console& console) {
  for (const auto& finding : LongCharDefaultCheck::Find(schema_text, model, locked)) {
    if (!finding.locked) {
      console.ErrLine("Error: " + finding.Message());
      return kExitError;
    }
    if (!quiet) console.ErrLine("Warning: " + finding.Message());
  }
  return std::nullopt;
}

int RunGuarded(const std::string& schema_path, const Options& options, Console& console) {
  const std::string schema_text = FileSystem::ReadText(schema_path);
  const std::string lock_path = schema_path + ".lock";
  // A run that cannot rewrite the lock file would fail only after writing
  // the files it belongs to.
  if (!options.ReportMode()) FileSystem::CheckWritable(lock_path);
  if (!options.skip_lock_check) {
    AppendOnlyValidator::Validate(schema_text, lock_path);
  } else {
    console.ErrLine("WARNING: --skip-lock-check bypasses the append-only checksum chain.");
    console.ErrLine("         All devices must be migrated to code generated from this schema.");
    console.ErrLine(
        "         Use this only as a last resort \u2014 prefer appending corrective statements.");
    console.ErrLine("");
  }
  const SchemaModel model = SchemaModel::Build(schema_text);
  const std::string checksum = AppendOnlyValidator::ComputeFinalChecksum(schema_text);
  // Past --skip-lock-check every device is migrated: no line is kept.
  const int32_t locked =
      options.skip_lock_check ? 0 : AppendOnlyValidator::LockedThroughLine(schema_text, lock_path);
  if (const auto exit_code = CheckCharDefaults(schema_text, locked, model, options.quiet, console)) {
    return *exit_code;
  }

  if (options.ReportMode()) {
    const GeneratorConfig config =
        MakeConfig(options, model, checksum, options.block_count > 1 ? options.block_count : 1);
    // Report figures divide by the block size; refuse what would divide by zero.
    config.BlocksPerLogical();
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
    if (options.stats) CliRunner::PrintStats(model, plans, config, options.quiet, console);
    if (options.memory) CliRunner::PrintMemory(model, plans, config, options.quiet, console);
    if (options.caveats) CliRunner::PrintCaveats(model, plans, config, options.quiet, console);
    console.Flush();
    return kExitOk;
  }

  const GeneratorConfig config = MakeConfig(options, model, checksum, options.block_count);
  config.Validate();
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  const auto sort_errors = SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
  if (!sort_errors.empty()) {
    for (const auto& message : sort_errors) console.ErrLine("Error: " + message);
    return kExitError;
  }
  if (const auto stack_error = StackUsageComputer::CheckBudget(config, model.Tables(), plans)) {
    console.ErrLine("Error: " + *stack_error);
    return kExitError;
  }
  std::vector<std::string> caveats =
      CaveatAnalyzer::Analyze(model, plans, config.LogicalBlockSize(), config.CacheSize,
                              config.LogicalBlockCount(), config.MaxStack);
  for (auto& caveat : DriverCaveats(model, config)) caveats.push_back(std::move(caveat));
  if (const auto exit_code = ConfirmCaveats(caveats, options, console)) return *exit_code;

  FileSystem::CreateDirectories(options.output);
  const int files = CEmitter::Emit(model, config, options.output, {schema_path, lock_path});
  AppendOnlyValidator::UpdateLockFile(schema_text, lock_path);
  if (options.quiet) return kExitOk;
  CliRunner::PrintGenerationQuerySummary(plans, console);
  console.OutLine("Generated " + std::to_string(files) + " files in '" + options.output + "'.");
  console.OutLine("Schema version " + std::to_string(model.Version()) + ", checksum " +
                  checksum.substr(0, 16) + "\u2026");
  console.Flush();
  return kExitOk;
}

}  // namespace

int CliRunner::Run(const std::vector<std::string>& args, const ProductProfile& profile) {
  StandardConsole console;
  return Run(args, profile, console);
}

int CliRunner::Run(const std::vector<std::string>& args, const ProductProfile& profile,
                   Console& console) {
  const std::string version = BuildInfo::Version();
  try {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
      PrintUsage(profile.Name, version, console);
      console.Flush();
      return kExitOk;
    }
    if (args[0] == "-v" || args[0] == "--version") {
      console.OutLine(version);
      console.Flush();
      return kExitOk;
    }
  } catch (const std::exception& error) {
    console.ErrLine(std::string("Error: ") + error.what());
    return kExitError;
  }

  const std::string& schema_path = args[0];
  if (!FileSystem::FileExists(schema_path)) {
    console.ErrLine("Error: schema file '" + schema_path + "' not found.");
    return kExitError;
  }
  Options options;
  if (const auto error = ParseOptions(args, options)) {
    console.ErrLine(error->line);
    return kExitError;
  }
  if (options.block_count < 1 && !options.ReportMode()) {
    console.ErrLine("Error: --block-count is required.");
    return kExitError;
  }

  try {
    if (!options.quiet) {
      console.OutLine(profile.Name + " \u2014 Embedded database code generator (" + version + ")");
    }
    return RunGuarded(schema_path, options, console);
  } catch (const AppendOnlyViolationException& error) {
    console.ErrLine(std::string("Error: ") + error.what());
    console.ErrLine("Schema file has been modified. Add new lines only; do not edit existing ones.");
    return kExitEdited;
  } catch (const std::bad_alloc&) {
    console.ErrLine("Error: out of memory.");
    return kExitError;
  } catch (const std::exception& error) {
    console.ErrLine(std::string("Error: ") + error.what());
    return kExitError;
  }
}

int32_t CliRunner::ParseByteSize(std::string_view text) {
  int64_t multiplier = 1;
  std::string_view number = text;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'k' || last == 'K') multiplier = 1024;
    if (last == 'm' || last == 'M') multiplier = 1048576;
    if (multiplier != 1) number.remove_suffix(1);
  }
  const auto parsed = ParseInteger<int32_t>(number);
  if (!parsed) throw ArgumentError("invalid byte size '" + std::string(text) + "'");
  const int64_t result = static_cast<int64_t>(*parsed) * multiplier;
  if (result < std::numeric_limits<int32_t>::min() || result > std::numeric_limits<int32_t>::max()) {
    throw ArgumentError("byte size '" + std::string(text) + "' is out of range");
  }
  return static_cast<int32_t>(result);
}

std::string CliRunner::FormatBytes(int64_t bytes) { return CaveatAnalyzer::FormatBytes(bytes); }

void CliRunner::PrintGenerationQuerySummary(const std::vector<QueryPlan>& plans, Console& console) {
  if (plans.empty()) return;
  console.OutLine("Query plans:");
  for (const auto& plan : plans) {
    console.OutLine("  - " + plan.Query + ": " + TextCut::Cut(plan.Summary, 56, 55) + " [" +
                    plan.Complexity + "]");
  }
}

}  // namespace quillmark
