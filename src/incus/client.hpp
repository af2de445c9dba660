// IncusClient: the one way the Incus backend talks to the Incus daemon: JSON
// over plain HTTP/1.1 on the daemon's Unix socket, scoped to one Incus
// project, every exchange bounded in time and in size. It knows no Incus
// resource types: callers give API paths ("/1.0/...", possibly with a query
// of their own) and JSON bodies and read the answers themselves. Every
// failure is an IncusError; nothing is retried and nothing is logged.
//
// The client is immutable and cheap to copy; calls from several tasks at once
// are independent. A call may be abandoned (cancelled) at any point; work
// Incus has already started goes on there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/try.hpp"
#include "platform/unix_http.hpp"
#include "incus/error.hpp"

namespace calderix::incus {

struct IncusConfig;

template <class T>
using IncusResult = std::expected<T, IncusError>;

using Method = platform::HttpMethod;

// The Incus response envelope as the client reads it.
struct Envelope {
  std::string type;
  std::uint16_t status_code = 0;
  std::string operation;  // empty when absent
  platform::json::Value metadata;  // null when absent

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The envelope in `text`, read strictly: a JSON object with the required
// "type" (text) and "status_code" (0..65535), the optional "operation" (text)
// and "metadata" (any value); other keys are ignored; a key given twice, a
// known key of the wrong type or trailing text is InvalidResponse.
IncusResult<Envelope> read_envelope(std::string_view text);

// The limits and constants of every exchange.
inline constexpr std::size_t max_request_body = 524288;
inline constexpr std::size_t max_response_body = 1048576;
inline constexpr std::size_t max_file_size = 8192;
inline constexpr std::string_view operation_prefix = "/1.0/operations/";

// Settings of the client that are not part of IncusConfig. Only tests change
// them.
struct ClientOptions {
  // The pause between two polls of a background operation.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(250);
};

class IncusClient {
 public:
  // Validates the configuration (its error is returned unchanged). Opens no
  // connection: a wrong socket only shows at the first request.
  static IncusResult<IncusClient> make(IncusConfig config, ClientOptions options = {});

  // The configuration the client was built from, validated.
  const IncusConfig& config() const;

  // One exchange whose answer must be an envelope of an accepted kind: HTTP
  // 200 "sync" 200 (any method), 201 "sync" 200 (POST only) or 202 "async"
  // 100 (any method).
  platform::Task<IncusResult<Envelope>> request(Method method, std::string path,
                                            std::optional<platform::json::Value> body) const;

  // A read that must be answered synchronously; its metadata.
  platform::Task<IncusResult<platform::json::Value>> get_value(std::string path) const;

  // A read whose metadata is decoded into T (any type with a json `read`);
  // a metadata that does not decode is InvalidResponse.
  template <class T>
  platform::Task<IncusResult<T>> get(std::string path) const {
    auto reading = get_value(std::move(path));
    CALDERIX_CO_TRY(value, co_await std::move(reading));
    T out{};
    using platform::json::read;
    if (!read(value, out)) co_return std::unexpected(IncusError::invalid_response());
    co_return out;
  }

  // A change Incus may carry out in the background: the metadata of a
  // synchronous answer, or that of the finished background operation (null
  // when it has none) after waiting for it at most the configuration's
  // operation_timeout.
  platform::Task<IncusResult<platform::json::Value>> mutate(Method method, std::string path,
                                                    std::optional<platform::json::Value> body) const;

  // A small text file from inside a guest: `path` is the instance's files
  // endpoint ("/1.0/instances/<name>/files"), `guest_path` the absolute path
  // of the file in the guest. At most 8192 bytes of valid UTF-8.
  platform::Task<IncusResult<std::string>> file(std::string path, std::string guest_path) const;

  struct Impl;

 private:
  explicit IncusClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

}  // namespace calderix::incus
