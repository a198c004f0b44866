#include "cli/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "base/error.hpp"

namespace kolvi::cli {
namespace {

namespace fs = std::filesystem;

// Saves and restores the variables the store reads, and gives each test a fresh directory.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KOLVI_CONFIG_DIR", "KOLVI_CLI_TOKEN", "XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    char pattern[] = "/tmp/kolvi-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "config";
    ::setenv("KOLVI_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static Url app(std::string_view text = "http://localhost:3000") { return Url::parse(text); }

  static void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path root_;
  fs::path dir_;
};

TEST_F(CredentialStoreTest, FileNameIsTheHashOfTheOriginOnly) {
  EXPECT_EQ(credential_path(app()), dir_ / "device-f1de9e489ba88cb1.token");
  EXPECT_EQ(credential_path(app("https://example.com")), dir_ / "device-100680ad546ce6a5.token");
  // Path, query, fragment, user info, host case and the default port do not enter the key.
  for (const char* same : {"https://example.com/", "https://EXAMPLE.com:443/dashboard?x=1#y",
                           "https://user:secret@example.com/a/b"}) {
    EXPECT_EQ(credential_path(app(same)), credential_path(app("https://example.com"))) << same;
  }
  EXPECT_NE(credential_path(app("http://localhost:3000")), credential_path(app("http://localhost:3001")));
  EXPECT_NE(credential_path(app("https://example.com")), credential_path(app("http://example.com")));
}

TEST_F(CredentialStoreTest, DirectoryComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> config_dir, xdg, home;
    std::optional<std::string> expected_dir;  // nullopt: "No user config directory"
  };
  const std::string r = root_.string();
  const Case cases[] = {
      {r + "/own", r + "/xdg", r + "/home", r + "/own"},  // used as is, no "kolvi" below it
      {"relative/dir", std::nullopt, std::nullopt, "relative/dir"},
      {"", std::nullopt, std::nullopt, ""},
      {std::nullopt, r + "/xdg", r + "/home", r + "/xdg/kolvi"},
      {std::nullopt, "not/absolute", r + "/home", r + "/home/.config/kolvi"},
      {std::nullopt, std::nullopt, r + "/home", r + "/home/.config/kolvi"},
      {std::nullopt, std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  auto set = [](const char* name, const std::optional<std::string>& value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("KOLVI_CONFIG_DIR", c.config_dir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    if (c.expected_dir) {
      EXPECT_EQ(credential_path(app()), fs::path(*c.expected_dir) / "device-f1de9e489ba88cb1.token");
    } else {
      try {
        credential_path(app());
        ADD_FAILURE() << "expected an error";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No user config directory");
        EXPECT_TRUE(e.causes().empty());
      }
    }
  }
}

TEST_F(CredentialStoreTest, LoadCases) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> setup;
    std::string expected;            // the credential, when no error is expected
    std::string error;               // the expected message, or empty for success
    bool expect_cause = false;
  };
  const std::string refused = "The device credential must be a private regular file";
  const Case cases[] = {
      {"plain file", [](auto& f) { write_file(f, "tok-123"); }, "tok-123", ""},
      {"trailing line break trimmed", [](auto& f) { write_file(f, "tok-123\n"); }, "tok-123", ""},
      {"surrounding Unicode white space trimmed",
       [](auto& f) { write_file(f, "\t \xc2\xa0tok 123\xe3\x80\x80\r\n"); }, "tok 123", ""},
      {"empty file", [](auto& f) { write_file(f, ""); }, "", ""},
      {"white space only", [](auto& f) { write_file(f, " \n\t "); }, "", ""},
      {"owner read-only", [](auto& f) { write_file(f, "t", 0400); }, "t", ""},
      {"no file", [](auto&) {}, "", "Sign in with kolvi login first", true},
      {"readable by others", [](auto& f) { write_file(f, "t", 0644); }, "", refused},
      {"group write bit", [](auto& f) { write_file(f, "t", 0620); }, "", refused},
      {"other execute bit", [](auto& f) { write_file(f, "t", 0601); }, "", refused},
      {"directory in its place", [](auto& f) { fs::create_directories(f); }, "", refused},
      {"symbolic link to a private file",
       [](auto& f) {
         write_file(f.parent_path() / "real", "t");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       "", refused},
      {"dangling symbolic link", [](auto& f) {
         fs::create_directories(f.parent_path());
         fs::create_symlink("/nonexistent", f);
       }, "", refused},
      {"invalid UTF-8", [](auto& f) { write_file(f, "tok\xff"); }, "", "stream did not contain valid UTF-8"},
      {"encoded surrogate", [](auto& f) { write_file(f, "\xed\xa0\x80"); }, "", "stream did not contain valid UTF-8"},
      {"truncated sequence", [](auto& f) { write_file(f, "tok\xe3\x80"); }, "", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    const fs::path file = credential_path(app());
    c.setup(file);
    try {
      std::string got = load_credential(app());
      EXPECT_TRUE(c.error.empty()) << "loaded " << got;
      EXPECT_EQ(got, c.expected);
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.causes().size(), c.expect_cause ? 1u : 0u);
    }
  }
}

TEST_F(CredentialStoreTest, TokenVariableTakesPrecedenceUnchanged) {
  write_file(credential_path(app()), "from-file");
  for (const char* value : {"  spaced token  ", "", "tok\n"}) {
    ::setenv("KOLVI_CLI_TOKEN", value, 1);
    EXPECT_EQ(load_credential(app()), value);
  }
  // Not valid Unicode: ignored, the file is used.
  ::setenv("KOLVI_CLI_TOKEN", "bad\xff", 1);
  EXPECT_EQ(load_credential(app()), "from-file");
  // No file is consulted at all: a refused file does not matter.
  ::setenv("KOLVI_CLI_TOKEN", "env", 1);
  ::chmod(credential_path(app()).c_str(), 0644);
  EXPECT_EQ(load_credential(app()), "env");
}

TEST_F(CredentialStoreTest, StoreWritesExactBytesPrivatelyAndReplaces) {
  const fs::path file = credential_path(app());
  store_credential(app(), "first");
  store_credential(app("http://localhost:3000/other"), "second token\n");
  EXPECT_EQ(read_file(file), "second token\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{file.filename().string()});
  EXPECT_EQ(load_credential(app()), "second token");
}

TEST_F(CredentialStoreTest, StoreCreatesMissingDirectoriesAndWorksRelative) {
  ::setenv("KOLVI_CONFIG_DIR", (dir_ / "a" / "b").c_str(), 1);
  store_credential(app(), "t");
  EXPECT_EQ(read_file(dir_ / "a" / "b" / "device-f1de9e489ba88cb1.token"), "t");

  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_ / "cwd");
  fs::current_path(dir_ / "cwd");
  ::setenv("KOLVI_CONFIG_DIR", "", 1);
  store_credential(app(), "here");
  ::setenv("KOLVI_CONFIG_DIR", "rel", 1);
  store_credential(app(), "below");
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir_ / "cwd" / "device-f1de9e489ba88cb1.token"), "here");
  EXPECT_EQ(read_file(dir_ / "cwd" / "rel" / "device-f1de9e489ba88cb1.token"), "below");
}

TEST_F(CredentialStoreTest, StoreReportsAnUncreatableDirectory) {
  write_file(root_ / "blocker", "x");
  ::setenv("KOLVI_CONFIG_DIR", (root_ / "blocker" / "sub").c_str(), 1);
  try {
    store_credential(app(), "t");
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), std::system_category().message(ENOTDIR));
  }
}

TEST_F(CredentialStoreTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory where the file belongs cannot be renamed over.
  const fs::path file = credential_path(app());
  fs::create_directories(file / "inside");
  try {
    store_credential(app(), "t");
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("failed to persist temporary file: ", 0), 0u) << e.message();
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.message(), "failed to persist temporary file: " + e.causes()[0]);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{file.filename().string()});
}

TEST_F(CredentialStoreTest, FailedWriteKeepsThePreviousCredential) {
  const fs::path file = credential_path(app());
  store_credential(app(), "previous");
  // A file size limit makes the write itself fail, even for root.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<Error> error;
  try {
    store_credential(app(), "a credential longer than four bytes");
  } catch (const Error& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(error);
  const std::string expected_start = std::system_category().message(EFBIG) + " at path \"" + dir_.string() + "/.tmp";
  EXPECT_EQ(error->message().rfind(expected_start, 0), 0u) << error->message();
  EXPECT_EQ(error->message().size(), expected_start.size() + 7) << error->message();  // 6 characters and "
  EXPECT_EQ(read_file(file), "previous");
  EXPECT_EQ(entries(), std::vector<std::string>{file.filename().string()});
}

}  // namespace
}  // namespace kolvi::cli
