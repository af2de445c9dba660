/*
 * Writes request bodies as JSON objects through the caller's writer, each overload opening and
 * closing exactly one object. Nested parts go through write_member, so a project's source and its
 * reference become objects inside the outer one. Member names and their order are fixed here;
 * changing either changes the bytes, and so the digests that depend on them.
 */
#include "api/requests.hpp"

#include <array>

namespace calderix::api {

void write_json(json::Writer& w, const DesiredState& r) {
  w.begin_object();
  json::write_member(w, "desired_state", r.desired_state);
  w.end_object();
}

void write_json(json::Writer& w, const Reference& r) {
  // Indexed by the enumerator's number, so the order must match Reference::Kind: Tag is 2 and
  // gives "tag". A new kind needs its entry here, or the index runs past the end.
  static constexpr std::array<std::string_view, 4> kinds{"default_branch", "branch", "tag", "commit"};
  w.begin_object();
  json::write_member(w, "kind", kinds[static_cast<std::size_t>(r.kind)]);
  // Leaves out the unused value, so two default-branch references that differ only in leftover
  // text write the same bytes.
  if (r.kind != Reference::Kind::DefaultBranch) {
    json::write_member(w, "value", r.value);
  }
  w.end_object();
}

void write_json(json::Writer& w, const Source& s) {
  w.begin_object();
  json::write_member(w, "kind", "git");
  json::write_member(w, "repository_url", s.repository_url);
  json::write_member(w, "reference", s.reference);
  w.end_object();
}

void write_json(json::Writer& w, const ProjectCreate& r) {
  w.begin_object();
  json::write_member(w, "name", r.name);
  // Passed on even when the optional is empty; write_member decides how an absent source appears.
  json::write_member(w, "source", r.source);
  w.end_object();
}

void write_json(json::Writer& w, const WorkspaceCreate& r) {
  w.begin_object();
  json::write_member(w, "name", r.name);
  json::write_member(w, "resources", r.resources);
  json::write_member(w, "containers_enabled", r.containers_enabled);
  json::write_member(w, "user_ssh_keys", r.user_ssh_keys);
  w.end_object();
}

void write_json(json::Writer& w, const DeploymentCreate& r) {
  w.begin_object();
  json::write_member(w, "name", r.name);
  json::write_member(w, "revision", r.revision);
  json::write_member(w, "recipe", r.recipe);
  json::write_member(w, "config", r.config);
  w.end_object();
}

void write_json(json::Writer& w, const DeploymentDesired& r) {
  w.begin_object();
  json::write_member(w, "desired_state", r.desired_state);
  w.end_object();
}

void write_json(json::Writer& w, const ManagedServiceCreate& r) {
  w.begin_object();
  json::write_member(w, "name", r.name);
  json::write_member(w, "kind", r.kind);
  json::write_member(w, "major_version", r.major_version);
  json::write_member(w, "resources", r.resources);
  w.end_object();
}

void write_json(json::Writer& w, const ManagedServiceDesired& r) {
  w.begin_object();
  json::write_member(w, "desired_state", r.desired_state);
  w.end_object();
}

// The output is the same for every Retry, so the bytes alone do not tell which route or resource
// was addressed.
void write_json(json::Writer& w, const Retry&) {
  w.begin_object();
  w.end_object();
}

}  // namespace calderix::api
