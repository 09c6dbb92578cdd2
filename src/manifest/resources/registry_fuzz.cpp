// Feeds arbitrary bytes to the manifest reader: it must never crash, hang or run out of memory,
// whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest/resources/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zemko::manifest::resources::Link;
  using zemko::manifest::resources::ManifestFile;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto reg = Link({ManifestFile{"zemko.yaml", bytes}});
  if (reg) {
    auto target = reg->Target("");
    if (target) (void)reg->Generator({}).Deployment(*target);
  }
  return 0;
}
