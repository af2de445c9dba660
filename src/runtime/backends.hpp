// How the Deployment and managed-Service workers reach their backends: every
// attempt restores its runtime, or its image builder, from the backend
// documents frozen into the item when it was accepted, never from the node's
// current settings, so that a later change of those settings cannot reach an
// item accepted before it. The workers know these documents only as JSON
// values; the backend reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "platform/boxed_error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "runtime/deployment.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::runtime {

// Why no runtime came of a frozen document.
class RestoreError {
 public:
  enum class Kind : std::uint8_t {
    // The document is not one the backend builds from, and never will be.
    UnreadableDocument,
    // The backend the document names refused it or was out of reach; the
    // source says why.
    Unavailable,
  };

  static RestoreError unreadable_document() { return RestoreError(Kind::UnreadableDocument, nullptr); }
  static RestoreError unavailable(platform::BoxedError source) { return RestoreError(Kind::Unavailable, std::move(source)); }

  Kind kind() const { return kind_; }
  // The backend's own error of Unavailable; null otherwise.
  const platform::BoxedError& source() const { return source_; }

 private:
  RestoreError(Kind kind, platform::BoxedError source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  platform::BoxedError source_;
};

template <class T>
using Restored = std::expected<std::shared_ptr<T>, RestoreError>;

// The container runtime and image builder of Deployments. The document must
// outlive the awaited operation.
class DeploymentBackends {
 public:
  virtual ~DeploymentBackends() = default;

  // The runtime a Deployment's, or a volume deletion's, runtime document names.
  virtual Task<Restored<DeploymentRuntime>> restore_deployment_runtime(const platform::json::Value& document) = 0;
  // The image builder a Deployment's builder document names.
  virtual Task<Restored<ApplicationBuilder>> restore_builder(const platform::json::Value& document) = 0;
};

// The container runtime of managed Services. The document must outlive the
// awaited operation.
class ManagedServiceBackends {
 public:
  virtual ~ManagedServiceBackends() = default;

  // The runtime a Service's runtime document names.
  virtual Task<Restored<ManagedServiceRuntime>> restore_service_runtime(const platform::json::Value& document) = 0;
};

}  // namespace calderix::runtime
