/*
 * Checks deployment and build requests, and builds and words the errors of the container runtime
 * and image builder. Each validate() stops at the first broken rule and returns an InvalidRequest
 * error whose label names it. The error factories fill in just the fields their kind carries and
 * leave the others at their defaults, so a reader must look at kind() before using a field.
 * describe() follows the same division when it turns an error into text.
 */
#include "runtime/deployment.hpp"

#include "platform/text.hpp"

namespace calderix::runtime {

std::expected<RuntimeIncarnation, std::string_view> RuntimeIncarnation::create(std::string text) {
  if (!core::is_runtime_incarnation(text)) {
    return std::unexpected(std::string_view("runtime start identity"));
  }
  RuntimeIncarnation r;
  r.text_ = std::move(text);
  return r;
}

std::expected<RuntimeEnvironmentVariable, std::string_view> RuntimeEnvironmentVariable::create(
    std::string name, std::string value) {
  // The limit counts bytes, not characters: 4096 pass, 4097 are refused.
  if (!core::is_environment_variable_name(name) || value.size() > 4096 || platform::text::has_control_character(value)) {
    return std::unexpected(std::string_view("runtime environment variable"));
  }
  RuntimeEnvironmentVariable v;
  v.name_ = std::move(name);
  v.value_ = std::move(value);
  return v;
}

// The order of the checks decides which label a request with several faults gets.
std::expected<void, DeploymentRuntimeError> DeploymentRequest::validate() const {
  auto invalid = [](std::string_view label) {
    return std::unexpected(DeploymentRuntimeError::invalid_request(label));
  };
  if (project_id.is_nil()) {
    return invalid("Project ID");
  }
  if (auto st = config.validate(); !st) {
    return invalid(st.error());
  }
  // Equal counts alone are not enough: bindings A and B with variables A and A pass here, but the
  // loop below finds two matches for A and refuses them.
  if (environment.size() != config.services.size()) {
    return invalid("service environment bindings");
  }
  for (const auto& binding : config.services) {
    std::size_t matches = 0;
    for (const auto& variable : environment) {
      matches += variable.name() == binding.environment_variable ? 1 : 0;
    }
    // Zero matches would leave a service without its variable, and two would make its value
    // ambiguous.
    if (matches != 1) {
      return invalid("service environment bindings");
    }
  }
  for (const auto& variable : environment) {
    // The variable class can also be default-constructed, so holding one does not prove that its
    // name and value were checked. create() runs again on copies, and only its success counts.
    if (!RuntimeEnvironmentVariable::create(variable.name(), variable.value())) {
      return invalid("runtime environment variable");
    }
  }
  // The artifact must come from a build for this very deployment and project. As the IDs have to
  // be equal, the nil check on deployment_id covers the artifact's copy too, and project_id was
  // checked at the top.
  if (artifact.project_id != project_id || artifact.deployment_id != deployment_id ||
      deployment_id.is_nil() || artifact.build_id.is_nil()) {
    return invalid("artifact provenance/IDs");
  }
  return {};
}

std::expected<void, DeploymentRuntimeError> BuildRequest::validate() const {
  if (project_id.is_nil()) {
    return std::unexpected(DeploymentRuntimeError::invalid_request("Project ID"));
  }
  // Both IDs share one label, so the error does not tell which of them was nil.
  if (build_id.is_nil() || deployment_id.is_nil()) {
    return std::unexpected(DeploymentRuntimeError::invalid_request("build/deployment ID"));
  }
  if (auto st = spec.validate(); !st) {
    return std::unexpected(DeploymentRuntimeError::invalid_request(st.error()));
  }
  return {};
}

DeploymentRuntimeError DeploymentRuntimeError::invalid_request(std::string_view label) {
  DeploymentRuntimeError e(Kind::InvalidRequest);
  // Only a view is kept, so the label's text must outlive the error, as a string literal does.
  e.label_ = label;
  return e;
}

DeploymentRuntimeError DeploymentRuntimeError::volume_ownership_conflict(core::ProjectId project, core::VolumeId volume) {
  DeploymentRuntimeError e(Kind::VolumeOwnershipConflict);
  e.project_id_ = project;
  e.volume_id_ = volume;
  return e;
}

DeploymentRuntimeError DeploymentRuntimeError::not_found(core::DeploymentId deployment) {
  DeploymentRuntimeError e(Kind::NotFound);
  e.deployment_id_ = deployment;
  return e;
}

DeploymentRuntimeError DeploymentRuntimeError::ownership_conflict(core::DeploymentId deployment) {
  DeploymentRuntimeError e(Kind::OwnershipConflict);
  e.deployment_id_ = deployment;
  return e;
}

// `stage` is one of the numbers in the stage namespace, and `source` may be null, in which case
// describe() leaves it out.
DeploymentRuntimeError DeploymentRuntimeError::volume_operation_failed(core::ProjectId project, core::VolumeId volume,
                                                             std::uint8_t stage,
                                                             core::DeploymentFailureKind kind,
                                                             platform::BoxedError source) {
  DeploymentRuntimeError e(Kind::VolumeOperationFailed);
  e.project_id_ = project;
  e.volume_id_ = volume;
  e.stage_ = stage;
  e.failure_kind_ = kind;
  e.source_ = std::move(source);
  return e;
}

DeploymentRuntimeError DeploymentRuntimeError::operation_failed(std::string revision, core::DeploymentId deployment,
                                                      std::optional<core::BuildId> build, std::uint8_t stage,
                                                      core::DeploymentFailureKind kind,
                                                      platform::BoxedError source) {
  DeploymentRuntimeError e(Kind::OperationFailed);
  e.revision_ = std::move(revision);
  e.deployment_id_ = deployment;
  // describe() does not print the build ID; it can be read only through build_id().
  e.build_id_ = build;
  e.stage_ = stage;
  e.failure_kind_ = kind;
  e.source_ = std::move(source);
  return e;
}

std::string DeploymentRuntimeError::describe() const {
  // Appends the messages of the whole source chain after a colon, or returns the text unchanged
  // when there is no source.
  auto with_source = [this](std::string text) {
    if (source_) {
      text += ": ";
      text += platform::chain_message(*source_);
    }
    return text;
  };
  switch (kind_) {
    case Kind::InvalidRequest:
      return "invalid deployment request: " + std::string(label_);
    case Kind::VolumeOwnershipConflict:
      return "volume " + volume_id_.to_string() + " of project " + project_id_.to_string() +
             " exists with other ownership or configuration";
    case Kind::NotFound:
      return "deployment " + deployment_id_.to_string() + " has no container";
    case Kind::OwnershipConflict:
      return "deployment " + deployment_id_.to_string() + " conflicts with an object of other ownership";
    case Kind::VolumeOperationFailed:
      // std::to_string widens the one-byte stage to an int, so volume_deletion prints as "stage
      // 10" and not as a raw character.
      return with_source("volume " + volume_id_.to_string() + " operation failed (stage " +
                         std::to_string(stage_) + ", " + std::string(core::failure_code(failure_kind_)) + ")");
    case Kind::OperationFailed:
      return with_source("deployment " + deployment_id_.to_string() + " at revision " + revision_ +
                         " failed (stage " + std::to_string(stage_) + ", " +
                         std::string(core::failure_code(failure_kind_)) + ")");
  }
  // Reached only if kind_ holds none of the listed values. Without a default case, the compiler
  // can warn when a new Kind is not handled above.
  return {};
}

}  // namespace calderix::runtime
