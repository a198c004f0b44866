#pragma once
// The per-connection record shared by both tunnel ends: the outgoing frame queue (drained by
// the connection's writer) and the registry of open streams (filled by its reader).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bounded_queue.hpp"
#include "base/byte_budget.hpp"
#include "base/poisonable_mutex.hpp"
#include "protocol/frame.hpp"

namespace kolvi::tunnel {

// A received frame's payload: its own bytes, read straight into it by the connection's reader
// and never zeroed first, in room of its own size, so that what a stream queue holds is what
// its frames carry.
class FramePayload {
 public:
  using value_type = char;
  using iterator = char*;
  using const_iterator = const char*;

  FramePayload() = default;
  FramePayload(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
  }
  FramePayload(const char* text) : FramePayload(std::string_view(text)) {}
  FramePayload(FramePayload&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FramePayload& operator=(FramePayload&& other) noexcept {
    if (this == &other) return *this;
    drop();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ~FramePayload() { drop(); }

  // `n` more bytes at the end, left as they are, for the caller to fill; returns their start.
  char* grow(std::size_t n);
  // Keeps the first `n` bytes (n <= size()).
  void truncate(std::size_t n) noexcept { size_ = n; }
  // Gives back room beyond the bytes (only a payload that came in pieces has any).
  void fit();

  char* data() noexcept { return bytes_; }
  const char* data() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  char* begin() noexcept { return data(); }
  char* end() noexcept { return data() + size_; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }
  operator std::string_view() const noexcept { return {data(), size_}; }

  friend bool operator==(const FramePayload& a, std::string_view b) noexcept { return std::string_view(a) == b; }
  friend std::ostream& operator<<(std::ostream& out, const FramePayload& p) { return out << std::string_view(p); }

 private:
  // A full piece's room goes back to the kept blocks, any other to malloc.
  void drop() noexcept;

  char* bytes_ = nullptr;  // from malloc
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One received frame on its way to the stream's task.
struct StreamFrame {
  // A constructor, not aggregate initialisation: GCC 12 miscompiles aggregate temporaries
  // inside co_await expressions (the payload is freed twice).
  StreamFrame() = default;
  StreamFrame(std::uint8_t kind, FramePayload payload) : kind(kind), payload(std::move(payload)) {}

  std::uint8_t kind = 0;
  FramePayload payload;

  // What the frame weighs against its stream queue's byte budget.
  std::size_t size() const noexcept { return payload.size(); }
};

using OutgoingQueue = BoundedQueue<protocol::EncodedFrame>;
using StreamQueue = BoundedQueue<StreamFrame>;

inline constexpr std::size_t outgoing_queue_capacity = 256;
inline constexpr std::size_t stream_queue_capacity = 64;
inline constexpr std::size_t max_open_streams = 128;
// Largest body piece one Data frame carries, either way.
inline constexpr std::size_t data_piece_limit = 32768;
// The queues hold as many bytes as their number of full body pieces would: a body never meets
// these, but WebSocket messages of many MiB would otherwise let a slow peer or reader hold
// 256 or 64 of them (a reviewer's 64 MiB messages, 16 GiB on the relay).
inline constexpr std::size_t outgoing_queue_bytes = outgoing_queue_capacity * (data_piece_limit + protocol::tunnel_frame_header_size);
inline constexpr std::size_t stream_queue_bytes = stream_queue_capacity * data_piece_limit;

// A connection's outgoing queue, with both of its bounds.
inline std::pair<OutgoingQueue::Sender, OutgoingQueue::Receiver> new_outgoing_queue() {
  return OutgoingQueue::create(outgoing_queue_capacity, outgoing_queue_bytes);
}

// Answer bytes the tunnel client's streams may have queued for the relay at once. Enough to
// keep the connection busy; far less than 256 frames of 32 KiB, which would otherwise be held
// for as long as slow reviewers take to read them.
inline constexpr std::size_t data_in_flight_limit = 1024 * 1024;
// What a stream reads while that room is spent: what it holds while it waits.
inline constexpr std::size_t data_small_read = 4096;

class TunnelHandle {
 public:
  using StreamMap = std::unordered_map<std::uint32_t, StreamQueue::Sender>;

  explicit TunnelHandle(OutgoingQueue::Sender outgoing)
      : outgoing_(std::move(outgoing)), data_budget_(ByteBudget::create(data_in_flight_limit, data_small_read)) {}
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
  // The payload bytes of Data frames queued and not yet sent, where the writer gives them back
  // (the tunnel client's).
  ByteBudget& data_budget() noexcept { return *data_budget_; }

  // Where the connection's reader and writer run; set once, before the handle is shared.
  void set_home(boost::asio::any_io_executor executor) { home_ = std::move(executor); }
  const std::optional<boost::asio::any_io_executor>& home() const noexcept { return home_; }

  // Lets tests poison the registry the only way it can be: by throwing inside it.
  PoisonableMutex<StreamMap>& streams_for_test() noexcept { return streams_; }

 private:
  std::optional<StreamQueue::Receiver> insert_locked(StreamMap& map, std::uint32_t id, StreamQueue::Sender& replaced);

  OutgoingQueue::Sender outgoing_;
  std::shared_ptr<ByteBudget> data_budget_;
  PoisonableMutex<StreamMap> streams_;
  std::atomic<std::uint32_t> next_id_{1};
  std::optional<boost::asio::any_io_executor> home_;
};

std::shared_ptr<TunnelHandle> new_tunnel_handle(OutgoingQueue::Sender outgoing);

// Encodes one frame and queues it, waiting for room when the outgoing queue is full (in turn
// behind the senders already waiting): true once queued, false when
// the connection's writer is gone. Abandoned (cancelled) while waiting, it queues nothing.
// `payload` is copied before the first suspension.
boost::asio::awaitable<bool> send_tunnel_frame(TunnelHandle& handle, std::uint32_t stream_id, protocol::FrameKind kind,
                                               std::string_view payload);
// The same for a frame encoded by the caller.
boost::asio::awaitable<bool> send_encoded_frame(TunnelHandle& handle, protocol::EncodedFrame frame);

}  // namespace kolvi::tunnel
