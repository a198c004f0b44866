#pragma once
// The per-connection record shared by both tunnel ends: the outgoing frame queue (drained by
// the connection's writer) and the registry of open streams (filled by its reader).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bounded_queue.hpp"
#include "base/poisonable_mutex.hpp"
#include "protocol/frame.hpp"

namespace kolvi::tunnel {

// One received frame on its way to the stream's task.
struct StreamFrame {
  // A constructor, not aggregate initialisation: GCC 12 miscompiles aggregate temporaries
  // inside co_await expressions (the payload is freed twice).
  StreamFrame() = default;
  StreamFrame(std::uint8_t kind, std::string payload) : kind(kind), payload(std::move(payload)) {}

  std::uint8_t kind = 0;
  std::string payload;
};

using OutgoingQueue = BoundedQueue<protocol::EncodedFrame>;
using StreamQueue = BoundedQueue<StreamFrame>;

inline constexpr std::size_t outgoing_queue_capacity = 256;
inline constexpr std::size_t stream_queue_capacity = 64;
inline constexpr std::size_t max_open_streams = 128;

class TunnelHandle {
 public:
  using StreamMap = std::unordered_map<std::uint32_t, StreamQueue::Sender>;

  explicit TunnelHandle(OutgoingQueue::Sender outgoing) : outgoing_(std::move(outgoing)) {}
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;

  // A new id from the counter (1, 2, ... wrapping) and its stream queue; nullopt when 128
  // streams are open or the registry is poisoned (the counter does not move then).
  std::optional<std::pair<std::uint32_t, StreamQueue::Receiver>> register_stream();
  // The same under an id chosen by the peer. An open stream with that id is replaced: its
  // task drains what was queued for it and then sees the end.
  std::optional<StreamQueue::Receiver> register_stream_with_id(std::uint32_t id);
  // A new sender to the stream's queue; nullopt when not registered (or poisoned).
  std::optional<StreamQueue::Sender> find_stream(std::uint32_t id);
  // Removes the stream and hands over its sender; nullopt when it was not registered.
  std::optional<StreamQueue::Sender> take_stream(std::uint32_t id);
  // True when the stream was still registered.
  bool remove_stream(std::uint32_t id);
  // Ends every stream queue (after what is queued in it).
  void close_all_streams();

  OutgoingQueue::Sender& outgoing() noexcept { return outgoing_; }

  // Lets tests poison the registry the only way it can be: by throwing inside it.
  PoisonableMutex<StreamMap>& streams_for_test() noexcept { return streams_; }

 private:
  std::optional<StreamQueue::Receiver> insert_locked(StreamMap& map, std::uint32_t id, StreamQueue::Sender& replaced);

  OutgoingQueue::Sender outgoing_;
  PoisonableMutex<StreamMap> streams_;
  std::atomic<std::uint32_t> next_id_{1};
};

std::shared_ptr<TunnelHandle> new_tunnel_handle(OutgoingQueue::Sender outgoing);

// Encodes one frame and waits for room in the outgoing queue: true once queued, false when
// the connection's writer is gone. Abandoned (cancelled) while waiting, it queues nothing.
// `payload` is copied before the first suspension.
boost::asio::awaitable<bool> send_tunnel_frame(TunnelHandle& handle, std::uint32_t stream_id, protocol::FrameKind kind,
                                               std::string_view payload);
// The same for a frame encoded by the caller.
boost::asio::awaitable<bool> send_encoded_frame(TunnelHandle& handle, protocol::EncodedFrame frame);

}  // namespace kolvi::tunnel
