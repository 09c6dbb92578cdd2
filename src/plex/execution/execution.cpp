/*
 * Takes a resolve request from its checks to the stored value. run validates the plex, the handle
 * and the declared graph, wraps the root for the scheduler, then reads the answer from the store
 * the scheduler filled. That store belongs to the plex and outlives the run, so a later run skips
 * digests already present.
 */
#include "plex/execution/execution.h"

#include <sched.h>

#include <mutex>
#include <thread>

namespace zemko::plex::execution {

std::optional<std::any> results::Get(const std::string& digest) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(digest);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void results::Put(const std::string& digest, std::any value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(digest, std::move(value));
}

int usableProcessors() {
  // Counted on the first call and then kept. The affinity mask can be smaller than the machine,
  // and hardware_concurrency may return 0, hence the floor of 1.
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return count;
}

std::shared_ptr<Plex> New() {
  return std::make_shared<Plex>(Plex{std::make_shared<results>(), usableProcessors()});
}

std::vector<std::shared_ptr<const schedule::Node>> runnable::Deps() const {
  std::vector<std::shared_ptr<const schedule::Node>> out;
  out.reserve(n_->deps.size());
  // Every call builds new adapters, so one node reached twice has different pointers; the
  // scheduler matches nodes by digest instead.
  for (const auto& d : n_->deps) out.push_back(std::make_shared<runnable>(d));
  return out;
}

base::Result<config> configOf(const Plex* p) {
  if (p == nullptr) return base::Fail("plex: Resolve without a plex — call New");
  if (!p->store || p->workers <= 0) {
    return base::Fail("plex: Resolve on an uninitialised plex — call New");
  }
  return config{p->store, p->workers};
}

base::Result<std::optional<std::any>> run(const base::Context& ctx, const Plex* p,
                                          const std::shared_ptr<definition::Node>& node) {
  base::Result<config> cfg = configOf(p);
  if (!cfg) return base::Fail(cfg.error());
  if (!node) return base::Fail("plex: Resolve of a zero Action");
  // Has to follow the null check, because graphErr dereferences the root, and to precede
  // scheduling, so that no work starts on a graph with errors.
  if (auto err = definition::graphErr(node)) {
    return base::Fail(base::Errorf("plex: the declared graph has errors: {}", *err));
  }
  auto root = std::make_shared<const runnable>(node);
  if (auto st = schedule::Run(ctx, root, cfg->workers, *cfg->store); !st) {
    return base::Fail(st.error());
  }
  return cfg->store->Get(node->digest);
}

}  // namespace zemko::plex::execution
