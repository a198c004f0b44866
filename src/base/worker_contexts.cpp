/*
 * Runs one single-threaded io_context per worker thread and lets callers pick executors by whether
 * a context belongs to such a runtime. The constructor registers a WorkerService on each context
 * that points to the runtime's Shared state; the free functions look for that service and fall
 * back to a new strand when it is absent. Shared also counts tunnel holds per context, which
 * connection_executor consults to spread new connections. A context's deadlines sit in one
 * DeadlineQueue service with a single timer, locked only on contexts that are not workers.
 */
#include "base/worker_contexts.hpp"

#include <atomic>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/intrusive/set.hpp>

namespace kolvi {
namespace asio = boost::asio;

namespace {

// Exposes the two halves of a context's destruction, so that every context can drop its
// pending tasks before any is destroyed: a task of one context may own sockets of another.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::destroy;
  using asio::io_context::shutdown;
};

}  // namespace

struct WorkerContexts::Shared {
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  // Optional so that shutdown can drop each guard and let run() return once work runs out.
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
  std::unique_ptr<std::atomic<int>[]> tunnel_holds;  // per context
  std::atomic<std::size_t> next{0};

  // In turn, passing over the workers that carry a tunnel unless every one does.
  asio::any_io_executor next_executor() {
    const std::size_t n = contexts.size();
    // Relaxed ordering is enough, since the counter only spreads choices. Example: with three
    // workers, a hold on worker 1 and start 1, worker 2 is returned.
    const std::size_t start = next.fetch_add(1, std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (tunnel_holds[i].load(std::memory_order_relaxed) == 0) return contexts[i]->get_executor();
    }
    return contexts[start]->get_executor();
  }

  std::atomic<int>* holds_of(const asio::execution_context& context) {
    const auto i = index_of(context);
    return i ? &tunnel_holds[*i] : nullptr;
  }

  std::optional<std::size_t> index_of(const asio::execution_context& context) const {
    for (std::size_t i = 0; i < contexts.size(); ++i)
      if (contexts[i].get() == &context) return i;
    return std::nullopt;
  }
};

namespace {

// Marks a context as one of a worker runtime's and leads to the runtime's other contexts.
struct WorkerService : asio::execution_context::service {
  using key_type = WorkerService;
  explicit WorkerService(asio::execution_context& owner, WorkerContexts::Shared* s = nullptr)
      : asio::execution_context::service(owner), shared(s) {}
  void shutdown() override {}
  WorkerContexts::Shared* shared;
};

WorkerService* worker_service(asio::execution_context& context) {
  // has_service is checked first because use_service would otherwise create a WorkerService with
  // no shared state on a context that is not a worker.
  return asio::has_service<WorkerService>(context) ? &asio::use_service<WorkerService>(context) : nullptr;
}

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

}  // namespace

asio::any_io_executor connection_executor(const asio::any_io_executor& base) {
  auto& context = context_of(base);
  if (auto* service = worker_service(context)) return service->shared->next_executor();
  return asio::make_strand(static_cast<asio::io_context&>(context).get_executor());
}

asio::any_io_executor nearby_executor(const asio::any_io_executor& current) {
  auto& context = context_of(current);
  // A worker context runs on one thread, so its plain executor already serialises handlers without
  // a strand.
  if (worker_service(context)) return static_cast<asio::io_context&>(context).get_executor();
  return asio::make_strand(static_cast<asio::io_context&>(context).get_executor());
}

std::optional<asio::any_io_executor> other_worker(const asio::any_io_executor& current,
                                                  const asio::any_io_executor& wanted) {
  auto& from = context_of(current);
  auto& to = context_of(wanted);
  auto* service = worker_service(from);
  // There is no move when current is not a worker, when both share a context, or when wanted lies
  // outside this runtime.
  if (!service || &from == &to || !service->shared->index_of(to)) return std::nullopt;
  return static_cast<asio::io_context&>(to).get_executor();
}

void move_socket(asio::ip::tcp::socket& socket, const asio::any_io_executor& to) {
  boost::system::error_code ec;
  // The protocol comes from the bound endpoint because assign needs it; a failing query leaves the
  // socket untouched.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  const auto fd = socket.release(ec);
  if (ec) return;
  asio::ip::tcp::socket moved(to);
  // From here the descriptor belongs to neither socket, so a failed assign must close it by hand.
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    socket = asio::ip::tcp::socket(to);  // closed: the connection is lost, as if it had failed
    return;
  }
  socket = std::move(moved);
}

// ---- deadlines ----

namespace {

using DeadlineClock = Deadline::Clock;

class DeadlineQueue;

}  // namespace

// The intrusive hook lets the queue link entries without allocating, and safe_link keeps is_linked
// reliable after an erase; shared_from_this lets fire keep an entry alive until its callback has
// run.
struct Deadline::Entry : boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>,
                         std::enable_shared_from_this<Entry> {
  Entry(DeadlineQueue& q, const asio::any_io_executor& ex, std::function<void()> f)
      : queue(q), executor(ex), on_expiry(std::move(f)) {}
  DeadlineQueue& queue;
  asio::any_io_executor executor;
  std::function<void()> on_expiry;
  DeadlineClock::time_point at;
  // fire records it when taking an entry, and the callback runs on_expiry only if no set or clear
  // came since: recorded 3, a clear makes it 4, and the expiry is dropped.
  std::uint64_t generation = 0;  // bumped by every change, under the queue's lock
  friend bool operator<(const Entry& a, const Entry& b) { return a.at < b.at; }
};

