#include "plex/execution/schedule/schedule.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zemko::plex::execution::schedule {

using base::Context;
using base::Error;

namespace {

struct traceKey {
  std::shared_ptr<Trace> trace;
};
struct statusKey {
  std::shared_ptr<Trace> trace;
  std::string digest;
};

using Snapshot = std::unordered_map<std::string, std::any>;

struct task {
  std::shared_ptr<const Node> n;
  std::shared_ptr<const Snapshot> vals;
};

struct outcome {
  std::shared_ptr<const Node> n;
  std::any val;
  std::optional<Error> err;
};

// The meeting point of the coordinator and the workers: the task hand-over, which passes a task
// only to a worker that is waiting for one, and the outcome queue, with one slot per worker.
class exchange {
 public:
  explicit exchange(size_t slots) : slots_(slots), live_(slots) {}

  // Worker side: waits for a task; nothing once the hand-over is closed.
  std::optional<task> take() {
    std::unique_lock lock(mu_);
    ++idle_;
    bool wake = offering_;
    if (wake) {
      lock.unlock();
      coordinator_.notify_one();
      lock.lock();
    }
    workers_.wait(lock, [&] { return !handed_.empty() || closed_; });
    if (handed_.empty()) return std::nullopt;
    task t = std::move(handed_.front());
    handed_.pop_front();
    return t;
  }

  // Worker side: queues an outcome (a slot is always free: one per worker).
  void deliver(outcome o) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return outcomes_.size() < slots_; });
      outcomes_.push_back(std::move(o));
    }
    coordinator_.notify_one();
  }

  // Coordinator side: offers `offer` (when given) and waits for whichever comes first, a waiting
  // worker taking it (true) or an outcome (false, with `out` filled). When both are possible the
  // outcome is taken.
  bool await(std::optional<task>& offer, outcome& out) {
    std::unique_lock lock(mu_);
    offering_ = offer.has_value();
    coordinator_.wait(lock, [&] { return (offering_ && idle_ > 0) || !outcomes_.empty(); });
    offering_ = false;
    // Outcomes first: a failure that has come back stops the hand-out before anything more starts.
    if (!outcomes_.empty()) {
      out = std::move(outcomes_.front());
      outcomes_.pop_front();
      lock.unlock();
      room_.notify_one();
      return false;
    }
    --idle_;
    handed_.push_back(std::move(*offer));
    offer.reset();
    lock.unlock();
    workers_.notify_one();
    return true;
  }

  // Worker side: this worker's thread is ending from inside a work function; it takes no more.
  void gone() {
    std::lock_guard lock(mu_);
    --live_;
  }
  size_t live() {
    std::lock_guard lock(mu_);
    return live_;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    workers_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable workers_, coordinator_, room_;
  const size_t slots_;
  size_t idle_ = 0;  // workers waiting in take() that no handed task is meant for
  size_t live_;      // workers whose thread has not ended
  bool offering_ = false;
  bool closed_ = false;
  std::deque<task> handed_;
  std::deque<outcome> outcomes_;
};

// "label: cause", marked with the node that failed and keeping the cause attached.
Error failure(const Node& n, const Error& cause) {
  return Error::WithPayload(fmt::format("{}: {}", n.String(), cause.message()),
                            NodeFailure{n.Digest()}, &cause);
}

// The forced unwind of an ending thread carries no exception object, which UBSan reports as a
// null reference when the handler names its type; the handler only rethrows it.
__attribute__((no_sanitize("null"))) outcome runOne(const Context& ctx, const task& t) {
  if (auto cancelled = ctx.Err()) {
    return outcome{t.n, {}, failure(*t.n, *cancelled)};
  }
  const Snapshot& vals = *t.vals;
  Lookup lookup = [&vals](const std::string& digest) -> base::Result<std::any> {
    auto it = vals.find(digest);
    if (it == vals.end()) {
      return base::Fail(fmt::format("missing result for dependency {}", digest.substr(0, 12)));
    }
    return it->second;
  };
  try {
    base::Result<std::any> r = t.n->Invoke(ctx, lookup);
    if (!r) return outcome{t.n, {}, failure(*t.n, r.error())};
    return outcome{t.n, std::move(*r), std::nullopt};
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending; deliver() reports the abandoned work
  } catch (const std::exception& e) {
    return outcome{t.n, {}, Error(fmt::format("{}: panic: {}", t.n->String(), e.what()))};
  } catch (...) {
    return outcome{t.n, {}, Error(fmt::format("{}: panic: unknown exception", t.n->String()))};
  }
}

void deliver(const Context& ctx, exchange& ex, task t) {
  const std::string& digest = t.n->Digest();
  const traceKey* tk = ctx.Value<traceKey>();
  std::shared_ptr<Trace> trace = tk != nullptr ? tk->trace : nullptr;
  auto finish = [&](outcome o) {
    if (trace) trace->Finished(digest, o.err);
    ex.deliver(std::move(o));
  };
  Context runCtx = ctx;
  if (trace) {
    trace->Started(digest);
    runCtx = base::WithValue(ctx, std::make_shared<const statusKey>(statusKey{trace, digest}));
  }
  outcome o;
  try {
    o = runOne(runCtx, t);
  } catch (...) {
    // The work ended this worker's thread from inside: report it, then let the thread end.
    ex.gone();
    finish(outcome{
        t.n, {}, Error(fmt::format("{}: work function abandoned its goroutine", t.n->String()))});
    throw;
  }
  finish(std::move(o));
}

