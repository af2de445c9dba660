/*
 * Builds, checks and converts the configuration of the Incus client as a plain value. Construction
 * and JSON reading accept values that `validate` would refuse, so the rules on names, deadlines,
 * cloud-init and image server hold only once it has been called. A CPU pool given as text goes
 * through the grammar in `parse_cpu_pool_spec` first and then through the emptiness and duplicate
 * checks of `with_host_cpu_pool`. Durations cross JSON as a pair of seconds and nanoseconds, and
 * are held in memory as one signed nanosecond count.
 */
#include "incus/config.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/url.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;
using Nanos = std::chrono::nanoseconds;

std::unexpected<IncusError> refused(std::string_view message) {
  return std::unexpected(IncusError::configuration(message));
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character must be a letter or digit, so "-a" and ".a" fail while "a-b.c" passes.
// Slashes, spaces, "?" and non-ASCII bytes are refused anywhere in the name.
bool is_simple_identifier(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// An unsigned decimal of at most 32 bits, after at most one "+".
std::optional<std::uint32_t> parse_cpu(std::string_view text) {
  // `from_chars` does not accept a leading "+", so it is dropped here. Only one is: "+8" gives 8,
  // while "++8" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All characters are digits by now, so what is left to catch is overflow: 4294967295 is
  // accepted, 4294967296 is not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits the count so that `nanos` stays below one second: 1.5 s is written as secs 1, nanos
// 500000000.
void write_duration(json::Writer& w, Nanos d) {
  const auto count = static_cast<std::uint64_t>(d.count());
  w.begin_object();
  json::write_member(w, "secs", count / 1'000'000'000u);
  json::write_member(w, "nanos", static_cast<std::uint32_t>(count % 1'000'000'000u));
  w.end_object();
}

json::Status read_duration(const json::Value& v, Nanos& out) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  CALDERIX_CHECK(json::read_object(v, "Duration", json::Unknown::Refuse,
                                   {json::required("secs", secs), json::required("nanos", nanos)}));
  // Durations are kept in signed 64-bit nanoseconds: about 292 years.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  // Dividing the remaining room avoids an overflow that multiplying first could cause. With nanos
  // 0 the largest accepted secs is 9223372036. `nanos` may exceed one second and is simply added,
  // so secs 1 with nanos 1500000000 reads as 2.5 s.
  if (secs > (max - nanos) / 1'000'000'000u) {
    return std::unexpected(json::data_error("Duration: out of range"));
  }
  out = Nanos(static_cast<Nanos::rep>(secs * 1'000'000'000u + nanos));
  return {};
}

}  // namespace

IncusConfig IncusConfig::make(std::filesystem::path socket_path, std::string project, std::string storage_pool,
                              std::string network) {
  return IncusConfig{
      .socket_path = std::move(socket_path),
      .project = std::move(project),
      .storage_pool = std::move(storage_pool),
      .network = std::move(network),
      .image_alias = std::string(default_image_alias),
      .image_server = std::string(default_image_server),
      .cloud_init = std::string(default_cloud_init),
      .request_timeout = default_request_timeout,
      .operation_timeout = default_operation_timeout,
      .host_cpu_pool = std::nullopt,
  };
}

std::expected<void, IncusError> IncusConfig::validate() const {
  if (socket_path.empty() || platform::text::is_blank(project) || platform::text::is_blank(storage_pool) ||
      platform::text::is_blank(network) || platform::text::is_blank(image_alias)) {
    return refused("socket/project/pool/network/image must be explicit and nonblank");
  }
  if (!is_simple_identifier(project) || !is_simple_identifier(storage_pool) || !is_simple_identifier(network)) {
    return refused("project/pool/network names must be simple identifiers");
  }
  if (request_timeout == Nanos::zero() || operation_timeout == Nanos::zero()) {
    return refused("deadlines must be nonzero");
  }
  // The required prefix includes its newline, so a first line that merely begins with
  // "#cloud-config" and goes on is refused. The upper limit counts bytes, and exactly 65536 still
  // passes.
  if (cloud_init.size() < default_cloud_init.size() || cloud_init.size() > 65536 ||
      !cloud_init.starts_with(default_cloud_init)) {
    return refused("cloud-init must be a #cloud-config document of at most 64 KiB");
  }
  switch (platform::url::judge_https(image_server)) {
    case platform::url::HttpsVerdict::Invalid: return refused("invalid image server");
    case platform::url::HttpsVerdict::NotPlainHttps: return refused("image server must be HTTPS without credentials/query/fragment");
    case platform::url::HttpsVerdict::Fine: break;
  }
  return {};
}

std::expected<IncusConfig, IncusError> IncusConfig::with_host_cpu_pool(IncusConfig config,
                                                                       std::vector<std::uint32_t> cpus) {
  if (cpus.empty()) return refused("host CPU pool may not be empty");
  std::set<std::uint32_t> seen;
  for (auto cpu : cpus) {
    // `insert` reports false for a number already seen. The set serves only this check; the pool
    // keeps the caller's order.
    if (!seen.insert(cpu).second) return refused("host CPU pool may not contain duplicates");
  }
  config.host_cpu_pool = std::move(cpus);
  return config;
}

std::expected<IncusConfig, IncusError> IncusConfig::with_host_cpu_pool_spec(IncusConfig config,
                                                                            std::string_view spec) {
  auto cpus = parse_cpu_pool_spec(spec);
  if (!cpus) return refused("invalid host CPU pool");
  return with_host_cpu_pool(std::move(config), std::move(*cpus));
}

// Takes one item per round, up to the next comma: "0-3,8" gives 0, 1, 2, 3 and then 8. An empty
// item fails, which covers empty text, "1,,2" and the trailing comma of "1,". Overlapping items
// such as "0-3,2" pass here and are refused by `with_host_cpu_pool`.
std::optional<std::vector<std::uint32_t>> parse_cpu_pool_spec(std::string_view spec) {
  std::vector<std::uint32_t> cpus;
  for (;;) {
    const auto comma = spec.find(',');
    const std::string_view item = spec.substr(0, comma);
    if (item.empty()) return std::nullopt;
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto cpu = parse_cpu(item);
      if (!cpu) return std::nullopt;
      cpus.push_back(*cpu);
    } else {
      const std::string_view upper = item.substr(dash + 1);
      if (upper.find('-') != std::string_view::npos) return std::nullopt;
      auto low = parse_cpu(item.substr(0, dash));
      auto high = parse_cpu(upper);
      // An open range such as "-3" or "3-" fails because `parse_cpu` refuses empty text. "5-5" is
      // allowed, and one range yields at most 256 numbers.
      if (!low || !high || *low > *high || *high - *low > 255) return std::nullopt;
      // The counter is 64 bits wide because a 32-bit one would wrap after 4294967295 and never
      // pass a `high` of that value.
      for (std::uint64_t cpu = *low; cpu <= *high; ++cpu) cpus.push_back(static_cast<std::uint32_t>(cpu));
    }
    if (comma == std::string_view::npos) return cpus;
    spec.remove_prefix(comma + 1);
  }
}

void write_json(json::Writer& w, const IncusConfig& c) {
  w.begin_object();
  json::write_member(w, "socket_path", c.socket_path.native());
  json::write_member(w, "project", c.project);
  json::write_member(w, "storage_pool", c.storage_pool);
  json::write_member(w, "network", c.network);
  json::write_member(w, "image_alias", c.image_alias);
  json::write_member(w, "image_server", c.image_server);
  json::write_member(w, "cloud_init", c.cloud_init);
  w.key("request_timeout");
  write_duration(w, c.request_timeout);
  w.key("operation_timeout");
  write_duration(w, c.operation_timeout);
  // The key is left out when there is no pool, and `read` takes it as optional.
  if (c.host_cpu_pool) json::write_member(w, "host_cpu_pool", *c.host_cpu_pool);
  w.end_object();
}

// Fills a local value and assigns `out` only at the end, so a failed read leaves `out` untouched.
// The two deadline lambdas write into that local by reference.
json::Status read(const json::Value& v, IncusConfig& out) {
  IncusConfig c;
  std::string socket;
  std::optional<std::vector<std::uint32_t>> pool;
  auto request = [&c](const json::Value& d) { return read_duration(d, c.request_timeout); };
  auto operation = [&c](const json::Value& d) { return read_duration(d, c.operation_timeout); };
  const std::initializer_list<json::Field> fields = {
      json::required("socket_path", socket),
      json::required("project", c.project),
      json::required("storage_pool", c.storage_pool),
      json::required("network", c.network),
      json::required("image_alias", c.image_alias),
      json::required("image_server", c.image_server),
      json::required("cloud_init", c.cloud_init),
      json::Field{"request_timeout", true, request},
      json::Field{"operation_timeout", true, operation},
      json::optional("host_cpu_pool", pool),
  };
  json::Status st;
  // The array form may leave the pool out.
  if (const json::Array* array = v.if_array(); array && array->size() == fields.size() - 1) {
    // A nine-element array gets a null in the pool's place, which must therefore stay last in
    // `fields`. Arrays of other lengths go to the reader as they are.
    json::Array padded = *array;
    padded.emplace_back(nullptr);
    st = json::read_object_or_array(json::Value(std::move(padded)), "struct IncusConfig", json::Unknown::Refuse,
                                    fields);
  } else {
    st = json::read_object_or_array(v, "struct IncusConfig", json::Unknown::Refuse, fields);
  }
  if (!st) return st;
  c.socket_path = std::move(socket);
  c.host_cpu_pool = std::move(pool);
  out = std::move(c);
  return {};
}

}  // namespace calderix::incus

namespace calderix::incus {

bool is_plain_https_url(std::string_view url) { return platform::url::is_plain_https(url); }

}  // namespace calderix::incus
