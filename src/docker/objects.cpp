/*
 * Derives the names and create bodies of the node's Docker networks and volumes, and judges from
 * an inspection whether such an object is the node's own. Names come from identifiers alone, so
 * the same identifiers lead back to the same object without a stored table. The create bodies and
 * the match checks share the name functions and the label and role constants; a setting changed in
 * a body must be changed in its check too, or the node stops recognising what it created.
 */
#include "docker/objects.hpp"

#include <utility>

namespace calderix::docker {

namespace json = platform::json;

namespace {

constexpr std::string_view node_label = label::node;
constexpr std::string_view project_label = label::project;
constexpr std::string_view role_label = label::role;
constexpr std::string_view volume_label = label::volume;
constexpr std::string_view network_role = "project-network";
constexpr std::string_view volume_role = "persistent-data";

json::Member field(std::string_view key, json::Value value) { return json::Member{std::string(key), std::move(value)}; }

// Takes the pointer member() returns as it is, so a missing key is a plain mismatch. A value of
// another JSON type is a mismatch too, and the comparison is exact, case included.
bool is_string(const json::Value* value, std::string_view expected) {
  if (value == nullptr) return false;
  const std::string* text = value->if_string();
  return text != nullptr && *text == expected;
}

// std::get throws when the value holds another type, so is_bool() has to come first. An absent
// field and a JSON null both answer no; only an explicit false counts.
bool is_false(const json::Value* value) {
  return value != nullptr && value->is_bool() && !std::get<bool>(value->data);
}

}  // namespace

std::string network_name(const core::ProjectId& project) { return "calderix-p" + project.to_simple(); }

std::string volume_name(const core::ProjectId& project, const core::VolumeId& volume) {
  return "calderix-v" + project.to_simple() + "-" + volume.to_simple();
}

std::string deployment_container_name(const core::DeploymentId& deployment) {
  return "calderix-d" + deployment.to_simple();
}

std::string service_container_name(const core::ServiceId& service) { return "calderix-s" + service.to_simple(); }

json::Value network_create_body(const platform::Uuid& node, const core::ProjectId& project) {
  json::Object labels{
      field(node_label, node.to_string()),
      field(project_label, project.to_string()),
      field(role_label, std::string(network_role)),
  };
  return json::Object{
      field("Name", network_name(project)),
      field("Driver", "bridge"),
      field("Scope", "local"),
      field("Internal", false),
      field("Attachable", false),
      field("EnableIPv6", false),
      field("Labels", std::move(labels)),
  };
}

json::Value volume_create_body(const platform::Uuid& node, const core::ProjectId& project, const core::VolumeId& volume) {
  json::Object labels{
      field(node_label, node.to_string()),
      field(project_label, project.to_string()),
      field(volume_label, volume.to_string()),
      field(role_label, std::string(volume_role)),
  };
  return json::Object{
      field("Name", volume_name(project, volume)),
      field("Driver", "local"),
      field("Labels", std::move(labels)),
  };
}

bool network_matches(const json::Value& network, const platform::Uuid& node, const core::ProjectId& project) {
  if (!is_string(member(network, "Name"), network_name(project))) return false;
  if (!is_string(member(network, "Driver"), "bridge")) return false;
  if (!is_string(member(network, "Scope"), "local")) return false;
  // An inspection that leaves these out says nothing about them: not ours.
  if (!is_false(member(network, "EnableIPv6")) || !is_false(member(network, "Internal"))) return false;
  const json::Value* labels = member(network, "Labels");
  // The name depends on the project alone, so another node's network for the same project would
  // pass every test above; the node label tells the two apart.
  return has_label(labels, node_label, node.to_string()) && has_label(labels, project_label, project.to_string()) &&
         has_label(labels, role_label, network_role);
}

bool volume_matches(const json::Value& name, const json::Value& driver, const json::Value& options,
                    const json::Value& labels, const platform::Uuid& node, const core::ProjectId& project,
                    const core::VolumeId& volume) {
  if (!is_string(&name, volume_name(project, volume))) return false;
  if (!is_string(&driver, "local")) return false;
  // The Engine reports a volume made without driver options with null or {}.
  if (!options.is_null()) {
    // Even one entry, such as a "type" of "nfs", refuses the volume, and so does a value that is
    // neither null nor an object.
    const json::Object* entries = options.if_object();
    if (entries == nullptr || !entries->empty()) return false;
  }
  return has_label(&labels, node_label, node.to_string()) && has_label(&labels, project_label, project.to_string()) &&
         has_label(&labels, volume_label, volume.to_string()) && has_label(&labels, role_label, volume_role);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return nullptr;
  for (const auto& m : *object) {
    // The pointer leads into the caller's value: it is good only while that value lives and is not
    // changed.
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const json::Value* member(const json::Value& value, std::initializer_list<std::string_view> path) {
  // An empty path yields the value itself. Otherwise each step must find its key in an object, so
  // a path through a string or a null ends in a null pointer.
  const json::Value* at = &value;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool has_label(const json::Value* labels, std::string_view key, std::string_view expected) {
  if (labels == nullptr) return false;
  return is_string(member(*labels, key), expected);
}

}  // namespace calderix::docker
