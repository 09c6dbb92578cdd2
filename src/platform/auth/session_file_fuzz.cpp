// Feeds arbitrary bytes as the session file: reading it must never crash, and a store read from
// it must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/auth/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = zemko::platform::auth;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto store = auth::parseStore("auth.json", text);
  if (!store || !*store) return 0;
  for (const auto& [origin, s] : *(*store)->Sessions) (void)auth::TokenSummary(s);
  auto again = auth::parseStore("auth.json", auth::encodeStore(**store).value_or(""));
  if (!again || !*again || (*again)->Sessions->size() != (*store)->Sessions->size()) std::abort();
  return 0;
}
