#pragma once
// Tunneled HTTP requests and WebSockets on the client side, and the two header/path helpers
// the relay shares. Internal to src/tunnel apart from the two helpers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/headers.hpp"
#include "protocol/records.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace kolvi::tunnel {

// Non-empty, starts with "/" but not "//", no CR or LF.
bool is_valid_tunnel_path(std::string_view path) noexcept;

// Kept-alive connections to the gateway, shared by every tunneled request of a client.
class GatewayConnections {
 public:
  explicit GatewayConnections(boost::asio::ip::tcp::endpoint address) : address_(address) {}
  const boost::asio::ip::tcp::endpoint& address() const noexcept { return address_; }
  // An idle connection the gateway has not closed meanwhile, or none. Locks only to take it.
  // With `unchecked`, for a request that goes once more on a new connection when the one it
  // got turns out closed, the check (a system call) is left out.
  std::optional<boost::asio::ip::tcp::socket> take_idle(bool unchecked = false);
  void give_back(boost::asio::ip::tcp::socket socket);

 private:
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  boost::asio::ip::tcp::endpoint address_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

// The tunneled HTTP requests of one connection whose tasks still run. Once the relay has ended
// a request's body the stream is no longer registered, so this is how a later Abort (the
// reviewer left) reaches the task that still reads the answer.
class RunningRequests {
 public:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // Where the task runs now: a long answer's body is read on another worker (see
    // `forward_tunnel_request`). Changed only by the task, from where it runs.
    boost::asio::any_io_executor executor() const;
    void move_to(boost::asio::any_io_executor executor);

    std::atomic<bool> stopped{false};
    // The connection in use, if any: touched only where the task runs.
    boost::asio::ip::tcp::socket* gateway = nullptr;

   private:
    mutable std::mutex mutex_;
    boost::asio::any_io_executor executor_;
  };

  // Where long answer bodies are read, when not on the connection's own worker: one worker for
  // all of them, so that what they allocate stays in one more thread's heap, not in every one.
  // Set before the first task starts.
  std::optional<boost::asio::any_io_executor> bulk_worker;
  // Bodies being read there now.
  std::atomic<int> bulk_bodies{0};

  // Before the task is spawned, so that no frame read after its opening one can miss it.
  std::shared_ptr<Entry> add(std::uint32_t id, boost::asio::any_io_executor executor);
  // Only while `entry` is still the one of `id`.
  void remove(std::uint32_t id, const Entry& entry);
  // The task of `id`, if one runs, closes its gateway connection and sends nothing more.
  void stop(std::uint32_t id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Entry>> entries_;
};

// One task per tunneled HTTP request: replays it against the gateway and answers with
// HttpResponse, Data pieces of at most 32768 bytes and End, or Abort. `entry` comes from
// `running.add`; the task removes it when it ends.
boost::asio::awaitable<void> forward_tunnel_request(std::shared_ptr<TunnelHandle> handle,
                                                    std::shared_ptr<GatewayConnections> gateway,
                                                    std::shared_ptr<RunningRequests> running,
                                                    std::shared_ptr<RunningRequests::Entry> entry,
                                                    std::uint32_t stream_id, std::string payload,
                                                    StreamQueue::Receiver frames);

// One task per tunneled WebSocket: opens it on the gateway, answers WsOpenOk and pumps
// messages both ways until either side ends.
boost::asio::awaitable<void> open_tunnel_websocket(std::shared_ptr<TunnelHandle> handle,
                                                   boost::asio::ip::tcp::endpoint gateway_addr, std::uint32_t stream_id,
                                                   std::string payload, StreamQueue::Receiver frames);

}  // namespace kolvi::tunnel
