/*
 * Holds the acceptance rules of a managed service configuration and its JSON form. validate()
 * stops at the first broken rule and answers a fixed label, while the JSON functions only carry
 * the fields and leave the rules to it.
 */
#include "core/service.hpp"

#include "core/text.hpp"

namespace calderix::core {

namespace {

constexpr std::size_t max_name_bytes = 63;

}  // namespace

std::expected<void, std::string_view> ManagedServiceConfig::validate() const {
  if (text::is_blank(name) || name.size() > max_name_bytes || text::has_control_character(name) ||
      data_volume.is_nil()) {
    return std::unexpected("managed service identity");
  }
  if (auto st = resources.validate(); !st) {
    // The label from the general resource check is passed on unchanged.
    return st;
  }
  if (resources.memory_mb < least_memory_mb(kind)) {
    return std::unexpected("managed service memory limit");
  }
  // The version must match exactly: Postgres with 17 or 19 is refused, as only 18 is accepted.
  if (major_version != required_major_version(kind)) {
    return std::unexpected("managed service major version");
  }
  return {};
}

void write_json(json::Writer& w, const ManagedServiceConfig& c) {
  w.begin_object();
  json::write_member(w, "name", c.name);
  json::write_member(w, "kind", c.kind);
  json::write_member(w, "major_version", c.major_version);
  json::write_member(w, "resources", c.resources);
  json::write_member(w, "data_volume", c.data_volume);
  w.end_object();
}

json::Status read(const json::Value& v, ManagedServiceConfig& out) {
  ManagedServiceConfig c;
  // All five members are required and unknown ones are refused, so a member added to the writer
  // must be added here too.
  auto st = json::read_object(v, "ManagedServiceConfig", json::Unknown::Refuse,
                              {json::required("name", c.name), json::required("kind", c.kind),
                               json::required("major_version", c.major_version),
                               json::required("resources", c.resources),
                               json::required("data_volume", c.data_volume)});
  if (st) out = std::move(c);
  return st;
}

}  // namespace calderix::core
