/*
 * Registers each WaitOwner with a service of its execution context, so that at shutdown every
 * owner still alive drops its waits tied to that context.
 */
#include "base/pending_wait.hpp"

#include <mutex>
#include <vector>

namespace kolvi::detail {
namespace {

class WaitShutdownService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitShutdownService(boost::asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<WaitOwner> owner) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    // Expired owners are pruned only once the list reaches prune_at_, which then becomes twice the
    // survivors plus 16: 16 entries with 5 alive leave 5, and the next prune comes at 26.
    if (owners_.size() >= prune_at_) {
      std::erase_if(owners_, [](const auto& o) { return o.expired(); });
      prune_at_ = 2 * owners_.size() + 16;
    }
    owners_.push_back(std::move(owner));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitOwner>> owners;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      // The owners are taken out under the lock and called after it is released, and shut_down_
      // turns later adds into no-ops.
      owners.swap(owners_);
    }
    for (auto& weak : owners) {
      if (auto owner = weak.lock()) owner->abandon_waits(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitOwner>> owners_;
  std::size_t prune_at_ = 16;
  bool shut_down_ = false;
};

}  // namespace

void watch_context_shutdown(boost::asio::execution_context& context, std::weak_ptr<WaitOwner> owner) {
  boost::asio::use_service<WaitShutdownService>(context).add(std::move(owner));
}

}  // namespace kolvi::detail
