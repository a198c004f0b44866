#include <csignal>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/runtime.hpp"

int main(int argc, char** argv) {
  // A closed pipe must show up as a failed write (reported), not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  kolvi::cli::set_process_arguments(argc, argv);
  return kolvi::cli::run_main(kolvi::cli::run_command);
}
