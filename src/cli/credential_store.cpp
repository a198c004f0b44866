#include "cli/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cli/digest.hpp"

namespace kolvi::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view not_private = "The device credential must be a private regular file";
constexpr int temp_name_attempts = 65536;

std::string os_message(int err) { return std::system_category().message(err); }

// A path as a quoted, escaped string, the way the temporary-file errors show it.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The per-user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<fs::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  return std::nullopt;
}

bool is_private_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::string random_temp_name() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  while (name.size() < 10) {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // Rejection keeps every character equally likely.
      if (b < 248 && name.size() < 10) name += alphabet[b % alphabet.size()];
    }
  }
  return name;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path credential_path(const Url& app) {
  fs::path dir;
  if (const char* configured = std::getenv("KOLVI_CONFIG_DIR")) {
    dir = configured;
  } else {
    auto base = user_config_dir();
    if (!base) throw Error("No user config directory");
    dir = *base / "kolvi";
  }
  std::string name = "device-" + sha256_hex(app.origin()).substr(0, 16) + ".token";
  return dir / name;
}

std::string load_credential(const Url& app) {
  if (const char* token = std::getenv("KOLVI_CLI_TOKEN")) {
    if (is_valid_utf8(token)) return token;
  }
  const fs::path path = credential_path(app);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw Error("Sign in with kolvi login first", {os_message(errno)});
  }
  // Anything but a plain file (a FIFO would block the read forever) is refused too.
  if (!is_private_regular(st)) throw Error(std::string(not_private));

  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw Error(os_message(errno));
  // The file may have been swapped since lstat; judge what was actually opened.
  if (::fstat(fd.get(), &st) != 0) throw Error(os_message(errno));
  if (!is_private_regular(st)) throw Error(std::string(not_private));

  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_message(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
  return std::string(trim_white_space(content));
}

void store_credential(const Url& app, std::string_view credential) {
  const fs::path path = credential_path(app);
  if (!path.has_filename()) throw Error("The credential location has no parent directory");
  fs::path dir = path.parent_path();

  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message());
  }
  dir = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (ec) throw Error(ec.message());

  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < temp_name_attempts && raw_fd < 0; ++attempt) {
    temp = dir / random_temp_name();
    raw_fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST) {
      throw Error(os_message(errno) + " at path " + quoted(temp));
    }
  }
  if (raw_fd < 0) throw Error("too many temporary files exist at path " + quoted(dir));
  Fd fd(raw_fd);

  auto fail = [&](std::string message, std::vector<std::string> causes = {}) {
    ::unlink(temp.c_str());
    throw Error(std::move(message), std::move(causes));
  };
  if (!write_all(fd.get(), credential)) fail(os_message(errno) + " at path " + quoted(temp));
  if (::fsync(fd.get()) != 0) fail(os_message(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string reason = os_message(errno);
    fail("failed to persist temporary file: " + reason, {reason});
  }
}

}  // namespace kolvi::cli
