// The local content-addressed object store: root/objects/sha256/<64 hex digits>, each file the
// canonical bytes of one document. Objects are written once, through a temporary file and a
// rename, and never rewritten or deleted.
#pragma once

#include <string>
#include <string_view>

#include "artifact_engine/digest.h"
#include "artifact_engine/document/document.h"
#include "base/error.h"

namespace zemko::artifact_engine::store {

class Store {
 public:
  // The root path exactly as given to Open.
  const std::string& Root() const { return root_; }

  // Stores the document's canonical bytes under its digest (once: an existing object is left as
  // it is) and returns the digest.
  base::Result<artifact_engine::Digest> PutDocument(const document::Document& doc) const;

  // root/objects/sha256/<Hex(digest)>, cleaned.
  std::string objectPath(const artifact_engine::Digest& digest) const;

 private:
  friend base::Result<Store> Open(const std::string& root);
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// ZEMKO_STORE_DIR when set, else ~/.zemko/store; the home lookup's error when there is no home.
base::Result<std::string> DefaultRoot();

// Creates root/objects/sha256 with any missing parents (0755); "open store <root>: <cause>".
base::Result<Store> Open(const std::string& root);

// Writes bytes to path through a ".tmp-<random>" file (0600) in the same folder and a rename;
// the temporary file never outlives the call.
base::Status writeAtomic(const std::string& path, std::string_view bytes);

}  // namespace zemko::artifact_engine::store
