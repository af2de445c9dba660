// The strict JSON reader on any bytes. Whatever it accepts must be written
// back by the canonical writer into a text that reads as the same value and
// is written again unchanged: stored documents and request digests rest on
// that.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "platform/json.hpp"

namespace json = calderix::platform::json;
using calderix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = calderix::fuzz::as_text(data, size);
  auto value = json::parse(text);
  if (!value) {
    require(value.error().kind == json::ErrorKind::Syntax, "the reader fails only on syntax");
    return 0;
  }
  require(json::reads_back(*value), "a value read reads back");
  const auto written = json::try_to_json(*value);
  require(written.has_value(), "a value read can be written");
  auto again = json::parse(*written);
  require(again.has_value(), "the written text reads");
  require(*again == *value, "the written text reads as the same value");
  require(json::to_json(*again) == *written, "the written text is written again unchanged");
  return 0;
}
