#pragma once
// A serving loop on 127.0.0.1 (port chosen by the system) and blocking clients of it, for the
// serving loop's tests.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "http/server.hpp"

namespace kolvi::http::server_test {

namespace asio = boost::asio;
namespace beast = boost::beast;

class ServedForTest {
 public:
  void serve(asio::any_io_executor executor, HttpHandler handler, HttpServerOptions options = {}) {
    auto acceptor = http_listen(std::move(executor), {asio::ip::make_address("127.0.0.1"), 0});
    server_ = std::make_unique<HttpServer>(std::move(acceptor), std::move(handler), options);
  }
  unsigned short port() const { return server_->local_endpoint().port(); }
  asio::ip::tcp::socket connect() {
    asio::ip::tcp::socket s(client_io_);
    s.connect(server_->local_endpoint());
    return s;
  }
  // Writes `raw` and reads one response (a HEAD request's without a body).
  beast::http::response<beast::http::string_body> roundtrip(asio::ip::tcp::socket& s, const std::string& raw,
                                                            bool head = false) {
    asio::write(s, asio::buffer(raw));
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    if (head) parser.skip(true);
    beast::http::read(s, buffer_, parser);
    return parser.release();
  }

  // What reading one more byte gives: eof once the server has closed the connection.
  static boost::system::error_code read_one_byte(asio::ip::tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  }

 protected:
  std::unique_ptr<HttpServer> server_;
  asio::io_context client_io_;
  beast::flat_buffer buffer_;
};

}  // namespace kolvi::http::server_test
