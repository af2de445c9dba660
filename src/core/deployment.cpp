/*
 * Translates Deployment states and failure kinds between their enum values, the texts kept by the
 * store and JSON. The tables at the top drive both directions: an enum value is the position of
 * its text, and a text is searched for to get the value back. Only Failed carries data, so the
 * JSON form keeps its failure kind while the stored text loses it and needs the kind supplied
 * again.
 */
#include "core/deployment.hpp"

#include "platform/try.hpp"

namespace calderix::core {

namespace {

// The order must follow DeploymentState::Kind, because positions here are cast to and from that
// enum. The same names serve as stored text and as JSON tags.
constexpr std::array<std::string_view, 10> state_names{
    "Pending", "Building", "Deploying", "Running", "Restarting",
    "Stopping", "Stopped", "Deleting", "Failed", "Deleted"};
// Tells the JSON reader which names come with a value: only position 8, Failed.
constexpr std::array<bool, 10> state_has_data{false, false, false, false, false,
                                              false, false, false, true,  false};

constexpr std::array<std::string_view, 11> failure_codes{
    "sourceunavailable",  "revisionmismatch",      "buildrejected",     "timeout",
    "backendunavailable", "dependencyunavailable", "ownershipconflict", "runtimerejected",
    "volumeinuse",        "deleted",               "outputlimit"};

// The codes are the kinds' names in lower case; keep the two lists in step.
constexpr bool codes_match_names() {
  const auto& names = platform::json::EnumNames<DeploymentFailureKind>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Comparing lengths first keeps k inside both texts. "VolumeInUse" at position 8 is lowered
    // letter by letter and matches "volumeinuse" at the same position.
    if (names[i].size() != failure_codes[i].size()) return false;
    for (std::size_t k = 0; k < names[i].size(); ++k) {
      char c = names[i][k];
      char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != failure_codes[i][k]) return false;
    }
  }
  return true;
}
static_assert(codes_match_names());

}  // namespace

std::string_view failure_code(DeploymentFailureKind kind) {
  return failure_codes[static_cast<std::size_t>(kind)];
}

std::optional<DeploymentFailureKind> failure_kind_from_code(std::string_view code) {
  for (std::size_t i = 0; i < failure_codes.size(); ++i) {
    if (failure_codes[i] == code) return static_cast<DeploymentFailureKind>(i);
  }
  return std::nullopt;
}

std::string_view DeploymentState::stored_text() const {
  return state_names[static_cast<std::size_t>(kind_)];
}

std::optional<DeploymentState::Kind> DeploymentState::parse_stored_kind(std::string_view text) {
  for (std::size_t i = 0; i < state_names.size(); ++i) {
    if (state_names[i] == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::optional<DeploymentState> DeploymentState::from_stored_text(std::string_view text,
                                                                 DeploymentFailureKind failure) {
  auto kind = parse_stored_kind(text);
  if (!kind) return std::nullopt;
  if (*kind == Kind::Failed) return DeploymentState::failed(failure);
  return DeploymentState(*kind);
}

void write_json(platform::json::Writer& w, const DeploymentState& s) {
  if (auto failure = s.failure()) {
    w.begin_object();
    w.key("Failed");
    w.begin_object();
    platform::json::write_member(w, "kind", *failure);
    w.end_object();
    w.end_object();
    return;
  }
  w.string(s.stored_text());
}

platform::json::Status read(const platform::json::Value& v, DeploymentState& out) {
  // The reader gives the position of the name it found, which is the Kind, and for Failed also the
  // value behind it.
  CALDERIX_TRY(tagged, platform::json::read_tagged(v, state_names, state_has_data));
  auto kind = static_cast<DeploymentState::Kind>(tagged.first);
  if (kind != DeploymentState::Kind::Failed) {
    out = DeploymentState(kind);
    return {};
  }
  // The zero value is only a place to read into, since "kind" is required. The state is assigned
  // to out after that read has succeeded.
  DeploymentFailureKind failure{};
  CALDERIX_CHECK(platform::json::read_object_or_array(*tagged.second, "Failed", platform::json::Unknown::Skip,
                                                      {platform::json::required("kind", failure)}));
  out = DeploymentState::failed(failure);
  return {};
}

bool is_runtime_incarnation(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // Plain ASCII ranges keep the answer independent of the locale, and bytes outside ASCII are
    // refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace calderix::core
