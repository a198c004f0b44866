#include "cli/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kolvi::cli {

void write_line_or_stop(std::FILE* stream, std::string_view stream_name, std::string_view line) {
  std::string text(line);
  text += '\n';
  // One locked write and flush, so lines from different threads never interleave.
  flockfile(stream);
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  const int error = errno;
  funlockfile(stream);
  if (!ok) {
    std::string message = "failed printing to ";
    message += stream_name;
    message += ": ";
    message += error ? std::strerror(error) : "write failed";
    fatal_stop(message);
  }
}

void print_line(std::string_view line) { write_line_or_stop(stdout, "stdout", line); }

void print_notice(std::string_view line) { write_line_or_stop(stderr, "stderr", line); }

void fatal_stop(std::string_view message) {
  std::string text(message);
  text += '\n';
  // write(2) rather than stdio: standard error may be the stream that just failed.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(101);
}

}  // namespace kolvi::cli
