#include "cli/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace kolvi::cli {

namespace {

void append_escape(std::string& out, const char* form, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, form, value);
  out += buffer;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0 || (length == 1 && ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f))) {
      append_escape(out, "\\x%02x", byte);
      ++i;
    } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      append_escape(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

void write_line_or_stop(std::FILE* stream, std::string_view stream_name, std::string_view line) {
  std::string text = terminal_text(line);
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
