#include "base/read_some.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>
#include <cerrno>

// Epoll's lead is private to Asio's reactor: these builds reach it by the one legal way past
// access checks (pointers to members named in explicit instantiations). With another Asio or
// another reactor the read is Asio's own.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KOLVI_KEEP_EPOLL_LEAD 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#endif

namespace kolvi {

namespace asio = boost::asio;
using boost::system::error_code;

#if KOLVI_KEEP_EPOLL_LEAD
namespace {

namespace detail = asio::detail;
using Reactor = detail::epoll_reactor;
using Descriptor = Reactor::descriptor_state;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using SocketImpl = detail::io_object_impl<detail::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>;

template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
struct ImplOf {
  using type = SocketImpl SocketBase::*;
  friend type reach(ImplOf);
};
struct MutexOf {
  using type = detail::conditionally_enabled_mutex Descriptor::*;
  friend type reach(MutexOf);
};
struct TryFirstOf {
  using type = bool (Descriptor::*)[Reactor::max_ops];
  friend type reach(TryFirstOf);
};
template struct Reach<ImplOf, &SocketBase::impl_>;
template struct Reach<MutexOf, &Descriptor::mutex_>;
template struct Reach<TryFirstOf, &Descriptor::try_speculative_>;

auto& implementation(asio::ip::tcp::socket& socket) {
  return (static_cast<SocketBase&>(socket).*reach(ImplOf{})).get_implementation();
}

struct Now {
  std::size_t bytes = 0;
  error_code error;
  bool wait = false;  // nothing there: wait for the edge
};

// One read under the descriptor's lock, so that an edge handled on another thread either comes
// after the mark (and clears it) or its bytes are in this read.
Now read_now(asio::ip::tcp::socket& socket, asio::mutable_buffer into) {
  Descriptor* descriptor = implementation(socket).reactor_data_;
  detail::conditionally_enabled_mutex::scoped_lock lock(descriptor->*reach(MutexOf{}));
  bool& try_first = (descriptor->*reach(TryFirstOf{}))[Reactor::read_op];
  if (!try_first) return {0, {}, true};  // empty since the last read, and no edge since
  const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (n > 0) {
    if (static_cast<std::size_t>(n) < into.size()) try_first = false;
    return {static_cast<std::size_t>(n), {}, false};
  }
  if (n == 0) return {0, asio::error::eof};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    try_first = false;
    return {0, {}, true};
  }
  if (errno == EINTR) return {0, {}, false};
  return {0, error_code(errno, asio::error::get_system_category())};
}

// Takes a waiting read out of the reactor when its coroutine is cancelled.
class CancelWait {
 public:
  CancelWait(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

// A wait for the read edge that, unlike async_wait, keeps the lead: queued at once when the
// socket is known empty, done at once when an edge came since. Otherwise as Asio's own.
struct StartWait {
  asio::ip::tcp::socket* socket;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    using Op = detail::reactive_wait_op<std::decay_t<Handler>, asio::any_io_executor>;
    auto& impl = implementation(*socket);
    auto& reactor = asio::use_service<Reactor>(asio::query(socket->get_executor(), asio::execution::context));
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(error_code(), handler, socket->get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<CancelWait>(&reactor, &impl.reactor_data_, impl.socket_);
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace
#endif

asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer into) {
  constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
#if KOLVI_KEEP_EPOLL_LEAD
  if (socket.is_open() && into.size() > 0 && (implementation(socket).state_ & detail::socket_ops::internal_non_blocking)) {
    for (int turn = 0; turn < 2; ++turn) {
      const Now now = read_now(socket, into);
      if (!now.wait) {
        if (now.bytes > 0 || now.error) co_return std::pair{now.error, now.bytes};
        break;
      }
      auto [ec] = co_await asio::async_initiate<decltype(as_tuple), void(error_code)>(StartWait{&socket}, as_tuple);
      if (ec) co_return std::pair{ec, std::size_t{0}};
    }
  }
#endif
  auto [ec, n] = co_await socket.async_read_some(into, as_tuple);
  co_return std::pair{ec, n};
}

}  // namespace kolvi
