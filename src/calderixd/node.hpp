// The node settings file "node.json" in the state directory: what `init`
// settled about the node (its bootstrap record and the image fingerprint the
// bootstrap resolved), and the errors of reading it and of the bootstrap.
// The file is small, private and strict: anything not exactly as written is
// refused, and the node then does not start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "incus/bootstrap_record.hpp"
#include "incus/config.hpp"

namespace calderix::daemon {

// How the node's bootstrap of its Incus resources failed.
struct BootstrapFailure {
  enum class Kind : std::uint8_t { PrerequisitesMissing, ResourceConflict, InvalidRecord, Incus };
  Kind kind;
  // For Incus failures: the bootstrap phase it happened in, when it is one
  // that the error event names ("host inspection", "image pull", "image
  // alias inspection", "image inspection"), and the HTTP status of an Incus
  // error answer.
  std::optional<std::string_view> phase = std::nullopt;
  std::optional<std::uint16_t> status = std::nullopt;
  // The bootstrap's own finer label (a static text): the resource whose
  // lookup or creation failed ("pool", "network", "project", "image alias")
  // or the kind of a conflicting resource. None when `phase` says it all.
  std::optional<std::string_view> detail = std::nullopt;
};

// The error of the node settings file and the node bootstrap.
class NodeError {
 public:
  // `about`: the file the failure concerns and what was wrong there (the
  // system error, the rule broken, what the file holds against what is
  // asked), when there is one to name.
  static NodeError configuration(std::optional<platform::files::PathFault> about = std::nullopt) {
    NodeError error(std::nullopt);
    error.about_ = std::move(about);
    return error;
  }
  // `about`: what Incus or the way to it said, when it did (the path stays
  // empty: the socket is named in the words).
  static NodeError bootstrap(BootstrapFailure failure, std::optional<platform::files::PathFault> about = std::nullopt) {
    NodeError error(failure);
    error.about_ = std::move(about);
    return error;
  }

  bool is_configuration() const { return !bootstrap_.has_value(); }
  const std::optional<BootstrapFailure>& bootstrap_failure() const { return bootstrap_; }
  // What the error is about, when it says.
  const std::optional<platform::files::PathFault>& about() const { return about_; }
  // The status of an Incus error answer behind the failure, if any.
  std::optional<std::uint16_t> status() const {
    if (!bootstrap_ || bootstrap_->kind != BootstrapFailure::Kind::Incus) return std::nullopt;
    return bootstrap_->status;
  }

 private:
  explicit NodeError(std::optional<BootstrapFailure> bootstrap) : bootstrap_(bootstrap) {}
  std::optional<BootstrapFailure> bootstrap_;
  std::optional<platform::files::PathFault> about_;
};

// The node error of a bootstrap failure: its kind, and for Incus failures
// the phase it happened in and the status of an Incus error answer.
NodeError node_error(const incus::BootstrapError& error);

namespace node {

inline constexpr std::string_view file_name = "node.json";
inline constexpr std::uintmax_t file_limit = 4096;

struct Settings {
  std::uint8_t version = 1;
  incus::NodeBootstrap bootstrap;
  // The fingerprint the last completed bootstrap resolved; none before.
  std::optional<std::string> resolved_image;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The written form: pretty-printed, two spaces per level, absent values as
// null, no line feed after the last brace. None when a path is not UTF-8.
std::optional<std::string> encode(const Settings& settings);

// The read form: one object with the members in any order, none unknown,
// none repeated, "version" 1; not validated beyond that. Configuration when
// refused.
std::expected<Settings, NodeError> decode(std::string_view text);

// The first value of the settings that a use of it would refuse, named by
// its member and set against the rule it breaks ("bootstrap.id
// 00000000-0000-0000-0000-000000000000, want a UUID that is not nil"); none
// when all are usable. Blocking: the storage directory is looked at.
std::optional<std::string> unusable_value(const Settings& settings);

// The settings in the state directory; none when the node was never
// initialised (no file). The file must be a regular file of at most 4096
// bytes, mode 0600, owned by the effective user, and every value usable.
// Blocking.
std::expected<std::optional<Settings>, NodeError> load(const std::filesystem::path& state_dir);

// Writes the settings through a private temporary file that is flushed and
// then renamed into place; with `create_new`, never over an existing file.
// Blocking.
std::expected<void, NodeError> save(const std::filesystem::path& state_dir, const Settings& settings,
                                    bool create_new);

// The settings as `load` reads them, on the blocking pool: what a start
// reads once and takes the Incus configuration and the node's identity
// from. None when the node was never initialised.
platform::Task<std::expected<std::optional<Settings>, NodeError>> read_settings(std::filesystem::path state_dir);

// The Incus configuration of Workspaces from the settings of the node in
// `state_dir`: Configuration when its initialisation never completed (no
// resolved image).
std::expected<incus::IncusConfig, NodeError> runtime_config(const std::filesystem::path& state_dir,
                                                            const Settings& settings);

}  // namespace node
}  // namespace calderix::daemon
