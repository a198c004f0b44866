// The strict JSON reader over arbitrary bytes, as the web app's answers and the tunnel's control
// messages use it: every outcome is a value or a kolvi::Error that names its position, and what
// the writers emit reads back as the same value and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/records.hpp"
#include "protocol/tunnel_messages.hpp"

using namespace kolvi::protocol;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// An error names where reading stopped, inside the text.
void check_position(const kolvi::Error& e, std::size_t size) {
  const std::string& text = e.message();
  const auto at = text.rfind(" at line ");
  check(at != std::string::npos, "error has a position");
  const auto column = text.find(" column ", at);
  check(column != std::string::npos, "error has a column");
  const std::string digits = text.substr(column + 8);
  check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos, "column is a number");
  check(std::stoull(digits) <= size, "column inside the text");
}

template <class F>
bool read(std::size_t size, F&& f) {
  try {
    f();
    return true;
  } catch (const kolvi::Error& e) {
    check_position(e, size);
    return false;
  }
}

// serialize(read(text)) is a fixed point: it reads back and writes out the same bytes again.
template <class T, class Write>
void round_trip(std::string_view text, Write write) {
  T first;
  if (!read(text.size(), [&] { first = read_record<T>(text); })) return;
  const std::string once = write(first);
  T second;
  check(read(once.size(), [&] { second = read_record<T>(once); }), "written message reads back");
  check(write(second) == once, "written message is stable");
}

std::string json_text(const Json& value) {
  std::string out;
  write_json_value(out, value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Json value;
  if (read(size, [&] { value = read_json(text); })) {
    const std::string once = json_text(value);
    Json again;
    check(read(once.size(), [&] { again = read_json(once); }), "written JSON reads back");
    check(again == value, "written JSON reads as the same value");
    check(json_text(again) == once, "written JSON is stable");
  }

  round_trip<TunnelAuth>(text, serialize_tunnel_auth);
  round_trip<TunnelHttpRequest>(text, serialize_tunnel_http_request);
  round_trip<TunnelHttpResponse>(text, serialize_tunnel_http_response);
  round_trip<TunnelWsOpen>(text, serialize_tunnel_ws_open);
  round_trip<TunnelWsOpenOk>(text, serialize_tunnel_ws_open_ok);

  read(size, [&] { deserialize_exchange(text); });
  read(size, [&] { deserialize_lease(text); });
  read(size, [&] { deserialize_project_list(text); });
  read(size, [&] { deserialize_projects(text); });
  read(size, [&] { deserialize_pairing(text); });
  read(size, [&] { deserialize_error_response(text); });
  read(size, [&] { deserialize_relay_open_response(text); });
  read(size, [&] { deserialize_preview_session(text); });

  // Any bytes written as a JSON string read back as valid UTF-8 text.
  std::string quoted;
  write_json_string(quoted, text);
  std::string back;
  check(read(quoted.size(), [&] { back = read_record<std::string>(quoted); }), "written string reads back");
  if (back.size() == size) check(back == text, "valid text survives the writer");
  return 0;
}
