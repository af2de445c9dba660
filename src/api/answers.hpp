// How a route turns what the store gave it into its successful answer: a
// view of one record, a page of records, or the acceptance of a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/views.hpp"
#include "platform/try.hpp"

namespace calderix::api {

// One record written by `write`, answered 200.
template <class Record, class Write>
Outcome view(const Record& record, Write write) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  // A text that is not UTF-8 never reaches the store, so this is a fault.
  if (!w.ok()) return std::unexpected(errors::internal);
  return response(std::move(out));
}

// One record answered 200 with the `etag` of its generation.
template <class Record, class Write>
Outcome tagged_view(const Record& record, service::Generation generation, Write write) {
  CALDERIX_TRY(answer, view(record, write));
  CALDERIX_CHECK(etag(answer, generation));
  return answer;
}

// A page of the records the store listed for a page of `limit`, each written
// by `write`, answered 200.
template <class Record, class Write>
Outcome page_view(const std::vector<Record>& records, std::uint16_t limit, Write write) {
  const auto cursor = next_cursor(records, limit, [](const Record& r) { return r.id.uuid(); });
  return response(page(records, cursor, [&](json::Writer& w, const Record& r) { write(w, r); }));
}

// A pending removal of a managed volume, to be carried out through the
// runtime configuration given.
inline service::VolumeOperationRecord volume_deletion(const ApiContext& context, const core::ProjectId& project_id,
                                                      const core::VolumeId& volume_id, platform::json::Value runtime) {
  const std::int64_t now = context.clock.now_ms();
  service::VolumeOperationRecord operation;
  operation.id = service::OperationId::generate();
  operation.project_id = project_id;
  operation.volume_id = volume_id;
  operation.runtime = std::move(runtime);
  operation.state = service::OperationState::Pending;
  operation.created_ms = now;
  operation.updated_ms = now;
  return operation;
}

// Sends a recording command and answers the acceptance it earns.
inline platform::Task<Outcome> record(const ApiContext& context, service::Command command) {
  auto asking = ask<service::Reply::Accepted>(*context.store, std::move(command));
  CALDERIX_CO_TRY(accepted, co_await std::move(asking));
  co_return acceptance(accepted.acceptance);
}

// The answer the store recorded for the key, if the same request was accepted
// before. Looked up before anything else of the node is consulted, so that a
// repeated request gets its first answer whatever has changed since.
inline platform::Task<std::expected<std::optional<Response>, ApiError>> recorded(const ApiContext& context,
                                                                             const service::ReplayKey& key) {
  service::ReplayKey lookup = key;
  auto replaying = replay(*context.store, std::move(lookup));
  co_return co_await std::move(replaying);
}

}  // namespace calderix::api
