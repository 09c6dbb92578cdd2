// The scheduler: runs what a root node needs on a bounded pool of worker threads, each distinct
// digest once, every node after its dependencies have succeeded. A failure stops only the nodes
// that depend on it; a cancelled context stops the hand-out.
#pragma once

#include <fmt/format.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zemko::plex::execution::schedule {

// Fetches a dependency's value by digest, or fails.
using Lookup = std::function<base::Result<std::any>(const std::string& digest)>;

class Node {
 public:
  virtual ~Node() = default;
  virtual std::vector<std::shared_ptr<const Node>> Deps() const = 0;
  // Equal digests mean the same work.
  virtual const std::string& Digest() const = 0;
  virtual base::Result<std::any> Invoke(const base::Context& ctx, const Lookup& lookup) const = 0;
  // The node's label for messages.
  virtual std::string String() const = 0;
};

// Where values live between and across runs; a stored value counts as done.
class Results {
 public:
  virtual ~Results() = default;
  virtual std::optional<std::any> Get(const std::string& digest) const = 0;
  virtual void Put(const std::string& digest, std::any value) = 0;
};

// The payload of a node's failure ("label: cause", the cause attached): which node failed.
struct NodeFailure {
  std::string digest;
};

// Hears each node's start, progress lines and end. Called from worker threads and from whatever
// thread calls Statusf, for different nodes at once: implementations must be thread-safe.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual void Started(const std::string& digest) = 0;
  virtual void Detail(const std::string& digest, const std::string& line) = 0;
  virtual void Finished(const std::string& digest, const std::optional<base::Error>& err) = 0;
  // A line for the running node's log (its steps, its output); by default dropped.
  virtual void Log(const std::string& digest, const std::string& line) {
    (void)digest;
    (void)line;
  }
};

// Runs everything `root` needs with at most `workers` threads (at least 1). Returns the failure
// (several joined, in the order they came back), or success once everything needed is stored.
base::Status Run(const base::Context& ctx, const std::shared_ptr<const Node>& root, int workers,
                 Results& results);

// The context carrying `trace` for the runs made under it.
base::Context withTrace(const base::Context& ctx, std::shared_ptr<Trace> trace);

// Whether the context belongs to a running node of a traced run.
bool reporting(const base::Context& ctx);
// Hands a progress line to the trace of the running node; does nothing outside one.
void statusLine(const base::Context& ctx, const std::string& line);

// Hands a log line to the trace of the running node; does nothing outside one.
void logLine(const base::Context& ctx, const std::string& line);

// Formats a progress line for the running node (fmt syntax). Work functions call it with the
// context they were given; outside a traced running node it does nothing.
template <typename... Args>
void Statusf(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (!reporting(ctx)) return;
  statusLine(ctx, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zemko::plex::execution::schedule
