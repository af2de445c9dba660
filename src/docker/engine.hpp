// EngineClient: the one way the Docker side talks to the Docker Engine: HTTP/1.1
// on the Engine's Unix socket, every path under "/v1.53". It knows the Engine
// operations the node uses and nothing of what the node makes of them:
// answers are handed back as parsed JSON for the callers to check. Every
// exchange is bounded: the head of each answer and every idle gap of a
// streamed body must arrive within the per-request time-out (so a long pull
// that keeps sending progress works), and every body within its byte limit.
// Nothing is retried and nothing is logged.
//
// The client is immutable and cheap to copy; calls from several tasks at once
// are independent (one connection per call). A call may be abandoned
// (cancelled) at any point.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/boxed_error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace calderix::docker {

// What went wrong in one exchange. It travels as the cause of a
// DockerError::Docker; its message carries the detail (status and the
// Engine's own message) that DockerError's fixed texts leave out.
class EngineError final : public platform::ErrorObject {
 public:
  enum class Kind : std::uint8_t {
    Connect,   // the socket could not be reached
    Timeout,   // the head or an idle gap of the body took longer than the time-out
    Closed,    // the Engine closed the connection before the answer was complete
    Status,    // an answer outside 2xx (and not a status the operation expects)
    TooLarge,  // a body beyond its byte limit
    Protocol,  // not HTTP, a malformed body or JSON, a stream error item
  };

  static EngineError make(Kind kind, std::string detail, unsigned status = 0) {
    EngineError e;
    e.kind_ = kind;
    e.detail_ = std::move(detail);
    e.status_ = status;
    return e;
  }

  Kind kind() const { return kind_; }
  // The HTTP status of a Status error; 0 otherwise.
  unsigned status() const { return status_; }
  const std::string& detail() const { return detail_; }
  std::string message() const override;

 private:
  Kind kind_ = Kind::Protocol;
  unsigned status_ = 0;
  std::string detail_;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// Limits of every exchange. Only tests change them.
struct EngineLimits {
  std::size_t json_body = 4 * 1024 * 1024;     // an inspection or list answer
  std::size_t error_body = 64 * 1024;          // the body of a refusal
  std::size_t progress_line = 1024 * 1024;     // one item of a pull's progress stream
  std::size_t request_body = 4 * 1024 * 1024;  // what we send (create bodies, archives)
};

// The collected output of a container's log stream.
struct EngineLogs {
  std::string bytes;
  bool truncated = false;
};

class EngineClient {
 public:
  // A client for the Engine on `socket` (an absolute path that fits a Unix
  // socket address) with a positive `request_timeout`; else Connect. Opens
  // no connection: an unreachable socket shows at the first request.
  static EngineResult<EngineClient> make(std::string socket, std::chrono::nanoseconds request_timeout,
                                         EngineLimits limits = {});

  const std::string& socket() const;
  std::chrono::nanoseconds request_timeout() const;

  // Inspections: the answer's JSON, or nullopt when the Engine answers 404.
  platform::Task<EngineResult<std::optional<platform::json::Value>>> inspect_image(std::string reference) const;
  platform::Task<EngineResult<std::optional<platform::json::Value>>> inspect_network(std::string name) const;
  platform::Task<EngineResult<std::optional<platform::json::Value>>> inspect_volume(std::string name) const;
  platform::Task<EngineResult<std::optional<platform::json::Value>>> inspect_container(std::string name) const;

  // POST /images/create?fromImage=…&tag=… (no tag parameter when `tag` is
  // empty: `from_image` is then the whole reference); the progress stream is
  // read to its end and an item carrying "error" or "errorDetail" is a
  // Protocol error.
  platform::Task<EngineResult<void>> pull_image(std::string from_image, std::string tag) const;

  // POST /networks/create with `body`; the answer is not read.
  platform::Task<EngineResult<void>> create_network(platform::json::Value body) const;
  // POST /volumes/create with `body`; the created volume.
  platform::Task<EngineResult<platform::json::Value>> create_volume(platform::json::Value body) const;
  // GET /volumes?filters={"label":[label_filter]}; the answer's JSON.
  platform::Task<EngineResult<platform::json::Value>> list_volumes(std::string label_filter) const;
  // DELETE /volumes/{name}?force=false.
  platform::Task<EngineResult<void>> remove_volume(std::string name) const;

  // POST /containers/create?name=…; the answer is not read.
  platform::Task<EngineResult<void>> create_container(std::string name, platform::json::Value body) const;
  // POST /containers/{name}/start. Any answer but 204 is a failure (304, the
  // container already running, included).
  platform::Task<EngineResult<void>> start_container(std::string name) const;
  // POST /containers/{name}/stop?t=10 and /restart?t=10, as start.
  platform::Task<EngineResult<void>> stop_container(std::string name) const;
  platform::Task<EngineResult<void>> restart_container(std::string name) const;
  // DELETE /containers/{name}?v=false&force=false&link=false.
  platform::Task<EngineResult<void>> remove_container(std::string name) const;
  // GET /containers/{name}/logs?follow=false&stdout=true&stderr=true&since=0
  // &until=0&timestamps=false&tail=N. Standard output and error frames are
  // collected in arrival order, standard input frames dropped, a raw stream
  // (no frames) taken whole; collection stops, and the stream is dropped, as
  // soon as more than `max_bytes` would be held (truncated is then true).
  platform::Task<EngineResult<EngineLogs>> container_logs(std::string name, std::uint16_t tail_lines,
                                                      std::size_t max_bytes) const;
  // PUT /containers/{name}/archive?path=… with an uncompressed tar body.
  platform::Task<EngineResult<void>> upload_archive(std::string name, std::string path, std::string tar) const;

  struct Impl;

 private:
  explicit EngineClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// An object name or image reference as it goes into a request path: the
// Engine routes "/images/{name}/json" with a name that may hold "/"
// ("moby/buildkit:v0.34.0"), so "/" is kept and only what a path cannot
// carry is percent-encoded.
std::string engine_path_segment(std::string_view name);

}  // namespace calderix::docker
