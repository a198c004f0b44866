#include "http/head_text.hpp"

#include <boost/beast/http/status.hpp>

namespace kolvi::http {
namespace {

namespace bhttp = boost::beast::http;

std::size_t fields_size(const bhttp::fields& fields) {
  std::size_t n = 2;
  for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

void append_fields(std::string& out, const bhttp::fields& fields) {
  for (const auto& f : fields) {
    out.append(f.name_string().data(), f.name_string().size());
    out.append(": ", 2);
    out.append(f.value().data(), f.value().size());
    out.append("\r\n", 2);
  }
  out.append("\r\n", 2);
}

void append_version(std::string& out, unsigned version) {
  const char text[] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10)};
  out.append(text, sizeof text);
}

}  // namespace

void append_head_text(std::string& out, const bhttp::response_header<>& head) {
  const unsigned code = head.result_int();
  // The reason the head carries (an app's own), else the usual one for the code.
  auto reason = head.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.reserve(out.size() + 15 + reason.size() + fields_size(head));
  append_version(out, head.version());
  const char status[] = {' ', char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  out.append(status, sizeof status);
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
  append_fields(out, head);
}

void append_head_text(std::string& out, const bhttp::request_header<>& head) {
  const auto method = head.method_string();
  const auto target = head.target();
  out.reserve(out.size() + method.size() + target.size() + 12 + fields_size(head));
  out.append(method.data(), method.size());
  out.push_back(' ');
  out.append(target.data(), target.size());
  out.push_back(' ');
  append_version(out, head.version());
  out.append("\r\n", 2);
  append_fields(out, head);
}

}  // namespace kolvi::http
