// libcurl is loaded when the first request is made, not at process start (curl_loader.cpp).
#pragma once

#include <string>

namespace zemko::base {

// Why libcurl could not be loaded; empty when it was, or before the first request.
const std::string& CurlLoadError();

}  // namespace zemko::base
