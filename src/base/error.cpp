/*
 * Builds error nodes and searches their causes; a node is filled in before it goes behind the
 * pointer to const, so copies of an Error can share it.
 */
#include "base/error.h"

namespace zemko::base {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  // The node behind e is const, so the cause is added to a copy that then replaces it.
  auto node = std::make_shared<Node>(*e.node_);
  node->causes.push_back(std::move(cause));
  e.node_ = std::move(node);
  return e;
}

Error Error::Join(std::vector<Error> parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += '\n';
    text += parts[i].message();
  }
  Error e(std::move(text));
  auto node = std::make_shared<Node>(*e.node_);
  node->causes = std::move(parts);
  e.node_ = std::move(node);
  return e;
}

bool Error::is(const Error& sentinel) const {
  if (node_ == sentinel.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.is(sentinel)) return true;
  }
  return false;
}

}  // namespace zemko::base
