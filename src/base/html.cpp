/*
 * Replaces five characters with entities in a single pass, so the ampersands it writes are not
 * escaped again and other bytes go through unchanged.
 */
#include "base/html.h"

namespace zemko::base {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zemko::base
