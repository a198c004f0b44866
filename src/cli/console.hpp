#pragma once
// Console output of the commands. A line that cannot be written is a fatal stop: the program
// ends at once with status 101 and "failed printing to <stream>: <reason>" on standard error.
#include <cstdio>
#include <string_view>

namespace kolvi::cli {

// A result line of a command on standard output, with a line break.
void print_line(std::string_view line);
// A notice (heartbeat, tunnel client) on standard error, with a line break.
void print_notice(std::string_view line);
// Writes `line` and a line break to `stream` and flushes it; on failure stops the program,
// naming the stream as `stream_name`.
void write_line_or_stop(std::FILE* stream, std::string_view stream_name, std::string_view line);

// Writes "<message>\n" to standard error (a failure of that write is ignored) and ends the
// process with status 101 at once, from any thread.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace kolvi::cli
