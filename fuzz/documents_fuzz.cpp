// Every request document of the API, and the device-key registry file, on
// any bytes. The first byte chooses the document ("0" to "9" in the order of
// `decoders` below, any other byte by its value); the rest is the body.
//
// Beyond not crashing, the decoders must agree with the JSON reader (a text
// the reader takes can fail only on its data, a text it refuses never
// decodes), a decoded document must come back unchanged through its
// canonical text, and the checks that follow decoding on the API's road
// must be stable: a normalised document normalises to itself, a canonical
// key is its own canonical form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/devices.hpp"
#include "api/documents.hpp"
#include "api/validation.hpp"
#include "check.hpp"
#include "core/ssh.hpp"

namespace api = calderix::api;
namespace json = calderix::platform::json;
using calderix::fuzz::require;

namespace {

// Request documents nest one level less deep than the JSON reader allows.
constexpr std::size_t document_depth = 127;

// How deep the value's containers nest, the value itself being the first
// level.
std::size_t depth(const json::Value& value) {
  std::size_t inner = 0;
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) inner = std::max(inner, depth(item));
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) inner = std::max(inner, depth(member.value));
  } else {
    return 0;
  }
  return inner + 1;
}

// The outcome of a decoder measured against the JSON reader's verdict on the
// same text.
template <class T>
void agrees_with_reader(const json::Result<T>& document, std::string_view text) {
  const auto value = json::parse(text);
  if (!value) {
    require(!document.has_value(), "a text that is not JSON never decodes");
  } else if (depth(*value) > document_depth) {
    require(!document.has_value(), "a document nested too deep never decodes");
  } else if (!document) {
    require(document.error().kind == json::ErrorKind::Data, "a JSON text fails only on its data");
  }
}

// The compact text of a document, members in declaration order.
template <class T>
std::optional<std::string> canonical(const T& document) {
  if constexpr (std::is_same_v<T, api::DeviceKeyRegister>) {
    // Not hashed by the API, so it has no writer of its own.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    json::write_member(w, "name", document.name);
    json::write_member(w, "public_key", document.public_key);
    w.end_object();
    if (!w.ok()) return std::nullopt;
    return out;
  } else {
    return json::try_to_json(document);
  }
}

// The document of type T, if the text is one; it comes back unchanged
// through its canonical text.
template <class T, class Decode>
std::optional<T> decoded(std::string_view text, Decode decode) {
  auto document = decode(text);
  agrees_with_reader(document, text);
  if (!document) return std::nullopt;
  const auto written = canonical(*document);
  require(written.has_value(), "a decoded document can be written");
  auto again = decode(*written);
  require(again.has_value(), "the canonical text of a document decodes");
  require(canonical(*again) == written, "the canonical text decodes to the same document");
  return std::move(*document);
}

template <class T>
std::optional<T> decoded(std::string_view text) {
  return decoded<T>(text, [](std::string_view body) { return api::decode<T>(body); });
}

void project(std::string_view text) {
  auto request = decoded<api::ProjectCreate>(text);
  if (!request || !api::validate(*request) || !request->source) return;
  // Wire to domain and back settles after one turn.
  const api::Source once = api::source_from_domain(api::source_to_domain(*request->source));
  const api::Source twice = api::source_from_domain(api::source_to_domain(once));
  require(json::try_to_json(once) == json::try_to_json(twice), "a source settles after one conversion");
}

void workspace(std::string_view text) {
  auto request = decoded<api::WorkspaceCreate>(text);
  if (!request) return;
  const auto before = json::try_to_json(*request);
  if (!api::normalize(*request)) {
    require(json::try_to_json(*request) == before, "a refused request is left unchanged");
    return;
  }
  auto again = *request;
  require(api::normalize(again).has_value(), "a normalised request normalises");
  require(json::try_to_json(again) == json::try_to_json(*request), "a normalised request normalises to itself");
}

void deployment(std::string_view text) {
  if (auto request = decoded<api::DeploymentCreate>(text)) (void)api::validate(*request);
}

void managed_service(std::string_view text) {
  if (auto request = decoded<api::ManagedServiceCreate>(text)) (void)api::validate(*request);
}

void device_key(std::string_view text) {
  auto request = decoded<api::DeviceKeyRegister>(text);
  if (!request) return;
  (void)api::valid_device_name(request->name);
  if (const auto key = calderix::core::canonical_ssh_public_key(request->public_key)) {
    require(calderix::core::canonical_ssh_public_key(*key) == key, "a canonical key is its own canonical form");
  }
}

void registry(std::string_view text) {
  auto file = decoded<api::RegistryFile>(text, api::decode_registry);
  if (!file) return;
  auto again = api::decode_registry(json::to_json(*file));
  require(again.has_value() && *again == *file, "the registry reads back as written");
  (void)api::validate_registry(*file);
}

template <class T>
void plain(std::string_view text) {
  (void)decoded<T>(text);
}

constexpr std::array<void (*)(std::string_view), 10> decoders{
    project,
    workspace,
    deployment,
    managed_service,
    plain<api::DesiredState>,
    plain<api::DeploymentDesired>,
    plain<api::ManagedServiceDesired>,
    device_key,
    plain<api::Retry>,
    registry,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto choice = static_cast<std::uint8_t>(data[0] - '0') % decoders.size();
  decoders[choice](calderix::fuzz::as_text(data + 1, size - 1));
  return 0;
}
