// The instance Incus makes from a Workspace's instance plan, as it reports
// it: the plan's name, type, config and devices, no profiles, the hardware
// address Incus adds on its own, and the status given (stopped by default).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "incus/plan.hpp"

namespace calderix::testing {

inline incus::Instance instance_of(const platform::json::Value& plan, std::uint16_t status_code = 102) {
  incus::Instance instance;
  for (const auto& m : *plan.if_object()) {
    if (m.key == "name") instance.name = *m.value.if_string();
    if (m.key == "type") instance.type = *m.value.if_string();
    if (m.key == "config") {
      for (const auto& c : *m.value.if_object()) instance.config[c.key] = *c.value.if_string();
    }
    if (m.key == "devices") {
      for (const auto& d : *m.value.if_object()) {
        for (const auto& c : *d.value.if_object()) instance.devices[d.key][c.key] = *c.value.if_string();
      }
    }
  }
  instance.profiles = std::vector<std::string>{};
  instance.config["volatile.eth0.hwaddr"] = "00:16:3e:01:02:03";
  instance.status_code = status_code;
  return instance;
}

}  // namespace calderix::testing
