/*
 * Turns the process's arguments and environment into a Cli value: the app origin plus one
 * subcommand with its typed values. cli_command builds the command table; Parser reads the
 * top-level options up to the first operand, which names the subcommand, then that subcommand's
 * options and positionals, fills what is left from the environment and defaults, and checks
 * required arguments. Help, version and every refusal leave by throwing CliExit, which
 * cli_from_args returns in its variant. set_process_arguments must store argv before
 * cli_from_arg_matches reads it.
 */
#include "cli/cli.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "base/utf8.hpp"

namespace kolvi::cli {
namespace {

// ---------------------------------------------------------------------------------------------
// The command table.

enum class Kind { Url, Uuid, Port, Socket, Text, Flag };

// Every member has a default, so the table below names only what differs from it.
struct ArgDef {
  // Key in Matches and the name command_of looks up; it can differ from long_name, as
  // "gateway_port" does from "gateway-port".
  std::string id{};
  std::string long_name{};  // empty for the positional
  std::string value_name{};
  Kind kind = Kind::Text;
  bool required = false;
  // finish parses it like a command-line value, so the text must pass parse_value for its kind.
  std::optional<std::string> default_value{};
  // Environment variable that finish consults when the command line gave no value.
  std::string env{};
  std::string help{};
  bool repeatable = false;  // values are appended and each is split at ','
  bool hide_env_value = false;
  // Marks --app, which may come before or after the subcommand name; finish skips it at the level
  // whose counterpart got it on the command line.
  bool global = false;

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != Kind::Flag; }
  // As written in usage and error texts: "<PORT>", "--project <PROJECT>", "--tunnel".
  std::string display() const {
    if (positional()) return "<" + value_name + ">";
    std::string out = "--" + long_name;
    if (takes_value()) out += " <" + value_name + ">";
    return out;
  }
};

// A command and its arguments; the top command holds the subcommands, and the subcommands shown
// hold none.
struct CommandDef {
  std::string name{};
  std::string about{};
  std::vector<ArgDef> args{};  // declaration order; the global --app comes first
  std::vector<CommandDef> subcommands{};
  // Set only on the program's own command, which adds <COMMAND> to usage and accepts --version.
  bool top = false;

