/*
 * Hands the command-line arguments to the runner and returns its exit status.
 */
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quillmark::CliRunner::Run(args, quillmark::ProductProfile{"Quillmark"});
}
