/*
 * Builds the help text from a constant table of options and writes it to the console in one call.
 * Each entry pairs an option's syntax with its description lines, which are laid out in two
 * columns.
 */
#include <array>

#include "emit/cli/cli_runner.h"
#include "emit/cli/text_cut.h"

namespace quillmark {
namespace {

// Unused slots of the five stay empty views, and the first empty one ends the description, so a
// blank line cannot be placed in the middle.
struct UsageOption {
  std::string_view syntax;
  std::array<std::string_view, 5> lines;
};

// Display text only: ParseOptions does the parsing, and the defaults quoted here repeat the
// initial values in Options, so both places change together. An array size larger than the number
// of entries would compile, and the spare entries would print nothing.
constexpr std::array<UsageOption, 17> kUsageOptions = {{
    {"-o, --output <dir>", {"Output directory (default: current directory)"}},
    {"--block-size <bytes[k|M]>", {"Flash block size, power of 2 (default: 16384)"}},
    {"--program-page-size <bytes>",
     {"NAND program-page size, power of 2 (default: 0 = byte-granular writes for RAM/FRAM/MRAM)"}},
    {"--cache-size <bytes[k|M]>", {"RAM cache size (default: 1048576)"}},
    {"--block-count <n>", {"Total number of flash blocks (required)"}},
    {"--metadata-replicas <n>", {"Metadata replication factor (default: 3, max 4)"}},
    {"--lock <strategy>",
     {"Writer-lock strategy:", "mtx      \u2014 use mtx_t from <threads.h> (default)",
      "pthread  \u2014 use pthread_mutex_t",
      "spin     \u2014 CAS busy-wait spinlock (no OS dependency)",
      "none     \u2014 return QUIL_ERR_BUSY immediately"}},
    {"--quiet", {"Suppress all output except errors"}},
    {"--yes, -y", {"Auto-accept caveats without prompting"}},
    {"--strict", {"Abort with exit code 1 if any caveats are found"}},
    {"--stats", {"Print storage estimates and exit (no files written)"}},
    {"--memory", {"Print static RAM breakdown (per query, buffers, \u2026) and exit"}},
    {"--caveats", {"Print performance caveats and exit"}},
    {"--max-stack <bytes[k|M]>",
     {"Max stack budget for the full call chain from any public",
      "API entry point, computed for -O0 (default: 65536).",
      "Each query's SORT_BUFFER is derived so its iterator fits",
      "within this limit. Min: 256. Error if < 2 rows would fit."}},
    {"--read-repair-attempts <n>",
     {"Repair write attempts per corrupted replica on read (default: 1; 0 = disabled)"}},
    {"--skip-lock-check",
     {"Skip the .quil.lock append-only check (last resort;",
      "prefer appending corrective statements instead)"}},
    {"-h, --help", {"Show this help"}},
}};

}  // namespace

void CliRunner::PrintUsage(std::string_view product_name, std::string_view version,
                           Console& console) {
  std::string text = std::string(product_name) + " \u2014 Embedded database code generator (" +
                     std::string(version) + ")\n";
  text += "\nUsage: quillmark <schema.quil> [options]\n\nOptions:\n";
  // Generic over the array type because table entries carry five slots and the version entry one.
  const auto add_option = [&text](std::string_view syntax, const auto& lines) {
    bool first = true;
    for (std::string_view line : lines) {
      if (line.empty()) break;
      // The first description starts after 2 + 36 = 38 characters; continuation lines start after
      // 40, a hanging indent of two.
      text += first ? "  " + TextCut::Pad(syntax, -36) : std::string(40, ' ');
      text += std::string(line) + "\n";
      first = false;
    }
  };
  for (const auto& option : kUsageOptions) add_option(option.syntax, option.lines);
  add_option("-v, --version", std::array<std::string_view, 1>{"Print version and exit"});
  // Out adds to the text no line end of its own here, as the last option line already ends in one;
  // Run flushes afterwards.
  console.Out(text);
}

}  // namespace quillmark
