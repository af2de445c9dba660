#include "platform/boxed_error.hpp"

namespace calderix::platform {

std::string chain_message(const ErrorObject& error) {
  // Causes are owned downwards, so a chain has no cycle; the bound only
  // keeps a pathological one from growing the text without end.
  constexpr int max_depth = 16;
  std::string text = error.message();
  BoxedError next = error.cause();
  for (int depth = 0; next && depth < max_depth; ++depth) {
    std::string part = next->message();
    if (!part.empty() && text.find(part) == std::string::npos) {
      text += text.empty() ? "" : ": ";
      text += part;
    }
    next = next->cause();
  }
  return text;
}

}  // namespace calderix::platform
