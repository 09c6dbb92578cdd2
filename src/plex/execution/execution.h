// The engine's front door: a Plex holds the results store and the worker count of one engine
// instance, and Resolve runs what a typed handle needs and returns its typed result.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "plex/definition/act.h"
#include "plex/execution/schedule/schedule.h"

namespace zemko::plex::execution {

// The results store: node digest to value, behind a reader-writer lock.
class results : public schedule::Results {
 public:
  std::optional<std::any> Get(const std::string& digest) const override;
  void Put(const std::string& digest, std::any value) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::any> values_;
};

// One engine instance. Make it with New; a default-constructed Plex is uninitialised.
struct Plex {
  std::shared_ptr<results> store;
  int workers = 0;
};

// A Plex with an empty store and one worker per processor this process may use.
std::shared_ptr<Plex> New();

// The number of processors available to the process when it started (at least 1).
int usableProcessors();

// Adapts a declared node to the scheduler.
class runnable : public schedule::Node {
 public:
  explicit runnable(std::shared_ptr<definition::Node> n) : n_(std::move(n)) {}
  std::vector<std::shared_ptr<const schedule::Node>> Deps() const override;
  const std::string& Digest() const override { return n_->digest; }
  base::Result<std::any> Invoke(const base::Context& ctx,
                                const schedule::Lookup& lookup) const override {
    return n_->Invoke(ctx, lookup);
  }
  std::string String() const override { return n_->Label(); }

 private:
  std::shared_ptr<definition::Node> n_;
};

struct config {
  std::shared_ptr<results> store;
  int workers = 0;
};
base::Result<config> configOf(const Plex* p);

// Steps 1 to 4 of Resolve, and the stored value of the node (step 5 is typed).
base::Result<std::optional<std::any>> run(const base::Context& ctx, const Plex* p,
                                          const std::shared_ptr<definition::Node>& node);

template <typename R>
base::Result<R> Resolve(const base::Context& ctx, const Plex* p, const definition::Action<R>& a) {
  base::Result<std::optional<std::any>> stored = run(ctx, p, a.Node());
  if (!stored) return base::Fail(stored.error());
  const std::string& label = a.Node()->Label();
  if (!stored->has_value()) return base::Fail(fmt::format("plex: {} produced no result", label));
  const definition::Value* v = std::any_cast<definition::Value>(&**stored);
  if (v == nullptr || !v->data) return R{};
  if (*v->type != identity::TypeOf<R>()) {
    return base::Fail(fmt::format("plex: result for {} has type {}, want {}", label, v->type->name,
                                  identity::TypeOf<R>().name));
  }
  return *static_cast<const R*>(v->data.get());
}
template <typename R>
base::Result<R> Resolve(const base::Context& ctx, const std::shared_ptr<Plex>& p,
                        const definition::Action<R>& a) {
  return Resolve(ctx, p.get(), a);
}

}  // namespace zemko::plex::execution
