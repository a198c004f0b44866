#include "gateway/local_app_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kolvi::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<error_code> connect_local_app(tcp::socket& socket, const tcp::endpoint& app_addr) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await socket.async_connect(app_addr, tuple_awaitable);
  if (ec != asio::error::connection_refused || app_addr.address() != asio::ip::address_v4::loopback()) co_return ec;
  error_code ignored;
  // The failed attempt leaves the socket open for IPv4. Closing it lets async_connect open it
  // again for the IPv6 endpoint.
  socket.close(ignored);
  const tcp::endpoint v6(asio::ip::address_v6::loopback(), app_addr.port());
  auto [ec6] = co_await socket.async_connect(v6, tuple_awaitable);
  // When the retry fails too, the caller gets the refusal from the address it asked for.
  co_return ec6 ? ec : ec6;
}

}  // namespace kolvi::gateway
