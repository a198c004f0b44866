#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/runtime.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Streamed bodies pass through in pieces of up to 32 KiB, allocated on one thread and often
  // freed on another. With the default trim threshold (128 KiB) every burst of frees hands the
  // top of an arena back to the system and the next pieces fault it in again, page by page:
  // most of a fast download's CPU time. Blocks up to the same size stay in the arenas too
  // (setting one threshold would otherwise pin the other at its default).
  mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
#endif
  // A closed pipe must show up as a failed write (reported), not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  kolvi::cli::set_process_arguments(argc, argv);
  return kolvi::cli::run_main(kolvi::cli::run_command);
}
