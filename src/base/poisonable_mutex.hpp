#pragma once
// A value behind a mutex that is poisoned for good when an exception escapes a critical
// section: the value may then be half-changed, so from that moment every access is refused
// and callers treat it as "not found".
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kolvi {

template <class T>
class PoisonableMutex {
 public:
  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs f(value) under the lock. Returns f's result (true for a void f), or nullopt (false)
  // when the lock is poisoned, in which case f is not run. An exception from f poisons the
  // lock and propagates.
  template <class F>
  auto with_lock(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      run(std::forward<F>(f));
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(run(std::forward<F>(f)));
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  template <class F>
  decltype(auto) run(F&& f) {
    struct PoisonOnUnwind {
      bool& poisoned;
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) poisoned = true;
      }
    } guard{poisoned_};
    return std::forward<F>(f)(value_);
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace kolvi
