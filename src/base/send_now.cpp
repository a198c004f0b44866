/*
 * Writes a list of buffers with one non-blocking sendmsg and advances them past what the kernel
 * took, leaving the rest for an asynchronous write.
 */
#include "base/send_now.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace kolvi {

bool send_now(boost::asio::ip::tcp::socket& socket, std::span<boost::asio::const_buffer> pieces) {
  if (!socket.is_open()) return false;
  std::array<iovec, 8> iov{};
  if (pieces.size() > iov.size()) return false;
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(piece.data());
    iov[count].iov_len = piece.size();
    total += piece.size();
    ++count;
  }
  if (total == 0) return true;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  // With MSG_NOSIGNAL, a closed peer gives an error return rather than SIGPIPE.
  const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent <= 0) return false;
  auto left = static_cast<std::size_t>(sent);
  // Advance in order: with pieces of 100 and 50 bytes and 120 sent, the first is emptied and the
  // second starts 20 bytes in.
  for (auto& piece : pieces) {
    const std::size_t n = std::min(left, piece.size());
    piece += n;
    left -= n;
  }
  return static_cast<std::size_t>(sent) == total;
}

}  // namespace kolvi
