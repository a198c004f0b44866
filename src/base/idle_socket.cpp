#include "base/idle_socket.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace kolvi {

bool idle_socket_still_open(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return false;
  // One system call, and the socket's own blocking mode untouched.
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace kolvi
