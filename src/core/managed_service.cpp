/*
 * Validates the configuration of a managed service and converts it to and from JSON. Reading
 * checks the shape of the document but does not call validate(), so a caller that needs the limits
 * kept must call it afterwards.
 */
#include "core/managed_service.hpp"

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::core {

namespace {

// Counted in bytes, not characters: 32 two-byte UTF-8 letters make 64 bytes and are refused.
constexpr std::size_t max_name_bytes = 63;

}  // namespace

std::expected<void, std::string_view> ManagedServiceConfig::validate() const {
  if (platform::text::is_blank(name) || name.size() > max_name_bytes || platform::text::has_control_character(name) ||
      data_volume.is_nil()) {
    return std::unexpected("managed service identity");
  }
  CALDERIX_CHECK(resources.validate());
  // The bound is inclusive: Redis passes with 64 MiB and is refused with 63.
  if (resources.memory_mb < least_memory_mb(kind)) {
    return std::unexpected("managed service memory limit");
  }
  if (major_version != required_major_version(kind)) {
    return std::unexpected("managed service major version");
  }
  return {};
}

// The member order is part of the stored text, so reordering these calls changes the bytes.
void write_json(platform::json::Writer& w, const ManagedServiceConfig& c) {
  w.begin_object();
  platform::json::write_member(w, "name", c.name);
  platform::json::write_member(w, "kind", c.kind);
  platform::json::write_member(w, "major_version", c.major_version);
  platform::json::write_member(w, "resources", c.resources);
  platform::json::write_member(w, "data_volume", c.data_volume);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, ManagedServiceConfig& out) {
  // Filled apart from out, which therefore keeps its old value when reading fails.
  ManagedServiceConfig c;
  auto st = platform::json::read_object(v, "ManagedServiceConfig", platform::json::Unknown::Refuse,
                              {platform::json::required("name", c.name), platform::json::required("kind", c.kind),
                               platform::json::required("major_version", c.major_version),
                               platform::json::required("resources", c.resources),
                               platform::json::required("data_volume", c.data_volume)});
  if (st) out = std::move(c);
  return st;
}

}  // namespace calderix::core
