#include "base/worker_contexts.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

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
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
  std::unique_ptr<std::atomic<int>[]> tunnel_holds;  // per context
  std::atomic<std::size_t> next{0};

  // In turn, passing over the workers that carry a tunnel unless every one does.
  asio::any_io_executor next_executor() {
    const std::size_t n = contexts.size();
    const std::size_t start = next.fetch_add(1, std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (tunnel_holds[i].load(std::memory_order_relaxed) == 0) return contexts[i]->get_executor();
    }
    return contexts[start]->get_executor();
  }

  std::atomic<int>* holds_of(const asio::execution_context& context) {
    for (std::size_t i = 0; i < contexts.size(); ++i)
      if (contexts[i].get() == &context) return &tunnel_holds[i];
    return nullptr;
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
  if (worker_service(context)) return static_cast<asio::io_context&>(context).get_executor();
  return asio::make_strand(static_cast<asio::io_context&>(context).get_executor());
}

TunnelWorkerHold::TunnelWorkerHold(const asio::any_io_executor& on) {
  auto& context = context_of(on);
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
    shutdown();
    throw;
  }
}

WorkerContexts::~WorkerContexts() { shutdown(); }

asio::io_context& WorkerContexts::main() { return *shared_->contexts.front(); }

void WorkerContexts::shutdown() noexcept {
  for (auto& guard : shared_->guards) guard.reset();
  for (auto& context : shared_->contexts) context->stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  for (auto& context : shared_->contexts) context->shutdown();
  for (auto& context : shared_->contexts) context->destroy();
}

}  // namespace kolvi
