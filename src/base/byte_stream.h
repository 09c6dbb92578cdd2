// A byte stream that pushes its chunks to a sink: how streamed answers reach their readers.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

// A byte stream pushes its chunks into the sink until its end (success), a read error (that
// error), or the sink returning false (success: the sink knows why it stopped).
using ByteSink = std::function<bool(std::string_view chunk)>;
using ByteStream = std::function<Status(const ByteSink& sink)>;

}  // namespace zemko::base