namespace {

// A context's deadlines in time order, and the one timer that waits for the earliest. A worker
// context runs on one thread and needs no lock; a context that several threads run does.
class DeadlineQueue : public asio::execution_context::service {
 public:
  using key_type = DeadlineQueue;
  // The queue locks only where no WorkerService marks the context as run by one thread.
  explicit DeadlineQueue(asio::execution_context& owner)
      : asio::execution_context::service(owner),
        timer_(static_cast<asio::io_context&>(owner)),
        locked_(worker_service(owner) == nullptr) {}

  void set(Deadline::Entry& e, DeadlineClock::time_point at) {
    Lock lock(*this);
    ++e.generation;
    if (e.is_linked()) entries_.erase(entries_.iterator_to(e));
    if (shut_) return;
    e.at = at;
    entries_.insert(e);
    // The timer is re-armed only for an earlier time; moving the armed entry later or removing it
    // leaves the timer as it is, and fire then re-arms for whatever is earliest.
    if (at < armed_at_) arm(at);
  }

  void clear(Deadline::Entry& e) {
    Lock lock(*this);
    ++e.generation;
    // Clearing never touches the timer; an early wake-up just finds nothing due.
    if (e.is_linked()) entries_.erase(entries_.iterator_to(e));
  }

 private:
  struct Lock {
    explicit Lock(DeadlineQueue& q) : m(q.locked_ ? &q.mutex_ : nullptr) {
      if (m) m->lock();
    }
    ~Lock() {
      if (m) m->unlock();
    }
    std::mutex* m;
  };

  void shutdown() override {
    Lock lock(*this);
    // shut_ stops set from linking entries during shutdown; clearing the set unlinks every hook,
    // so later clear calls find the entries unlinked.
    shut_ = true;
    entries_.clear();
    timer_.cancel();
  }

  // Under the lock.
  void arm(DeadlineClock::time_point at) {
    armed_at_ = at;
    // Setting the expiry cancels any pending wait, whose handler then sees operation_aborted and
    // is skipped, so only the newest wait calls fire.
    timer_.expires_at(at);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) fire();
    });
  }

  void fire() {
    std::vector<std::pair<std::shared_ptr<Deadline::Entry>, std::uint64_t>> due;
    {
      Lock lock(*this);
      if (shut_) return;
      // Reset first so that, when nothing remains to arm, the next set arms the timer whatever its
      // time.
      armed_at_ = DeadlineClock::time_point::max();
      const auto now = DeadlineClock::now();
      while (!entries_.empty() && entries_.begin()->at <= now) {
        auto& e = *entries_.begin();
        entries_.erase(entries_.begin());
        // Linked entries are alive: their owner unlinks them before letting go.
        due.emplace_back(e.shared_from_this(), e.generation);
      }
      if (!entries_.empty()) arm(entries_.begin()->at);
    }
    // Callbacks run outside the lock because on_expiry may call set or clear, which take the same
    // non-recursive mutex.
    for (auto& [entry, generation] : due)
      asio::dispatch(entry->executor, [entry, generation] {
        if (entry->generation == generation) entry->on_expiry();
      });
  }

  asio::steady_timer timer_;
  const bool locked_;
  std::mutex mutex_;
  boost::intrusive::multiset<Deadline::Entry> entries_;
  DeadlineClock::time_point armed_at_ = DeadlineClock::time_point::max();
  bool shut_ = false;
};

}  // namespace

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : entry_(std::make_shared<Entry>(asio::use_service<DeadlineQueue>(context_of(executor)), executor,
                                     std::move(on_expiry))) {}

// Unlinking here is required because fire takes every linked entry as alive; a callback already
// dispatched still holds the entry but sees a changed generation.
Deadline::~Deadline() { entry_->queue.clear(*entry_); }

void Deadline::expires_at(Clock::time_point at) { entry_->queue.set(*entry_, at); }

void Deadline::clear() { entry_->queue.clear(*entry_); }

TunnelWorkerHold::TunnelWorkerHold(const asio::any_io_executor& on) {
  auto& context = context_of(on);
  // Outside a worker runtime holds_ stays null and the hold does nothing.
  if (auto* service = worker_service(context)) holds_ = service->shared->holds_of(context);
  if (holds_) holds_->fetch_add(1, std::memory_order_relaxed);
}

TunnelWorkerHold::~TunnelWorkerHold() {
  if (holds_) holds_->fetch_sub(1, std::memory_order_relaxed);
}

WorkerContexts::WorkerContexts(unsigned threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  shared_->tunnel_holds = std::make_unique<std::atomic<int>[]>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto context = std::make_unique<WorkerContext>();
    asio::make_service<WorkerService>(*context, shared_.get());
    shared_->guards.emplace_back(context->get_executor());
    shared_->contexts.push_back(std::move(context));
  }
  try {
    workers_.reserve(threads);
    for (auto& context : shared_->contexts) {
      // run() rethrows a handler's exception; calling it again resumes the remaining work, and the
      // thread ends only when run returns after stop or once its work is gone.
      workers_.emplace_back([c = context.get()] {
        for (;;) {
          try {
            c->run();
            return;
          } catch (...) {
            // A task that fails on its own ends only that task, never the process.
          }
        }
      });
    }
  } catch (...) {
    // Joins the threads already started, so no std::thread is destroyed while still joinable.
    shutdown();
    throw;
  }
}

WorkerContexts::~WorkerContexts() { shutdown(); }

asio::io_context& WorkerContexts::main() { return *shared_->contexts.front(); }

void WorkerContexts::shutdown() noexcept {
  // Order matters: guards go first so idle contexts can finish, stop ends run() at once, and the
  // join comes before shutdown so no handler runs while services are torn down.
  for (auto& guard : shared_->guards) guard.reset();
  for (auto& context : shared_->contexts) context->stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  for (auto& context : shared_->contexts) context->shutdown();
  for (auto& context : shared_->contexts) context->destroy();
}

}  // namespace kolvi
