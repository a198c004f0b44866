/*
 * Tests for cli_from_args and SocketAddress::parse that feed argument vectors and a fake
 * environment map to the parser, then check the fields of the accepted Cli or the exact text,
 * stream and exit code of the CliExit. The parse helper puts a program path in front and turns the
 * map into an EnvLookup. parsed expects the line to be accepted and refused expects a CliExit.
 * Both record a non-fatal failure when the outcome is the other one, so a table-driven test
 * reports every bad case instead of stopping at the first. The cases cover defaults, the order of
 * command line over environment over default, the socket address grammar, refusal messages, and
 * help and version layouts.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kolvi::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Runs cli_from_args the way the process would, with args[0] naming the program and an EnvLookup
// answering only from `env`. Any name missing from the map reads as unset, so the default empty
// Env means no variable is set at all.
std::variant<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  // The usage lines quoted in the tests name the program "kolvi", which is the last path part of
  // this string (see UsageNamesTheProgramAsItWasStarted).
  args.insert(args.begin(), "/usr/local/bin/kolvi");
  // The lambda holds `env` by reference and is only called while cli_from_args runs inside this
  // function.
  return cli_from_args(args, [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

Cli parsed(std::vector<std::string> args, const Env& env = {}) {
  auto outcome = parse(std::move(args), env);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "refused (" << exit->code << "): " << exit->text;
    return Cli{Url::parse("http://refused/"), Login{}};
  }
  // Moves the Cli out of the temporary variant rather than copying its Url and command.
  return std::get<Cli>(std::move(outcome));
}

// For lines that must be refused. On acceptance the default CliExit (empty text, code 0, stdout)
// is returned, so the caller's checks on text, stream and code also fail.
CliExit refused(std::vector<std::string> args, const Env& env = {}) {
  auto outcome = parse(std::move(args), env);
  if (auto* exit = std::get_if<CliExit>(&outcome)) return *exit;
  ADD_FAILURE() << "the command line was accepted";
  return {};
}

// Canonical lowercase hyphenated form, used both as input and as the expected Uuid::to_string
// output.
constexpr const char* kProject = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// With only the required port and project, app falls back to the default origin. href adds the
// trailing "/", and gateway_port takes 4100.
TEST(CliParse, ShareTakesItsDefaults) {
  const Cli cli = parsed({"share", "3000", "--project", kProject});
  EXPECT_EQ(cli.app.href(), "https://kolvi.app/");
  const auto& share = std::get<Share>(cli.command);
  EXPECT_EQ(share.port, 3000);
  EXPECT_EQ(share.project.to_string(), kProject);
  EXPECT_EQ(share.gateway_port, 4100);
  EXPECT_FALSE(share.preview_url.has_value());
  EXPECT_FALSE(share.tunnel);
}

// Mixes "--name value" with "--name=value". After "--" the next item is a positional, so 65535
// becomes PORT. Gateway port 0 is accepted because the range is 0..=65535. The preview URL comes
// back with its host lowercased and a "/" path added.
TEST(CliParse, ShareTakesEveryOptionInEitherForm) {
  const Cli cli = parsed({"share", "--project=" + std::string(kProject), "--gateway-port", "0", "--tunnel",
                          "--preview-url=https://Preview.Example.COM", "--", "65535"});
  const auto& share = std::get<Share>(cli.command);
  EXPECT_EQ(share.port, 65535);
  EXPECT_EQ(share.gateway_port, 0);
  ASSERT_TRUE(share.preview_url.has_value());
  EXPECT_EQ(share.preview_url->href(), "https://preview.example.com/");
  EXPECT_TRUE(share.tunnel);
}

// Six spellings: hyphenated, bare hex, braced, urn-prefixed, and uppercase forms. Each must print
// as kProject, which shows that to_string always gives the lowercase hyphenated form.
TEST(CliParse, ProjectIsReadInEveryUuidForm) {
  const std::vector<std::string> forms = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const auto& form : forms) {
    const Cli cli = parsed({"stop", "--project", form});
    EXPECT_EQ(std::get<Stop>(cli.command).project.to_string(), kProject) << form;
  }
}

// Each case gives argv after the program, the environment, and the expected app href. The command
// line beats KOLVI_APP_ORIGIN, which beats the default. An environment value that would fail to
// parse is never read once the option is given.
TEST(CliParse, AppComesFromTheCommandLineThenTheEnvironmentThenTheDefault) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* app;
  };
  const Case cases[] = {
      {{"status"}, {}, "https://kolvi.app/"},
      {{"status"}, {{"KOLVI_APP_ORIGIN", "http://LOCALHOST:3000"}}, "http://localhost:3000/"},
      {{"--app", "http://cli.test", "status"}, {{"KOLVI_APP_ORIGIN", "http://env.test"}}, "http://cli.test/"},
      {{"status", "--app=http://cli.test"}, {{"KOLVI_APP_ORIGIN", "http://env.test"}}, "http://cli.test/"},
      // Given on both sides of the subcommand: the one after it wins.
      {{"--app", "http://before.test", "login", "--app", "http://after.test"}, {}, "http://after.test/"},
      // The command line wins even over an environment value that would not parse.
      {{"--app", "http://cli.test", "status"}, {{"KOLVI_APP_ORIGIN", "not a url"}}, "http://cli.test/"},
      {{"status", "--app", "http://cli.test"}, {{"KOLVI_APP_ORIGIN", "not a url"}}, "http://cli.test/"},
  };
  // The first argument is streamed so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.args, c.env).app.href(), c.app) << c.args.front();
}

// --origins takes comma-separated URLs. Repeated flags append in the order given, and any
// command-line value replaces the environment list instead of being merged with it.
TEST(CliParse, OriginsAreAppendedInOrderAndReplaceTheEnvironment) {
  auto origins = [](const Cli& cli) {
    std::vector<std::string> out;
    for (const auto& u : std::get<Relay>(cli.command).origins) out.push_back(u.href());
    return out;
  };
  // KOLVI_RELAY_SECRET is set in every case because relay refuses to run without a secret (see the
  // relay case in WholeTexts).
  const Env env = {{"KOLVI_RELAY_SECRET", "s"}, {"KOLVI_PREVIEW_ORIGINS", "https://env-a.test,https://env-b.test"}};
  EXPECT_EQ(origins(parsed({"relay", "--origins", "https://a.test,https://b.test", "--origins=https://c.test"}, env)),
            (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/"}));
  EXPECT_EQ(origins(parsed({"relay"}, env)), (std::vector<std::string>{"https://env-a.test/", "https://env-b.test/"}));
  // With no --origins and no KOLVI_PREVIEW_ORIGINS the list is empty rather than refused.
  EXPECT_TRUE(origins(parsed({"relay"}, {{"KOLVI_RELAY_SECRET", "s"}})).empty());
}

// The secret is passed through byte for byte, spaces included. "[::1]:0" shows that port 0 is a
// valid listen port.
TEST(CliParse, RelayTakesSecretAndListenFromTheEnvironment) {
  const Cli cli = parsed({"relay"}, {{"KOLVI_RELAY_SECRET", "  s3cret "}, {"KOLVI_RELAY_LISTEN", "[::1]:0"}});
  const auto& relay = std::get<Relay>(cli.command);
  EXPECT_EQ(relay.secret, "  s3cret ");  // unchanged: the relay command decides what blank means
  EXPECT_EQ(relay.listen.to_string(), "[::1]:0");

  const Cli defaults = parsed({"relay", "--secret", "x"});
  // The default listen address when neither --listen nor KOLVI_RELAY_LISTEN is given.
  EXPECT_EQ(std::get<Relay>(defaults.command).listen.to_string(), "127.0.0.1:4100");
  // --secret on the command line wins over the environment value.
  EXPECT_EQ(std::get<Relay>(parsed({"relay", "--secret", "x"}, {{"KOLVI_RELAY_SECRET", "env"}}).command).secret, "x");
}

// The accepted grammar is a strict dotted quad, or an IPv6 address in brackets, then ":" and a
// decimal port of at most 65535. Names, a missing port, IPv4 shorthand ("127.1"), leading zeros
// ("01"), unbracketed IPv6 and bracketed IPv4 are refused. Output compresses IPv6:
// "[0:0:0:0:0:0:0:1]" prints as "[::1]", and an IPv4-mapped address keeps its dotted tail.
TEST(SocketAddressParse, TakesIpAddressesAndPortsOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:4100", "127.0.0.1:4100"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"[0:0:0:0:0:0:0:1]:8080", "[::1]:8080"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"localhost:4100", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.1:80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddress::parse(c.text);
    if (!c.shown) {
      EXPECT_FALSE(addr.has_value()) << c.text;
      continue;
    }
    // ASSERT ends the test here so the optional is never dereferenced when empty.
    ASSERT_TRUE(addr.has_value()) << c.text;
    EXPECT_EQ(addr->to_string(), c.shown);
  }
}

// Value errors name the value, the argument in its usage form ("<PORT>" or "--flag <VALUE>") and
// the reason from the type's reader. A leading "-1" is taken for an unknown flag, but after "--"
// it is read as a value and fails the range check. A value past the 64-bit range gets its own
// overflow reason, and "--gateway-port=" supplies an empty string rather than no value.
TEST(CliRefusal, ValueErrorsCarryTheTypesReason) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"share", "70000", "--project", kProject}, "error: invalid value '70000' for '<PORT>': 70000 is not in 0..=65535"},
      {{"share", "-1", "--project", kProject}, "error: unexpected argument '-1' found"},
      {{"share", "--", "-1", "--project", kProject}, "error: invalid value '-1' for '<PORT>': -1 is not in 0..=65535"},
      {{"share", "30x0", "--project", kProject}, "error: invalid value '30x0' for '<PORT>': invalid digit found in string"},
      {{"share", "3000", "--gateway-port=", "--project", kProject},
       "error: invalid value '' for '--gateway-port <GATEWAY_PORT>': cannot parse integer from empty string"},
      {{"share", "99999999999999999999", "--project", kProject},
       "error: invalid value '99999999999999999999' for '<PORT>': number too large to fit in target type"},
      {{"--app", "kolvi.app", "status"}, "error: invalid value 'kolvi.app' for '--app <APP>': relative URL without a base"},
      {{"relay", "--secret", "s", "--listen", "localhost:4100"},
       "error: invalid value 'localhost:4100' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"relay", "--secret", "s", "--origins", "https://a.test,/b"},
       "error: invalid value '/b' for '--origins <ORIGINS>': relative URL without a base"},
  };
  for (const auto& c : cases) {
    const CliExit exit = refused(c.args);
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(exit.to_stderr);
    // Compares only the first line. If the text has no newline, find gives npos and substr(0,
    // npos) is the whole text.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.first_line);
  }
  // A value error has no usage line.
  EXPECT_EQ(refused({"share", "70000", "--project", kProject}).text,
            "error: invalid value '70000' for '<PORT>': 70000 is not in 0..=65535\n\n"
            "For more information, try '--help'.\n");
}

// The expected text is built from Uuid::parse_error, so this test holds whatever wording the UUID
// reader uses.
TEST(CliRefusal, UuidErrorsUseTheUuidReadersReason) {
  const CliExit exit = refused({"stop", "--project", "nope"});
  EXPECT_EQ(exit.text, "error: invalid value 'nope' for '--project <PROJECT>': " + Uuid::parse_error("nope") +
                           "\n\nFor more information, try '--help'.\n");
}

// Exact stderr texts for structural refusals. The usage line depends on the case. It lists only
// required arguments when some are missing and adds "[OPTIONS]" for unexpected or repeated ones.
// In the "-x" case it shows the --gateway-port already given. A flag such as --tunnel is not taken
// as the value of a preceding --project. Invalid UTF-8 is refused the same way whether it comes
// from argv or from KOLVI_RELAY_SECRET. A top-level --app or KOLVI_APP_ORIGIN without a subcommand
// is an error, not help.
TEST(CliRefusal, WholeTexts) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* text;
  };
  const Case cases[] = {
      {{"--app", "http://x.test"},
       {},
       "error: 'kolvi' requires a subcommand but one was not provided\n"
       "  [subcommands: login, status, share, stop, relay, help]\n\n"
       "Usage: kolvi [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{},
       {{"KOLVI_APP_ORIGIN", "http://x.test"}},
       "error: 'kolvi' requires a subcommand but one was not provided\n"
       "  [subcommands: login, status, share, stop, relay, help]\n\n"
       "Usage: kolvi [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "3000"},
       {},
       "error: the following required arguments were not provided:\n"
       "  --project <PROJECT>\n\n"
       "Usage: kolvi share --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"share"},
       {},
       "error: the following required arguments were not provided:\n"
       "  --project <PROJECT>\n"
       "  <PORT>\n\n"
       "Usage: kolvi share --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"relay"},
       {},
       "error: the following required arguments were not provided:\n"
       "  --secret <SECRET>\n\n"
       "Usage: kolvi relay --secret <SECRET>\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "3000", "--project"},
       {},
       "error: a value is required for '--project <PROJECT>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "--project", "--tunnel", "3000"},
       {},
       "error: a value is required for '--project <PROJECT>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {{"status", "--version"},
       {},
       "error: unexpected argument '--version' found\n\n"
       "Usage: kolvi status [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "3000", "4000", "--project", kProject},
       {},
       "error: unexpected argument '4000' found\n\n"
       "Usage: kolvi share [OPTIONS] --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "3000", "--projet", kProject},
       {},
       "error: unexpected argument '--projet' found\n\n"
       "  tip: a similar argument exists: '--project'\n\n"
       "Usage: kolvi share [OPTIONS] --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "--gateway-port", "1", "-x"},
       {},
       "error: unexpected argument '-x' found\n\n"
       "  tip: to pass '-x' as a value, use '-- -x'\n\n"
       "Usage: kolvi share --project <PROJECT> --gateway-port <GATEWAY_PORT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"launch"},
       {},
       "error: unrecognized subcommand 'launch'\n\n"
       "Usage: kolvi [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"stauts"},
       {},
       "error: unrecognized subcommand 'stauts'\n\n"
       "  tip: a similar subcommand exists: 'status'\n\n"
       "Usage: kolvi [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"stop", "--project", kProject, "--project", kProject},
       {},
       "error: the argument '--project <PROJECT>' cannot be used multiple times\n\n"
       "Usage: kolvi stop [OPTIONS] --project <PROJECT>\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "1", "--project", kProject, "--tunnel", "--tunnel"},
       {},
       "error: the argument '--tunnel' cannot be used multiple times\n\n"
       "Usage: kolvi share [OPTIONS] --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"status", "--app", "http://a.test", "--app", "http://b.test"},
       {},
       "error: the argument '--app <APP>' cannot be used multiple times\n\n"
       "Usage: kolvi status [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"share", "--tunnel=yes"},
       {},
       "error: unexpected value 'yes' for '--tunnel' found; no more were expected\n\n"
       "Usage: kolvi share [OPTIONS] --project <PROJECT> <PORT>\n\n"
       "For more information, try '--help'.\n"},
      {{"relay", "--secret", "\xff"},
       {},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: kolvi relay [OPTIONS] --secret <SECRET>\n\n"
       "For more information, try '--help'.\n"},
      {{"relay"},
       {{"KOLVI_RELAY_SECRET", "\xc3("}},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: kolvi relay [OPTIONS] --secret <SECRET>\n\n"
       "For more information, try '--help'.\n"},
      {{"help", "nope"},
       {},
       "error: unrecognized subcommand 'nope'\n\n"
       "Usage: kolvi [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
  };
  // Every structural refusal goes to stderr with exit code 2.
  for (const auto& c : cases) {
    const CliExit exit = refused(c.args, c.env);
    EXPECT_EQ(exit.text, c.text);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.code, 2);
  }
}

// An empty command line prints the same text as --help, but as a refusal: stderr and code 2
// instead of stdout and 0.
TEST(CliHelp, NothingAtAllShowsTheTopLevelHelpAsARefusal) {
  const CliExit nothing = refused({});
  EXPECT_TRUE(nothing.to_stderr);
  EXPECT_EQ(nothing.code, 2);
  const CliExit help = refused({"--help"});
  EXPECT_FALSE(help.to_stderr);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(nothing.text, help.text);
  // Options of subcommands do not count as something given.
  EXPECT_EQ(refused({}, {{"KOLVI_RELAY_SECRET", "s"}}).text, help.text);
}

// The current KOLVI_APP_ORIGIN value is shown inside the "[env: ...]" note next to the default.
TEST(CliHelp, TopLevelLayout) {
  EXPECT_EQ(refused({"-h"}, {{"KOLVI_APP_ORIGIN", "http://localhost:3000"}}).text,
            "Share a local app for client review\n"
            "\n"
            "Usage: kolvi [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  login   Pair this device with a verified kolvi account\n"
            "  status  List projects and their preview status\n"
            "  share   Share one explicitly selected local port\n"
            "  stop    Stop the selected project's active preview\n"
            "  relay   Run the preview WebSocket reverse-tunnel relay (VPS operator service)\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --app <APP>  [env: KOLVI_APP_ORIGIN=http://localhost:3000] [default: https://kolvi.app]\n"
            "  -h, --help       Print help\n"
            "  -V, --version    Print version\n");
}

// With no KOLVI_APP_ORIGIN set the note reads "[env: KOLVI_APP_ORIGIN=]", with nothing after "=".
// Subcommand help lists positionals under "Arguments:" before the options.
TEST(CliHelp, ShareLayout) {
  const std::string text = refused({"help", "share"}).text;
  EXPECT_EQ(text,
            "Share one explicitly selected local port\n"
            "\n"
            "Usage: kolvi share [OPTIONS] --project <PROJECT> <PORT>\n"
            "\n"
            "Arguments:\n"
            "  <PORT>\n"
            "\n"
            "Options:\n"
            "      --app <APP>                    [env: KOLVI_APP_ORIGIN=] [default: https://kolvi.app]\n"
            "      --project <PROJECT>\n"
            "      --gateway-port <GATEWAY_PORT>  [default: 4100]\n"
            "      --preview-url <PREVIEW_URL>    Use a configured HTTPS preview hostname or custom tunnel origin\n"
            "      --tunnel                       Connect outbound to the preview relay over WebSocket instead of "
            "binding only locally\n"
            "  -h, --help                         Print help\n");
  // "help share", "share --help" and "share -h" give the same text.
  EXPECT_EQ(refused({"share", "--help"}).text, text);
  // -h here is followed by an unknown --bogus and still yields help rather than a refusal.
  EXPECT_EQ(refused({"--app", "http://x.test", "share", "-h", "--bogus"}).text, text);
}

// Environment values are echoed in help for every option except --secret, whose note gives only
// the variable name.
TEST(CliHelp, RelayShowsEnvironmentValuesButNeverTheSecret) {
  const CliExit exit = refused({"relay", "--help"}, {{"KOLVI_RELAY_SECRET", "hunter2"},
                                                     {"KOLVI_RELAY_LISTEN", "0.0.0.0:80"},
                                                     {"KOLVI_PREVIEW_ORIGINS", "https://p.test"},
                                                     {"KOLVI_APP_ORIGIN", "http://localhost:3000"}});
  EXPECT_EQ(exit.text,
            "Run the preview WebSocket reverse-tunnel relay (VPS operator service)\n"
            "\n"
            "Usage: kolvi relay [OPTIONS] --secret <SECRET>\n"
            "\n"
            "Options:\n"
            "      --app <APP>          [env: KOLVI_APP_ORIGIN=http://localhost:3000] [default: https://kolvi.app]\n"
            "      --listen <LISTEN>    [env: KOLVI_RELAY_LISTEN=0.0.0.0:80] [default: 127.0.0.1:4100]\n"
            "      --origins <ORIGINS>  [env: KOLVI_PREVIEW_ORIGINS=https://p.test]\n"
            "      --secret <SECRET>    [env: KOLVI_RELAY_SECRET]\n"
            "  -h, --help               Print help\n");
  // Checks that the secret value appears nowhere in the text, not just that the secret line
  // matches.
  EXPECT_EQ(exit.text.find("hunter2"), std::string::npos);
}

// Help and version go to stdout with code 0. -V before the subcommand still prints the version,
// and "help help" describes the help subcommand itself.
TEST(CliHelp, HelpAndVersionRequests) {
  struct Case {
    std::vector<std::string> args;
    const char* starts_with;
  };
  const Case cases[] = {
      {{"--version"}, "kolvi 0.1.1\n"},
      {{"-V"}, "kolvi 0.1.1\n"},
      {{"--app", "http://x.test", "-V", "status"}, "kolvi 0.1.1\n"},
      {{"help"}, "Share a local app for client review\n"},
      {{"help", "login"}, "Pair this device with a verified kolvi account\n\nUsage: kolvi login [OPTIONS]\n"},
      {{"stop", "-h"}, "Stop the selected project's active preview\n\nUsage: kolvi stop [OPTIONS] --project"},
      {{"help", "help"}, "Print this message or the help of the given subcommand(s)\n\nUsage: kolvi help [COMMAND]..."},
      // Help wins over what is missing, but not over an error met before it.
      {{"share", "--help"}, "Share one explicitly selected local port\n"},
  };
  for (const auto& c : cases) {
    const CliExit exit = refused(c.args);
    EXPECT_EQ(exit.code, 0) << c.args.front();
    EXPECT_FALSE(exit.to_stderr);
    // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at position 0.
    EXPECT_EQ(exit.text.rfind(c.starts_with, 0), 0u) << exit.text;
  }
  // --help after an out-of-range port does not win, because the value error comes first, so the
  // refusal keeps code 2.
  EXPECT_EQ(refused({"share", "70000", "--help"}).code, 2);
  EXPECT_EQ(refused({"--version"}).text, "kolvi 0.1.1\n");
}

// Usage text takes the program name from the last part of args[0] ("kv" from "./bin/kv"). The
// version line always uses program_name.
TEST(CliHelp, UsageNamesTheProgramAsItWasStarted) {
  // The lookup answers nullopt for every name, so no environment value plays any part here.
  auto outcome = cli_from_args({"./bin/kv", "share"}, [](std::string_view) { return std::nullopt; });
  const auto& text = std::get<CliExit>(outcome).text;
  EXPECT_NE(text.find("\nUsage: kv share --project <PROJECT> <PORT>\n"), std::string::npos) << text;
  auto version = cli_from_args({"./bin/kv", "-V"}, [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(std::get<CliExit>(version).text, "kolvi 0.1.1\n");
}

}  // namespace
}  // namespace kolvi::cli
