// One node identity for the tests of the bootstrap and of init, with the
// names the node derives from it.
#pragma once

#include <string>

#include "platform/uuid.hpp"

namespace calderix::testing::node_fixture {

inline const platform::Uuid node_id = *platform::Uuid::parse("0123abcd-ef45-6789-abcd-ef0123456789");
inline const std::string id_text = "0123abcd-ef45-6789-abcd-ef0123456789";
inline const std::string pool_name = "calderix-0123abcdef45";
inline const std::string network_name = "cx0123abcdef45";
inline const std::string alias = "calderix-node-0123abcd-ef45-6789-abcd-ef0123456789";

}  // namespace calderix::testing::node_fixture
