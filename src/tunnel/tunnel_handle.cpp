/*
 * Implements the received-payload buffer, the locked registry that maps stream ids to their queue
 * senders, and the helpers that put encoded frames on the connection's outgoing queue. A
 * FramePayload takes its first room from frame_blocks when the whole first request fits a block,
 * and from realloc otherwise. drop hands the room back by the same route, chosen only by whether
 * capacity equals block_size. Registry calls run inside streams_.with_lock, and any sender removed
 * or replaced is moved out and destroyed only after the lock is released. Sending tries try_send
 * first and awaits async_send only when the queue is full.
 */
#include "tunnel/tunnel_handle.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <new>

namespace kolvi::tunnel {

char* FramePayload::grow(std::size_t n) {
  const std::size_t need = size_ + n;
  if (need > capacity_) {
    // Only a payload with no room yet takes a block; one already holding room keeps growing
    // through realloc.
    if (capacity_ == 0 && frame_blocks::fits(need)) {
      // The usual single read of a full Data payload.
      drop();
      bytes_ = static_cast<char*>(frame_blocks::take());
      capacity_ = frame_blocks::block_size;
    } else {
      // Exact for the usual single read of a whole payload; doubling when it comes in pieces.
      const std::size_t room = size_ == 0 ? need : std::max(need, 2 * capacity_);
      // A room of 0 would make realloc's result ambiguous, so at least one byte is asked for.
      void* moved = std::realloc(bytes_, room == 0 ? 1 : room);
      // On failure bytes_, size_ and capacity_ are untouched, so the payload stays valid while
      // bad_alloc propagates.
      if (!moved) throw std::bad_alloc();
      bytes_ = static_cast<char*>(moved);
      capacity_ = room;
    }
  }
  char* at = bytes_ + size_;
  // The new bytes count toward size_ before the caller writes them and stay uninitialised until it
  // does.
  size_ = need;
  return at;
}

void FramePayload::fit() {
  // A kept block stays whole, to be kept again.
  if (capacity_ == size_ || size_ == 0 || capacity_ == frame_blocks::block_size) return;
  // If shrinking fails, the larger room simply stays.
  if (void* shrunk = std::realloc(bytes_, size_)) {
    bytes_ = static_cast<char*>(shrunk);
    capacity_ = size_;
  }
}

void FramePayload::drop() noexcept {
  // Capacity is the only record of ownership: exactly block_size means the room goes back to
  // frame_blocks.
  if (capacity_ == frame_blocks::block_size)
    frame_blocks::give_back(bytes_);
  else
    std::free(bytes_);
  bytes_ = nullptr;
  size_ = capacity_ = 0;
}

// Runs with the map lock held. A fresh queue pair is built on every call; an existing entry's
// sender moves into `replaced`, so the caller destroys it outside the lock and the old receiver
// sees the end after its queued items.
std::optional<StreamQueue::Receiver> TunnelHandle::insert_locked(StreamMap& map, std::uint32_t id,
                                                                 StreamQueue::Sender& replaced) {
  auto [tx, rx] = StreamQueue::create(stream_queue_capacity, stream_queue_bytes);
  auto [it, inserted] = map.try_emplace(id);
  if (!inserted) replaced = std::move(it->second);
  it->second = std::move(tx);
  return std::move(rx);
}

std::optional<std::pair<std::uint32_t, StreamQueue::Receiver>> TunnelHandle::register_stream() {
  // Senders leave the map under the lock but are dropped after it: dropping one wakes a task.
  StreamQueue::Sender replaced;
  auto result = streams_.with_lock([&](StreamMap& map) -> std::optional<std::pair<std::uint32_t, StreamQueue::Receiver>> {
    // The limit is checked before the counter moves, so a refusal uses no id. The id is not
    // checked against the map, so a wrapped counter that lands on an open id replaces that stream
    // through insert_locked.
    if (map.size() >= max_open_streams) return std::nullopt;
    const std::uint32_t id = next_id_.fetch_add(1);
    auto rx = insert_locked(map, id, replaced);
    return std::pair{id, std::move(*rx)};
  });
  // A poisoned registry also ends here with nullopt, as the poisoned-registry test expects.
  if (!result) return std::nullopt;
  return std::move(*result);
}

std::optional<StreamQueue::Receiver> TunnelHandle::register_stream_with_id(std::uint32_t id) {
  StreamQueue::Sender replaced;
  auto result = streams_.with_lock([&](StreamMap& map) -> std::optional<StreamQueue::Receiver> {
    // A full map refuses even an id that is already open, although replacing it would add no
    // entry.
    if (map.size() >= max_open_streams) return std::nullopt;
    return insert_locked(map, id, replaced);
  });
  if (!result) return std::nullopt;
  return std::move(*result);
}

std::optional<StreamQueue::Sender> TunnelHandle::find_stream(std::uint32_t id) {
  auto result = streams_.with_lock([&](StreamMap& map) -> std::optional<StreamQueue::Sender> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    // The sender is copied, so the caller holds its own handle to the queue while the map keeps
    // its entry.
    return it->second;
  });
  if (!result) return std::nullopt;
  return std::move(*result);
}

std::optional<StreamQueue::Sender> TunnelHandle::take_stream(std::uint32_t id) {
  StreamMap::node_type removed;
  // extract unlinks the node under the lock, and its sender lives on in `removed` until it is
  // moved out after the lock.
  streams_.with_lock([&](StreamMap& map) { removed = map.extract(id); });
  if (removed.empty()) return std::nullopt;
  return std::move(removed.mapped());
}

// The sender dies with the temporary optional, which ends the queue for its receiver once the
// queued items are read.
bool TunnelHandle::remove_stream(std::uint32_t id) { return take_stream(id).has_value(); }

void TunnelHandle::close_all_streams() {
  StreamMap removed;
  // The swap empties the registry under the lock; the senders are destroyed with `removed` when
  // the function returns, outside the lock.
  streams_.with_lock([&](StreamMap& map) { removed.swap(map); });
}

std::shared_ptr<TunnelHandle> new_tunnel_handle(OutgoingQueue::Sender outgoing) {
  return std::make_shared<TunnelHandle>(std::move(outgoing));
}

boost::asio::awaitable<bool> send_tunnel_frame(TunnelHandle& handle, std::uint32_t stream_id, protocol::FrameKind kind,
                                               std::string_view payload) {
  return send_encoded_frame(handle, protocol::encode_tunnel_frame(stream_id, kind, payload));
}

boost::asio::awaitable<bool> send_encoded_frame(TunnelHandle& handle, protocol::EncodedFrame frame) {
  // Most frames find room: queued at once, they cost no round through the scheduler.
  switch (handle.outgoing().try_send(frame)) {
    case OutgoingQueue::Sender::TrySend::queued: co_return true;
    case OutgoingQueue::Sender::TrySend::closed: co_return false;
    case OutgoingQueue::Sender::TrySend::full: break;
  }
  // The awaited result is final: true once queued after waiting, false if the writer closed in the
  // meantime.
  co_return co_await handle.outgoing().async_send(std::move(frame), boost::asio::use_awaitable);
}

}  // namespace kolvi::tunnel
