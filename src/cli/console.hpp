#pragma once
// Console output of the commands. A line that cannot be written is a fatal stop: the program
// ends at once with status 101 and "failed printing to <stream>: <reason>" on standard error.
#include <cstdio>
#include <string>
#include <string_view>

namespace kolvi::cli {

// A result line of a command on standard output, with a line break.
void print_line(std::string_view line);
// A notice (heartbeat, tunnel client) on standard error, with a line break.
void print_notice(std::string_view line);
// `text` made safe to show on a terminal. Lines carry words of the web app and the relay, which
// could otherwise move the cursor, rewrite the screen or set the window title: every control
// character but line breaks and tabs (C0, DEL, C1) and every byte that is not well-formed UTF-8
// is shown as an escape instead, \x1b or \u009b.
std::string terminal_text(std::string_view text);

// Writes `line` and a line break to `stream` and flushes it; on failure stops the program,
// naming the stream as `stream_name`.
void write_line_or_stop(std::FILE* stream, std::string_view stream_name, std::string_view line);

// Writes "<message>\n" to standard error (a failure of that write is ignored) and ends the
// process with status 101 at once, from any thread.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace kolvi::cli
