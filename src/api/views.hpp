// The resource views the API answers with, written compactly with members in
// their fixed order; optional members are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "runtime/deployment.hpp"
#include "service/model/protocol.hpp"
#include "service/model/records.hpp"

namespace calderix::api {

namespace json = platform::json;

// What a Workspace looks like to its users, derived from its record, its work
// item and whether its last Ready observation is current.
enum class Status : std::uint8_t { Reconciling, Ready, Stopped, Failed, Deleted };

void write_project(json::Writer& w, const service::ProjectRecord& record);
// "capabilities" are shown only when `fresh`.
void write_workspace(json::Writer& w, const service::WorkspaceRecord& record, Status status, bool fresh,
                     const std::optional<service::OperationId>& operation_id);
void write_operation(json::Writer& w, const service::OperationRecord& record);
void write_deployment(json::Writer& w, const service::DeploymentRecord& record);
void write_deployment_operation(json::Writer& w, const service::DeploymentOperationRecord& record);
void write_volume_operation(json::Writer& w, const service::VolumeOperationRecord& record);
void write_managed_service(json::Writer& w, const service::ManagedServiceRecord& record);
void write_managed_service_operation(json::Writer& w, const service::ManagedServiceOperationRecord& record);
void write_accepted(json::Writer& w, const service::Acceptance& outcome);
// {"bytes":[...],"truncated":…}: the output as numbers, one per byte, so that
// output that is not UTF-8 arrives unchanged.
void write_deployment_logs(json::Writer& w, const runtime::DeploymentLogs& logs);

// A list page: {"items":[...],"next_cursor":id or null}, each item written by
// `write_item`.
template <class T, class WriteItem>
std::string page(const std::vector<T>& items, const std::optional<platform::Uuid>& next_cursor, WriteItem write_item) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const T& item : items) write_item(w, item);
  w.end_array();
  json::write_member(w, "next_cursor", next_cursor);
  w.end_object();
  return out;
}

// The cursor of a page: the last identifier when the store returned a full
// page, so that a further one may follow.
template <class T, class IdOf>
std::optional<platform::Uuid> next_cursor(const std::vector<T>& items, std::uint16_t limit, IdOf id_of) {
  if (items.empty() || items.size() != limit) return std::nullopt;
  return id_of(items.back());
}

}  // namespace calderix::api
