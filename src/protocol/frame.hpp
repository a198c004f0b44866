#pragma once
// One binary WebSocket message on a tunnel connection: 4-byte big-endian stream id, one kind
// byte, then the payload (no length field: the message's length is the frame's length).
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/frame_blocks.hpp"

namespace kolvi::protocol {

enum class FrameKind : std::uint8_t {
  HttpRequest = 1,
  Data = 2,
  End = 3,
  HttpResponse = 4,
  WsOpen = 5,
  WsOpenOk = 6,
  WsText = 7,
  WsBinary = 8,
  WsClose = 9,
  Abort = 10,
};

inline constexpr std::size_t tunnel_frame_header_size = 5;

// A decoded frame. `payload` points into the message it was decoded from and is valid only
// while that message is held.
struct TunnelFrame {
  std::uint32_t stream_id = 0;
  FrameKind kind = FrameKind::Data;
  std::string_view payload;
};

// Leaves the bytes of a resized frame as they are: each is written right after, so zeroing
// them first would be one more pass over every payload.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  // A full Data frame takes its room from the kept blocks, and gives it back there.
  T* allocate(std::size_t n) {
    if (frame_blocks::fits(n * sizeof(T))) return static_cast<T*>(frame_blocks::take());
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (frame_blocks::fits(n * sizeof(T))) return frame_blocks::give_back(p);
    std::allocator<T>::deallocate(p, n);
  }
};

// An encoded frame: header, then payload. encode_tunnel_frame gives it no spare capacity.
using EncodedFrame = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// Writes the 5 header bytes at `out`.
void write_tunnel_frame_header(std::uint8_t* out, std::uint32_t stream_id, std::uint8_t kind) noexcept;

// One allocation of the final size, one copy of the payload. Kind and id are not checked.
EncodedFrame encode_tunnel_frame(std::uint32_t stream_id, std::uint8_t kind, std::string_view payload);
inline EncodedFrame encode_tunnel_frame(std::uint32_t stream_id, FrameKind kind, std::string_view payload) {
  return encode_tunnel_frame(stream_id, static_cast<std::uint8_t>(kind), payload);
}

// Refers into `message` without copying. Throws kolvi::Error "Truncated tunnel frame" or
// "Unknown tunnel frame kind N".
TunnelFrame decode_tunnel_frame(std::string_view message);

inline std::string_view as_chars(const EncodedFrame& frame) {
  return {reinterpret_cast<const char*>(frame.data()), frame.size()};
}

}  // namespace kolvi::protocol