  const ArgDef* find_long(std::string_view name) const {
    for (const auto& a : args)
      if (!a.positional() && a.long_name == name) return &a;
    return nullptr;
  }
  // Counts among positionals only, in declaration order, and returns null past the last.
  const ArgDef* positional(size_t index) const {
    for (const auto& a : args) {
      if (!a.positional()) continue;
      if (index == 0) return &a;
      --index;
    }
    return nullptr;
  }
  bool has_positionals() const { return positional(0) != nullptr; }
  const CommandDef* find_subcommand(std::string_view name) const {
    for (const auto& s : subcommands)
      if (s.name == name) return &s;
    return nullptr;
  }
};

constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";

// The --app every command takes, before or after the command's name.
ArgDef app_arg() {
  // Also placed on the top command, so "--app" is read at either level.
  return {.id = "app",
          .long_name = "app",
          .value_name = "APP",
          .kind = Kind::Url,
          .default_value = std::string(default_app_origin),
          .env = "KOLVI_APP_ORIGIN",
          .global = true};
}

ArgDef project_arg() {
  return {.id = "project", .long_name = "project", .value_name = "PROJECT", .kind = Kind::Uuid, .required = true};
}

// Built afresh on each use; cheap, and nothing of it outlives a parse.
CommandDef cli_command() {
  CommandDef login{.name = "login", .about = "Pair this device with a verified kolvi account", .args = {app_arg()}};
  CommandDef status{.name = "status", .about = "List projects and their preview status", .args = {app_arg()}};
  CommandDef share{
      .name = "share",
      .about = "Share one explicitly selected local port",
      .args = {
          app_arg(),
          {.id = "port", .value_name = "PORT", .kind = Kind::Port, .required = true},
          project_arg(),
          {.id = "gateway_port",
           .long_name = "gateway-port",
           .value_name = "GATEWAY_PORT",
           .kind = Kind::Port,
           .default_value = default_gateway_port()},
          {.id = "preview_url",
           .long_name = "preview-url",
           .value_name = "PREVIEW_URL",
           .kind = Kind::Url,
           .help = "Use a configured HTTPS preview hostname or custom tunnel origin"},
          {.id = "tunnel",
           .long_name = "tunnel",
           .value_name = "TUNNEL",
           .kind = Kind::Flag,
           .help = "Connect outbound to the preview relay over WebSocket instead of binding only locally"},
      }};
  CommandDef stop{.name = "stop", .about = "Stop the selected project's active preview", .args = {app_arg(), project_arg()}};
  CommandDef relay{
      .name = "relay",
      .about = "Run the preview WebSocket reverse-tunnel relay (VPS operator service)",
      .args = {
          app_arg(),
          {.id = "listen",
           .long_name = "listen",
           .value_name = "LISTEN",
           .kind = Kind::Socket,
           .default_value = "127.0.0.1:4100",
           .env = "KOLVI_RELAY_LISTEN"},
          {.id = "origins",
           .long_name = "origins",
           .value_name = "ORIGINS",
           .kind = Kind::Url,
           .env = "KOLVI_PREVIEW_ORIGINS",
           .repeatable = true},
          {.id = "secret",
           .long_name = "secret",
           .value_name = "SECRET",
           .kind = Kind::Text,
           .required = true,
           .env = "KOLVI_RELAY_SECRET",
           .hide_env_value = true},  // a secret is never shown
      }};
  // The top command takes only --app; its operand, the subcommand name, is handled in run.
  return {.name = std::string(program_name),
          .about = "Share a local app for client review",
          .args = {app_arg()},
          .subcommands = {login, status, share, stop, relay},
          .top = true};
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Invalid sequences become U+FFFD, so the text can be shown.
std::string lossy_utf8(std::string_view s) {
  // Each step appends either the bytes decode_utf8 consumed or one replacement character.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (!decode_utf8(s, i))
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::vector<long> code_points(std::string_view s) {
  std::vector<long> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = decode_utf8(s, i);
    // -1 stands for an undecodable sequence.
    out.push_back(c ? static_cast<long>(*c) : -1);
  }
  return out;
}

// Jaro similarity, for "a similar ... exists" tips.
double jaro(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Match window: half the longer length less one, or 0 for texts of one character.
  const size_t range = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > range ? i - range : 0;
    const size_t hi = std::min(i + range + 1, b.size());
    for (size_t j = lo; j < hi; ++j) {
      // Each position of b matches at most once, and the first free match wins.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched characters of both texts in order, counting mismatched pairs and halving the
  // count. Example "lgoin" against "login": window 1, five matches, g/o and o/g differ, so one
  // transposition and (1 + 1 + 4/5) / 3 ≈ 0.93.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions) / m) / 3.0;
}

std::optional<std::string> most_similar(std::string_view input, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // A candidate must score above 0.7, and ties keep the earlier one.
  double best_score = 0.7;
  for (const auto& c : candidates) {
    const double score = jaro(input, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// Reads a signed 64-bit decimal; a refusal gives the reason the command line shows.
std::optional<std::string> read_i64(std::string_view text, int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    // A lone sign has no digits.
    if (text.size() == 1) return "invalid digit found in string";
  }
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return "invalid digit found in string";
    const int digit = c - '0';
    // Refuses before value * 10 - digit could fall below INT64_MIN.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" accumulates to INT64_MIN, which has no positive counterpart.
    if (value == std::numeric_limits<int64_t>::min()) return "number too large to fit in target type";
    value = -value;
  }
  out = value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

using Value = std::variant<Url, Uuid, uint16_t, SocketAddress, std::string, bool>;
// Where a slot's values came from; record replaces the values when a new source arrives and
// appends when it is the same.
enum class Source { Default, Env, CommandLine };

struct Matched {
  std::vector<Value> values;
  Source source = Source::Default;
};

struct Matches {
  std::map<std::string, Matched, std::less<>> by_id;
  // Ids filled from the environment are added too, since record counts every source but Default.
  std::vector<std::string> used;  // ids given explicitly, in order of appearance
  size_t positionals = 0;

  // True for environment values as well as command-line ones.
  bool explicit_value(std::string_view id) const {
    auto it = by_id.find(id);
    return it != by_id.end() && it->second.source != Source::Default;
  }
  const Matched* find(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  }
};

struct ValueRefused {
  std::string reason;
};

Value parse_value(const ArgDef& arg, const std::string& text) {
  switch (arg.kind) {
    case Kind::Url:
      try {
        return Url::parse(text);
      } catch (const std::exception& e) {
        throw ValueRefused{e.what()};
      }
    case Kind::Uuid: {
      auto uuid = Uuid::parse(text);
      if (!uuid) throw ValueRefused{Uuid::parse_error(text)};
      return *uuid;
    }
    case Kind::Port: {
      int64_t n = 0;
      if (auto reason = read_i64(text, n)) throw ValueRefused{*reason};
      // The range is checked on the full 64-bit value, so "70000" is refused as "70000 is not in
      // 0..=65535", and "-1" likewise.
      if (n < 0 || n > 65535) throw ValueRefused{std::to_string(n) + " is not in 0..=65535"};
      return static_cast<uint16_t>(n);
    }
    case Kind::Socket: {
      auto addr = SocketAddress::parse(text);
      if (!addr) throw ValueRefused{"invalid socket address syntax"};
      return *addr;
    }
    case Kind::Text:
      return text;
    case Kind::Flag:
      return true;
  }
  // Reached only for a kind outside the enumerators.
  throw ValueRefused{"unsupported value"};
}

template <class T>
T one(const Matches& m, std::string_view id) {
  // Called only for ids that are required or have a default, so after a successful parse find
  // never returns null here.
  return std::get<T>(m.find(id)->values.at(0));
}

// The command and its values, from a parse that succeeded: every required value is there.
CliCommand command_of(const CommandDef& sub, const Matches& m) {
  if (sub.name == "login") return Login{};
  if (sub.name == "status") return Status{};
  if (sub.name == "share") {
    Share s;
    s.port = one<uint16_t>(m, "port");
    s.project = one<Uuid>(m, "project");
    s.gateway_port = one<uint16_t>(m, "gateway_port");
    if (auto* given = m.find("preview_url")) s.preview_url = std::get<Url>(given->values.at(0));
    if (auto* given = m.find("tunnel")) s.tunnel = std::get<bool>(given->values.at(0));
    return s;
  }
  if (sub.name == "stop") return Stop{one<Uuid>(m, "project")};
  // Any name besides the four above is relay.
  Relay r;
  r.listen = one<SocketAddress>(m, "listen");
  if (auto* given = m.find("origins"))
    for (const auto& v : given->values) r.origins.push_back(std::get<Url>(v));
  r.secret = one<std::string>(m, "secret");
  return r;
}

// Reads the command line against the command table. Help, version and refusals leave as a
// thrown CliExit, with the texts and usage lines the refusal calls for.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, const EnvLookup& env) : args_(args), env_(env) {
    // bin_ is argv[0] without its directory, e.g. "/opt/x/tool" gives "tool", in lossy UTF-8.
    std::string_view argv0 = args.empty() ? std::string_view() : std::string_view(args[0]);
    if (auto slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    bin_ = argv0.empty() ? std::string(program_name) : lossy_utf8(argv0);
  }

  Cli run() {
    const CommandDef top = cli_command();
    Matches top_matches;
    const CommandDef* sub = nullptr;
    Matches sub_matches;
    // Options of the program itself, up to the first operand: the command's name.
    read_tokens(top, top_matches, 1, [&](size_t i, bool escaped) {
      // Reached for the first operand after index 0, the program path; it names the subcommand,
      // whose tokens are read here before false ends the top-level reading.
      const std::string& tok = args_[i];
      require_utf8(top, tok);
      // An operand after "--" cannot name a subcommand.
      if (escaped) unexpected_argument(top, top_matches, tok, false);
      if (tok == "help") help_subcommand(top, i + 1);
      sub = top.find_subcommand(tok);
      if (!sub) unrecognized_subcommand(top, tok);
      // Only a command-line --app before the name counts; one from the environment or a default
      // lets the subcommand fill its own.
      const bool app_given = top_matches.explicit_value("app") &&
                             top_matches.find("app")->source == Source::CommandLine;
      parse_subcommand(*sub, sub_matches, i + 1, app_given);
      return false;
    });
    const Matched* sub_app = sub_matches.find("app");
    const bool app_given_below = sub_app && sub_app->source == Source::CommandLine;
    // The top level fills --app from the environment or default only when none was given after the
    // subcommand name.
    finish(top, top_matches, !app_given_below);
    if (!sub) {
      // A bare invocation prints help as a refusal; if KOLVI_APP_ORIGIN is set, finish has already
      // put app in used, so the "requires a subcommand" error shows instead.
      if (top_matches.used.empty()) throw CliExit{render_help(top), true, 2};
      std::string message = "'" + bin_ + "' requires a subcommand but one was not provided\n  [subcommands: ";
      for (const auto& s : top.subcommands) message += s.name + ", ";
      message += "help]";
      fail(message, {}, help_usage(top));
    }

    // A command-line --app after the name wins over any before it.
    const Matched* app = app_given_below ? sub_app : top_matches.find("app");
    return Cli{std::get<Url>(app->values.at(0)), command_of(*sub, sub_matches)};
  }

 private:
  // A lone "-" is an operand.
  static bool is_option(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

  std::string usage_name(const CommandDef& cmd) const { return cmd.top ? bin_ : bin_ + " " + cmd.name; }

  // ---- output texts

  std::string help_usage(const CommandDef& cmd) const {
    // Example for share: "<bin> share [OPTIONS] --project <PROJECT> <PORT>".
    std::string out = usage_name(cmd);
    bool optional_options = false;
    for (const auto& a : cmd.args)
      if (!a.positional() && !a.required) optional_options = true;
    if (optional_options) out += " [OPTIONS]";
    for (const auto& a : cmd.args)
      if (!a.positional() && a.required) out += " " + a.display();
    for (const auto& a : cmd.args)
      if (a.positional()) out += a.required ? " " + a.display() : " [" + a.value_name + "]";
    if (cmd.top) out += " <COMMAND>";
    return out;
  }

  // The usage that names what is required and what was given.
  std::string smart_usage(const CommandDef& cmd, const std::vector<std::string>& used) const {
    // Required options first, then the options given, each once, then the positionals that are
    // required or given; no [OPTIONS] marker.
    std::string out = usage_name(cmd);
    std::vector<const ArgDef*> options;
    auto add = [&](const ArgDef* a) {
      if (std::find(options.begin(), options.end(), a) == options.end()) options.push_back(a);
    };
    for (const auto& a : cmd.args)
      if (!a.positional() && a.required) add(&a);
    for (const auto& id : used)
      for (const auto& a : cmd.args)
        if (!a.positional() && a.id == id) add(&a);
    for (const auto* a : options) out += " " + a->display();
    for (const auto& a : cmd.args) {
      if (!a.positional()) continue;
      if (a.required || std::find(used.begin(), used.end(), a.id) != used.end()) out += " " + a.display();
    }
    if (cmd.top) out += " <COMMAND>";
    return out;
  }

  std::string usage_for(const CommandDef& cmd, const Matches& m) const {
    std::vector<std::string> used;
    // Only optional arguments that were given make the usage differ from the plain one.
    for (const auto& id : m.used)
      for (const auto& a : cmd.args)
        if (a.id == id && !a.required) used.push_back(id);
    return used.empty() ? help_usage(cmd) : smart_usage(cmd, used);
  }

  struct Entry {
    std::string left;
    std::string help;
  };

  static std::string render_section(const std::string& heading, const std::vector<Entry>& entries) {
    size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.left.size());
    std::string out = heading + ":";
    for (const auto& e : entries) {
      out += "\n" + e.left;
      // The help column starts two spaces past the widest left part of its section.
      if (!e.help.empty()) out += std::string(width - e.left.size() + 2, ' ') + e.help;
    }
    return out;
  }

  std::string arg_help(const ArgDef& a) const {
    std::vector<std::string> parts;
    if (!a.help.empty()) parts.push_back(a.help);
    if (!a.env.empty()) {
      if (a.hide_env_value) {
        parts.push_back("[env: " + a.env + "]");
      } else {
        // Shows the variable's current value, empty when unset, unless hide_env_value keeps it
        // out, as it does for the relay secret.
        auto value = env_(a.env);
        parts.push_back("[env: " + a.env + "=" + lossy_utf8(value.value_or("")) + "]");
      }
    }
    if (a.default_value) parts.push_back("[default: " + *a.default_value + "]");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }

  std::string render_help(const CommandDef& cmd) const {
    std::string out = cmd.about + "\n\nUsage: " + help_usage(cmd) + "\n\n";
    std::vector<std::string> sections;
    if (!cmd.subcommands.empty()) {
      std::vector<Entry> entries;
      for (const auto& s : cmd.subcommands) entries.push_back({"  " + s.name, s.about});
      entries.push_back({"  help", std::string(help_about)});
      sections.push_back(render_section("Commands", entries));
    }
    std::vector<Entry> positionals, options;
    for (const auto& a : cmd.args) {
      if (a.positional())
        positionals.push_back({"  " + a.display(), arg_help(a)});
      else
        options.push_back({"      " + a.display(), arg_help(a)});
    }
    options.push_back({"  -h, --help", "Print help"});
    if (cmd.top) options.push_back({"  -V, --version", "Print version"});
    if (!positionals.empty()) sections.push_back(render_section("Arguments", positionals));
    sections.push_back(render_section("Options", options));
    for (size_t k = 0; k < sections.size(); ++k) out += (k ? "\n\n" : "") + sections[k];
    return out + "\n";
  }

  std::string render_help_of_help() const {
    return std::string(help_about) + "\n\nUsage: " + bin_ +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  }

  [[noreturn]] void fail(const std::string& message, const std::vector<std::string>& tips,
                         std::optional<std::string> usage) const {
    // The output is "error: " and the message, a blank line and the tips when there are any, the
    // usage, then the pointer to --help; refusals carry true and status 2, where help and version
    // carry false and 0.
    std::string out = "error: " + message;
    if (!tips.empty()) out += "\n";
    for (const auto& t : tips) out += "\n  tip: " + t;
    if (usage) out += "\n\nUsage: " + *usage;
    out += "\n\nFor more information, try '--help'.\n";
    throw CliExit{out, true, 2};
  }

  // ---- errors

  void require_utf8(const CommandDef& cmd, std::string_view text) const {
    if (!is_valid_utf8(text)) fail("invalid UTF-8 was detected in one or more arguments", {}, help_usage(cmd));
  }

  [[noreturn]] void unexpected_argument(const CommandDef& cmd, const Matches& m, const std::string& shown,
                                        bool flag_like) const {
    std::vector<std::string> tips;
    // The "--" tip is offered only for option-like tokens on a command that has positionals.
    if (flag_like && cmd.has_positionals())
      tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
    // Option-like tokens get the usage that reflects what was given; operands get the plain one.
    fail("unexpected argument '" + shown + "' found", tips, flag_like ? usage_for(cmd, m) : help_usage(cmd));
  }

  [[noreturn]] void unrecognized_subcommand(const CommandDef& cmd, const std::string& name) const {
    std::vector<std::string> names;
    for (const auto& s : cmd.subcommands) names.push_back(s.name);
    names.push_back("help");
    std::vector<std::string> tips;
    if (auto similar = most_similar(name, names)) tips.push_back("a similar subcommand exists: '" + *similar + "'");
    fail("unrecognized subcommand '" + name + "'", tips, help_usage(cmd));
  }

  // ---- the pieces of a parse

  void option(const CommandDef& cmd, Matches& m, size_t& i) {
    const std::string& tok = args_[i];
    // is_option guarantees a second character; a single leading '-', as in "-h", goes to
    // short_options.
    if (tok[1] != '-') {
      short_options(cmd, m, tok);
      return;
    }
    const auto eq = tok.find('=');
    // "--name=value" splits at the first '='; the value may be empty, so "--gateway-port=" fails
    // as an empty integer.
    const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = tok.substr(eq + 1);
    require_utf8(cmd, name);

    const bool is_help = name == "help";
    const bool is_version = cmd.top && name == "version";
    if (is_help || is_version) {
      if (attached) {
        require_utf8(cmd, *attached);
        fail("unexpected value '" + *attached + "' for '--" + name + "' found; no more were expected", {},
             usage_for(cmd, m));
      }
      if (is_help) throw CliExit{render_help(cmd), false, 0};
      throw CliExit{version_text(), false, 0};
    }

    const ArgDef* arg = cmd.find_long(name);
    if (!arg) {
      std::vector<std::string> longs;
      for (const auto& a : cmd.args)
        if (!a.positional()) longs.push_back(a.long_name);
      longs.push_back("help");
      if (cmd.top) longs.push_back("version");
      if (auto similar = most_similar(name, longs))
        fail("unexpected argument '--" + name + "' found", {"a similar argument exists: '--" + *similar + "'"},
             usage_for(cmd, m));
      // With no similar name, the plain unexpected-argument error follows.
      unexpected_argument(cmd, m, "--" + name, true);
    }
    // Only an earlier command-line value can trip this, since environment and defaults are filled
    // after reading.
    if (!arg->repeatable && m.explicit_value(arg->id))
      fail("the argument '" + arg->display() + "' cannot be used multiple times", {}, help_usage(cmd));

    if (!arg->takes_value()) {
      if (attached) {
        require_utf8(cmd, *attached);
        fail("unexpected value '" + *attached + "' for '" + arg->display() + "' found; no more were expected", {},
             usage_for(cmd, m));
      }
      record(m, *arg, {true}, Source::CommandLine);
      return;
    }
    std::string value;
    // A following option-like token is not taken as the value, so "--project -x" fails for lack of
    // a value.
    if (attached) {
      value = *attached;
    } else if (i + 1 < args_.size() && !is_option(args_[i + 1])) {
      value = args_[++i];
    } else {
      fail("a value is required for '" + arg->display() + "' but none was supplied", {}, std::nullopt);
    }
    record(m, *arg, parse_values(cmd, *arg, value), Source::CommandLine);
  }

  void short_options(const CommandDef& cmd, Matches& m, const std::string& tok) {
    // Every branch throws, so only the first character after '-' decides: "-hx" prints help, and
    // "-xh" is refused for "-x".
    for (size_t k = 1; k < tok.size();) {
      const size_t start = k;
      const auto c = decode_utf8(tok, k);
      if (!c) require_utf8(cmd, tok);
      if (c == U'h') throw CliExit{render_help(cmd), false, 0};
      if (c == U'V' && cmd.top) throw CliExit{version_text(), false, 0};
      unexpected_argument(cmd, m, "-" + tok.substr(start, k - start), true);
    }
  }

  std::vector<Value> parse_values(const CommandDef& cmd, const ArgDef& arg, const std::string& text) {
    require_utf8(cmd, text);
    std::vector<std::string> pieces;
    // Repeatable values split at every comma, and empty pieces are kept and parsed like the rest,
    // so "a,,b" gives three.
    if (arg.repeatable) {
      size_t start = 0;
      for (;;) {
        const auto comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      pieces.push_back(text);
    }
    std::vector<Value> values;
    for (const auto& p : pieces) {
      try {
        values.push_back(parse_value(arg, p));
      } catch (const ValueRefused& refused) {
        // One bad piece refuses the whole argument, naming that piece.
        fail("invalid value '" + p + "' for '" + arg.display() + "': " + refused.reason, {}, std::nullopt);
      }
    }
    return values;
  }

  static void record(Matches& m, const ArgDef& arg, std::vector<Value> values, Source source) {
    auto& slot = m.by_id[arg.id];
    // An id joins used the first time it gets a value that is not a default.
    if (source != Source::Default && slot.source == Source::Default) m.used.push_back(arg.id);
    // Values from a new source replace the old ones; repeated command-line values of a repeatable
    // argument append.
    if (slot.source != source) slot.values.clear();
    slot.source = source;
    for (auto& v : values) slot.values.push_back(std::move(v));
  }

  // Reads args_ from `i` on: options go to option() until a "--", every other token to
  // `operand(index, after_double_dash)`, which returns false to end the reading.
  template <class Operand>
  void read_tokens(const CommandDef& cmd, Matches& m, size_t i, Operand&& operand) {
    bool escaped = false;
    for (; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      // Only the first "--" escapes; a later one is an operand.
      if (!escaped && tok == "--") {
        escaped = true;
        continue;
      }
      if (!escaped && is_option(tok)) {
        option(cmd, m, i);
        continue;
      }
      if (!operand(i, escaped)) return;
    }
  }

  void parse_subcommand(const CommandDef& cmd, Matches& m, size_t i, bool app_given_above) {
    read_tokens(cmd, m, i, [&](size_t at, bool) {
      const std::string& tok = args_[at];
      // Positionals fill in declaration order, and one too many is an unexpected argument.
      const ArgDef* slot = cmd.positional(m.positionals);
      if (!slot) {
        require_utf8(cmd, tok);
        unexpected_argument(cmd, m, tok, false);
      }
      record(m, *slot, parse_values(cmd, *slot, tok), Source::CommandLine);
      ++m.positionals;
      return true;
    });
    // The --app before the subcommand name counts like one after it.
    finish(cmd, m, !app_given_above);
    std::vector<const ArgDef*> missing;
    // Missing options are listed before missing positionals, and the usage adds them to what was
    // given.
    for (const auto& a : cmd.args)
      if (a.required && !a.positional() && !m.find(a.id)) missing.push_back(&a);
    for (const auto& a : cmd.args)
      if (a.required && a.positional() && !m.find(a.id)) missing.push_back(&a);
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      std::vector<std::string> used = m.used;
      for (const auto* a : missing) {
        message += "\n  " + a->display();
        used.push_back(a->id);
      }
      fail(message, {}, smart_usage(cmd, used));
    }
  }

  // Environment fallbacks, then defaults, for what the command line left out.
  void finish(const CommandDef& cmd, Matches& m, bool with_app) {
    for (const auto& a : cmd.args) {
      if (m.find(a.id) || a.env.empty() || (a.global && !with_app)) continue;
      // Environment values pass through parse_values, so a bad one fails as an invalid value just
      // as on the command line.
      if (auto value = env_(a.env)) record(m, a, parse_values(cmd, a, *value), Source::Env);
    }
    for (const auto& a : cmd.args) {
      if (m.find(a.id) || !a.default_value || (a.global && !with_app)) continue;
      // Defaults are parsed too, so each default text must be a valid value of its kind.
      record(m, a, parse_values(cmd, a, *a.default_value), Source::Default);
    }
  }

  [[noreturn]] void help_subcommand(const CommandDef& top, size_t i) const {
    const CommandDef* cmd = &top;
    bool help_itself = false;
    // "help share" prints share's help with status 0; "help help" prints help's own help, and any
    // token after it is refused.
    for (; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      require_utf8(top, tok);
      if (help_itself) fail("unrecognized subcommand '" + tok + "'", {}, bin_ + " help [COMMAND]...");
      if (is_option(tok)) fail("unexpected argument '" + tok + "' found", {}, bin_ + " help [COMMAND]...");
      if (cmd->top && tok == "help") {
        help_itself = true;
        continue;
      }
      const CommandDef* next = cmd->find_subcommand(tok);
      if (!next) {
        // Only at the top level does an unknown name get a similar-name tip.
        if (cmd->top) unrecognized_subcommand(*cmd, tok);
        fail("unrecognized subcommand '" + tok + "'", {}, help_usage(*cmd));
      }
      cmd = next;
    }
    throw CliExit{help_itself ? render_help_of_help() : render_help(*cmd), false, 0};
  }

  static std::string version_text() {
    return std::string(program_name) + " " + std::string(program_version) + "\n";
  }

  // References: the Parser must not outlive the argument vector or lookup it was given.
  const std::vector<std::string>& args_;
  const EnvLookup& env_;
  std::string bin_;
};

// Filled by set_process_arguments and read by cli_from_arg_matches.
std::vector<std::string> g_process_args;

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) noexcept {
  SocketAddress out;
  std::string_view host, port;
  // A leading '[' marks a bracketed IPv6 host, as in "[::1]:4100"; otherwise the last ':' splits
  // host from port, so an unbracketed IPv6 address is read as IPv4 and refused.
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // 63 bytes keeps the copy below and its terminating zero inside buf.
  if (port.empty() || host.empty() || host.size() > 63) return std::nullopt;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits stops before the sum passes 65535.
    if (value > 65535) return std::nullopt;
  }
  out.port = static_cast<uint16_t>(value);
  char buf[64] = {};
  // inet_pton needs a NUL-terminated string, which the view is not.
  std::memcpy(buf, host.data(), host.size());
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, buf, out.ip.data()) != 1) return std::nullopt;
  return out;
}

