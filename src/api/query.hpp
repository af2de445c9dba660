// The query parameters of every API request, read strictly: a name the API
// does not know, a name given twice or a value that does not read as its type
// refuses the whole query.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/uuid.hpp"

namespace calderix::api {

struct ListQuery {
  std::optional<std::uint16_t> limit;
  std::optional<platform::Uuid> after;
  std::optional<std::uint16_t> tail_lines;
  std::optional<std::uint64_t> max_bytes;
  bool include_deleted = false;

  friend bool operator==(const ListQuery&, const ListQuery&) = default;
};

// Reads the text after "?" of a request target (empty when there is none) as
// form-urlencoded pairs. No value when any pair is refused.
std::optional<ListQuery> parse_list_query(std::string_view query);

}  // namespace calderix::api
