#include "calderixd/node.hpp"


#include <system_error>

#include "platform/event_loops.hpp"
#include "platform/files.hpp"
#include "platform/json_pretty.hpp"
#include "platform/unix_http.hpp"
#include "incus/bootstrap.hpp"
#include "service/reconcile/failure_text.hpp"

namespace calderix::daemon {

namespace {

// What Incus, or the way to it, said: the socket and the system error of a
// connection that failed, Incus's own message for an answer. Bounded and
// without secrets, as every failure event's words.
std::optional<platform::files::PathFault> incus_words(const incus::BootstrapError& error) {
  if (!error.incus_error()) return std::nullopt;
  return platform::files::PathFault{{}, service::failure_text(platform::chain_message(*error.incus_error()))};
}

}  // namespace

NodeError node_error(const incus::BootstrapError& error) {
  using Kind = incus::BootstrapError::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
      return NodeError::bootstrap({BootstrapFailure::Kind::InvalidRecord});
    case Kind::Prerequisites:
      return NodeError::bootstrap({BootstrapFailure::Kind::PrerequisitesMissing});
    case Kind::Conflict:
      return NodeError::bootstrap({BootstrapFailure::Kind::ResourceConflict, std::nullopt, std::nullopt, error.label()});
    case Kind::Request: {
      // Only these phases are named as the error event's phase; the lookups
      // and creations of the owned resources keep their label as detail.
      namespace phase = incus::bootstrap;
      for (std::string_view named :
           {phase::host_inspection, phase::image_pull, phase::image_alias_inspection, phase::image_inspection}) {
        if (error.label() == named) {
          return NodeError::bootstrap({BootstrapFailure::Kind::Incus, named, error.status()}, incus_words(error));
        }
      }
      return NodeError::bootstrap({BootstrapFailure::Kind::Incus, std::nullopt, error.status(), error.label()},
                                  incus_words(error));
    }
    case Kind::Incus:
      break;
  }
  return NodeError::bootstrap({BootstrapFailure::Kind::Incus, std::nullopt, error.status()}, incus_words(error));
}

namespace node {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

std::unexpected<NodeError> configuration(fs::path path, std::string what) {
  return std::unexpected(NodeError::configuration(platform::files::PathFault{std::move(path), std::move(what)}));
}

// A decoding refusal, about the text: the caller knows which file it was.
std::unexpected<NodeError> refused(std::string what) { return configuration(fs::path(), std::move(what)); }

fs::path file_of(const fs::path& state_dir) { return state_dir / file_name; }

constexpr std::string_view unfinished_job = "the blocking job did not finish";

json::Status read_bootstrap(const json::Value& v, incus::NodeBootstrap& out) {
  // The settings file keeps the record as an object, nothing else.
  if (!v.is_object()) return std::unexpected(json::data_error("bootstrap: expected an object"));
  return incus::read(v, out);
}

// The node identifier is read as `init` writes it, as every stored
// identifier is: another spelling of the same UUID is not what was
// recorded. What it says of a settings document whose identifier is
// spelled otherwise; none for any other document.
std::optional<std::string> identifier_spelling(const json::Value& settings) {
  const json::Object* top = settings.if_object();
  if (!top) return std::nullopt;
  for (const json::Member& member : *top) {
    const json::Object* record = member.key == "bootstrap" ? member.value.if_object() : nullptr;
    if (!record) continue;
    for (const json::Member& field : *record) {
      const std::string* text = field.key == "id" ? field.value.if_string() : nullptr;
      if (text && !platform::Uuid::parse_canonical(*text)) {
        return "bootstrap.id " + *text + ", want a UUID in lowercase hyphenated form";
      }
    }
  }
  return std::nullopt;
}

std::string shown(const std::string& text) { return text.empty() ? std::string("empty") : text; }

}  // namespace

// The node identifier labels every Incus and Docker object of the node and
// may not be nil there; the Incus socket is connected to by its path; the
// images are fingerprints; the storage directory is handed to Incus, which
// keeps the pool there. Blocking: the storage directory is looked at.
std::optional<std::string> unusable_value(const Settings& s) {
  const incus::NodeBootstrap& record = s.bootstrap;
  constexpr std::string_view fingerprint_rule = ", want 64 lowercase hexadecimal digits";
  if (record.id.is_nil()) return "bootstrap.id " + record.id.to_string() + ", want a UUID that is not nil";

  const std::string& socket = record.socket.native();
  if (socket.find('\0') != std::string::npos) return std::string("bootstrap.socket holds a NUL byte, want none");
  if (!record.socket.is_absolute()) return "bootstrap.socket " + shown(socket) + ", want an absolute path";
  if (auto fault = platform::unix_socket_address_fault(socket)) return "bootstrap.socket " + *fault;
  if (record.image && !incus::is_fingerprint(*record.image)) {
    return "bootstrap.image " + shown(*record.image) + std::string(fingerprint_rule);
  }
  if (record.storage_path) {
    const std::string& path = record.storage_path->native();
    const std::string named = "bootstrap.storage_path " + shown(path);
    if (path.find('\0') != std::string::npos) return std::string("bootstrap.storage_path holds a NUL byte, want none");
    if (!record.storage_path->is_absolute()) return named + ", want an absolute path";
    if (auto fault = incus::storage_directory_fault(path)) return named + ", " + *fault;
  }
  if (s.resolved_image && !incus::is_fingerprint(*s.resolved_image)) {
    return "resolved_image " + shown(*s.resolved_image) + std::string(fingerprint_rule);
  }
  return std::nullopt;
}