std::string SocketAddress::ip_text() const {
  // INET6_ADDRSTRLEN is large enough for either family's text.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  const std::string p = std::to_string(port);
  return v6 ? "[" + ip_text() + "]:" + p : ip_text() + ":" + p;
}

const std::string& default_gateway_port() {
  // A static, so the returned reference stays valid for every caller.
  static const std::string value = std::to_string(4100);
  return value;
}

std::variant<Cli, CliExit> cli_from_args(const std::vector<std::string>& args, const EnvLookup& env) {
  try {
    return Parser(args, env).run();
  } catch (CliExit& exit) {
    // Help, version and refusals come back as values; anything else thrown propagates.
    return std::move(exit);
  }
}

void set_process_arguments(int argc, char** argv) {
  // Must run before cli_from_arg_matches; without it the argument list is empty and the parse,
  // finding no subcommand, refuses.
  g_process_args.assign(argv, argv + argc);
}

Cli cli_from_arg_matches() {
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  auto outcome = cli_from_args(g_process_args, env);
  // Unlike cli_from_args, hands help, version and refusals to the caller as a thrown CliExit.
  if (auto* exit = std::get_if<CliExit>(&outcome)) throw std::move(*exit);
  return std::get<Cli>(std::move(outcome));
}

}  // namespace kolvi::cli
