#pragma once
// The command line: the parsed `Cli` value and the parser that produces it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "base/uuid.hpp"

namespace kolvi::cli {

// An IP address and a port, as the relay's --listen takes it (no host names).
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  uint16_t port = 0;

  // Reads "127.0.0.1:4100" or "[::1]:4100". nullopt on anything else.
  static std::optional<SocketAddress> parse(std::string_view text) noexcept;
  // The address alone: "127.0.0.1", "::1".
  std::string ip_text() const;
  // "127.0.0.1:4100", "[::1]:4100".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Login {};
struct Status {};
struct Share {
  uint16_t port = 0;
  Uuid project;
  uint16_t gateway_port = 4100;
  std::optional<Url> preview_url;
  bool tunnel = false;
};
struct Stop {
  Uuid project;
};
struct Relay {
  SocketAddress listen;
  std::vector<Url> origins;
  std::string secret;
};
using CliCommand = std::variant<Login, Status, Share, Stop, Relay>;

struct Cli {
  Url app;
  CliCommand command;
};

// What the parser does instead of returning a Cli: help, version or a refusal.
// Deliberately not a std::exception, so no command's catch-all can swallow it.
struct CliExit {
  std::string text;  // written as is
  bool to_stderr = false;
  int code = 0;
};

inline constexpr std::string_view program_name = "kolvi";
inline constexpr std::string_view program_version = "0.1.1";
inline constexpr std::string_view default_app_origin = "https://kolvi.app";

// The default of --gateway-port as text.
const std::string& default_gateway_port();

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses `args` (args[0] names the program) against the command table, with `env` for the
// environment fallbacks. Pure: nothing is printed and the process is not ended.
std::variant<Cli, CliExit> cli_from_args(const std::vector<std::string>& args, const EnvLookup& env);

// The process's own arguments and environment through cli_from_args. Throws CliExit on help,
// version or a refused command line; the runtime writes it and exits with its code.
Cli cli_from_arg_matches();

// Remembered by the entry point for cli_from_arg_matches.
void set_process_arguments(int argc, char** argv);

}  // namespace kolvi::cli