struct demandGraph {
  std::unordered_map<std::string, std::shared_ptr<const Node>> pending;
  std::unordered_map<std::string, int> waiting;
  std::unordered_map<std::string, std::vector<std::shared_ptr<const Node>>> dependents;
};

demandGraph demand(const std::shared_ptr<const Node>& root, const Results& results) {
  demandGraph g;
  std::unordered_map<std::string, std::vector<std::shared_ptr<const Node>>> depsOf;
  std::vector<std::shared_ptr<const Node>> stack{root};
  while (!stack.empty()) {
    std::shared_ptr<const Node> n = std::move(stack.back());
    stack.pop_back();
    const std::string& d = n->Digest();
    if (g.pending.contains(d) || results.Get(d).has_value()) continue;
    g.pending.emplace(d, n);
    auto deps = n->Deps();
    stack.insert(stack.end(), deps.begin(), deps.end());
    depsOf.emplace(d, std::move(deps));
  }
  for (const auto& [d, n] : g.pending) {
    std::unordered_set<std::string> seen;
    int count = 0;
    for (const auto& dep : depsOf[d]) {
      const std::string& dd = dep->Digest();
      if (!g.pending.contains(dd) || !seen.insert(dd).second) continue;
      ++count;
      g.dependents[dd].push_back(n);
    }
    g.waiting[d] = count;
  }
  return g;
}

std::shared_ptr<const Snapshot> snapshot(const Node& n, const Results& results) {
  auto vals = std::make_shared<Snapshot>();
  for (const auto& dep : n.Deps()) {
    if (auto v = results.Get(dep->Digest())) vals->emplace(dep->Digest(), std::move(*v));
  }
  return vals;
}

}  // namespace

base::Status Run(const Context& ctx, const std::shared_ptr<const Node>& root, int workers,
                 Results& results) {
  demandGraph g = demand(root, results);
  if (g.pending.empty()) return {};
  size_t n = std::min(static_cast<size_t>(std::max(workers, 1)), g.pending.size());

  std::deque<std::shared_ptr<const Node>> ready;
  for (const auto& [d, node] : g.pending) {
    if (g.waiting[d] == 0) ready.push_back(node);
  }
  std::sort(ready.begin(), ready.end(),
            [](const auto& a, const auto& b) { return a->Digest() < b->Digest(); });

  auto [runCtx, cancel] = base::WithCancel(ctx);
  exchange ex(n);
  std::vector<Error> failures;
  {
    std::vector<std::jthread> pool;
    pool.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      pool.emplace_back([&ex, c = runCtx] {
        while (std::optional<task> t = ex.take()) deliver(c, ex, std::move(*t));
      });
    }

    size_t inFlight = 0;
    std::optional<task> offer;  // prepared for ready.front(), kept while it waits
    outcome out;
    for (;;) {
      // A failure stops only what depends on it: independent work goes on, so that one run
      // reports every failure with its own cause. Once the caller has cancelled and a node has
      // failed for it, nothing more is handed out.
      const bool stopped = (ctx.Done() && !failures.empty()) || ex.live() == 0;
      if (stopped) offer.reset();
      if (!stopped && !ready.empty() && !offer) {
        offer = task{ready.front(), snapshot(*ready.front(), results)};
      }
      if (!offer && inFlight == 0) break;
      if (ex.await(offer, out)) {
        ready.pop_front();
        ++inFlight;
        continue;
      }
      --inFlight;
      if (out.err) {
        failures.push_back(std::move(*out.err));
        continue;
      }
      const std::string& d = out.n->Digest();
      results.Put(d, std::move(out.val));
      if (auto it = g.dependents.find(d); it != g.dependents.end()) {
        for (const auto& dep : it->second) {
          if (--g.waiting[dep->Digest()] == 0) ready.push_back(dep);
        }
      }
    }
    cancel();
    ex.close();
  }  // the pool joins every worker here
  if (failures.size() == 1) return base::Fail(failures.front());
  if (!failures.empty()) return base::Fail(Error::Join(std::move(failures)));
  return {};
}

Context withTrace(const Context& ctx, std::shared_ptr<Trace> trace) {
  if (!trace) return ctx;
  return base::WithValue(ctx, std::make_shared<const traceKey>(traceKey{std::move(trace)}));
}

bool reporting(const Context& ctx) { return ctx.Value<statusKey>() != nullptr; }

void statusLine(const Context& ctx, const std::string& line) {
  if (const statusKey* s = ctx.Value<statusKey>()) s->trace->Detail(s->digest, line);
}

void logLine(const Context& ctx, const std::string& line) {
  if (const statusKey* s = ctx.Value<statusKey>()) s->trace->Log(s->digest, line);
}

}  // namespace zemko::plex::execution::schedule
