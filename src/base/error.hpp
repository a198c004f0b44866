#pragma once
// Error values: a message and a chain of causes, outermost first.
#include <exception>
#include <string>
#include <vector>

namespace kolvi {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A new error whose message is `context` and whose first cause is `inner`
  // (followed by inner's own causes).
  static Error wrap(std::string context, const std::exception& inner);

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The web app refused a call: its HTTP status and message. Prints as its message.
class Rejected : public Error {
 public:
  Rejected(int status, std::string message) : Error(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The debug form: message, then "\n\nCaused by:" and the causes.
std::string error_debug_form(const Error& error);
// Any exception as an Error (an Error keeps its chain; others become a bare message).
Error as_error(const std::exception& e);

}  // namespace kolvi
