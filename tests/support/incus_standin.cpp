#include "support/incus_standin.hpp"

#include <string>
#include <vector>

namespace calderix::testing {

IncusStandin::IncusStandin() : StandinDaemon("incus.sock") {
  const std::filesystem::path keys = dir_ / "keys";
  std::filesystem::create_directory(keys);
  start("the Incus stand-in", CALDERIX_INCUS_STANDIN_SCRIPT, {"--keys", keys.string()});
}

void IncusStandin::next_operation(const std::string& script) {
  // `script` goes in unquoted, so it must itself be valid JSON: {"a":1} gives
  // {"cmd":"operation","script":{"a":1}}.
  control(R"({"cmd":"operation","script":)" + script + "}");
}

std::vector<IncusRequest> IncusStandin::requests() {
  std::vector<IncusRequest> out;
  for (const auto& entry : log()) out.push_back(IncusRequest{request_of(entry), standin_text(entry, "target")});
  return out;
}

std::vector<IncusRequest> IncusStandin::requests_without_polls() {
  auto all = requests();
  // Only GETs below the operations path count as polls; a DELETE of an operation stays in the
  // list.
  std::erase_if(all, [](const IncusRequest& r) {
    return r.method == "GET" && r.path.starts_with("/1.0/operations/");
  });
  return all;
}

std::vector<std::string> request_lines(const std::vector<IncusRequest>& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.method + " " + r.target);
  return lines;
}

}  // namespace calderix::testing