// Found by argument-dependent lookup from the JSON writer.
void write_json(json::Writer& w, const Settings& s);
void write_json(json::Writer& w, const Settings& s) {
  w.begin_object();
  json::write_member(w, "version", s.version);
  w.key("bootstrap");
  incus::write_json(w, s.bootstrap);
  json::write_member(w, "resolved_image", s.resolved_image);
  w.end_object();
}

std::optional<std::string> encode(const Settings& settings) {
  auto compact = json::try_to_json(settings);
  if (!compact) return std::nullopt;
  auto value = json::parse(*compact);
  if (!value) return std::nullopt;
  return json::to_pretty(*value);
}

std::expected<Settings, NodeError> decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return refused("invalid JSON: " + value.error().message);
  if (auto spelled = identifier_spelling(*value)) return refused(std::move(*spelled));
  Settings s;
  auto bootstrap = [&s](const json::Value& v) { return read_bootstrap(v, s.bootstrap); };
  auto st = json::read_object(*value, "Settings", json::Unknown::Refuse,
                              {json::required("version", s.version), json::Field{"bootstrap", true, bootstrap},
                               json::optional("resolved_image", s.resolved_image)});
  if (!st) return refused(st.error().message);
  if (s.version != 1) return refused("version " + std::to_string(s.version) + ", want 1");
  return s;
}

std::expected<std::optional<Settings>, NodeError> load(const fs::path& state_dir) {
  const fs::path file = file_of(state_dir);
  auto text = platform::files::read_private_file(file, file_limit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<Settings>();
    return std::unexpected(
        NodeError::configuration(platform::files::private_file_refusal(file, text.error(), file_limit)));
  }
  auto decoded = decode(*text);
  if (!decoded) {
    const auto& about = decoded.error().about();
    return configuration(file, about ? about->error : std::string("not a valid settings document"));
  }
  Settings settings = std::move(*decoded);
  // Each value the form allows but a later use would refuse is refused here,
  // as a fault of this file, naming the member and the rule.
  if (auto unusable = unusable_value(settings)) return configuration(file, std::move(*unusable));
  if (auto valid = settings.bootstrap.validate(); !valid) return std::unexpected(node_error(valid.error()));
  // A recorded image that cannot yield a valid configuration is refused at
  // every read, not only when serving needs it.
  if (settings.resolved_image) {
    auto config = settings.bootstrap.runtime_config(*settings.resolved_image);
    if (!config) return std::unexpected(node_error(config.error()));
  }
  return std::optional<Settings>(std::move(settings));
}

std::expected<void, NodeError> save(const fs::path& state_dir, const Settings& settings, bool create_new) {
  auto text = encode(settings);
  if (!text) return configuration(file_of(state_dir), "a path in the settings is not UTF-8");
  const auto placement = create_new ? platform::files::Placement::CreateNew : platform::files::Placement::Replace;
  if (auto failed = platform::files::write_private_file(state_dir, file_name, *text, placement)) {
    return configuration(file_of(state_dir), failed.message());
  }
  return {};
}

platform::Task<std::expected<std::optional<Settings>, NodeError>> read_settings(fs::path state_dir) {
  auto job = [dir = state_dir] { return load(dir); };
  auto reading = platform::run_blocking(std::move(job));
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return configuration(file_of(state_dir), std::string(unfinished_job));
  co_return std::move(*outcome);
}

std::expected<incus::IncusConfig, NodeError> runtime_config(const fs::path& state_dir, const Settings& settings) {
  if (!settings.resolved_image) return configuration(file_of(state_dir), "no resolved image: init has not finished");
  auto config = settings.bootstrap.runtime_config(*settings.resolved_image);
  if (!config) return std::unexpected(node_error(config.error()));
  return std::move(*config);
}

}  // namespace node
}  // namespace calderix::daemon
