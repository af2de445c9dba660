// The node bootstrap record: derived names, validation (storage directories
// on real temporary directories), the derived configurations and the JSON
// form.
#include "incus/bootstrap_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/expected.hpp"
#include "support/temp_dir.hpp"

namespace calderix::incus {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
namespace json = platform::json;

// The first two groups, 0123abcd and ef45, supply the twelve digits that both derived names in
// these tests end in.
const platform::Uuid node_id = *platform::Uuid::parse("0123abcd-ef45-6789-abcd-ef0123456789");
// The valid counterpart to the malformed images below: exactly 64 lower-case hexadecimal digits.
const std::string fingerprint(64, 'f');

// Dereferences the result of make without a check, so it relies on these arguments being valid.
// Neither an image nor a storage directory is set.
NodeBootstrap record() { return *NodeBootstrap::make(node_id, "/var/lib/incus/unix.socket", std::nullopt); }

// Both names use the same twelve digits under different prefixes. The network name comes to 14
// characters, within the 15 that Linux allows for an interface name.
TEST(NodeBootstrap, NamesComeFromTheIdentifier) {
  EXPECT_EQ(record().name(), "calderix-0123abcdef45");
  EXPECT_EQ(record().network(), "cx0123abcdef45");
}

// Each row breaks one argument and keeps the others valid, so a refusal can be put down to that
// argument alone.
TEST(NodeBootstrap, InvalidRecords) {
  struct Case {
    std::string name;
    platform::Uuid id;
    std::string socket;
    std::optional<std::string> image;
  };
  // The last two rows append one character to 63 valid digits. The length is then the required 64,
  // and only the upper-case A or the g can cause the refusal.
  const std::vector<Case> cases = {
      {"nil identifier", platform::Uuid(), "/s", std::nullopt},
      {"relative socket", node_id, "incus.socket", std::nullopt},
      {"empty socket", node_id, "", std::nullopt},
      {"63 hex digits", node_id, "/s", std::string(63, 'a')},
      {"65 hex digits", node_id, "/s", std::string(65, 'a')},
      {"upper-case hex", node_id, "/s", std::string(63, 'a') + "A"},
      {"not hex", node_id, "/s", std::string(63, 'a') + "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NodeBootstrap::make(c.id, c.socket, c.image);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), BootstrapError::Kind::Invalid);
  }
  // The accepted counterpart of the image rows, with the same identifier and socket. The test
  // creates nothing at /s, so make judges the form of the socket path and not its presence.
  EXPECT_TRUE(NodeBootstrap::make(node_id, "/s", fingerprint).has_value());
}

TEST(NodeBootstrap, StorageDirectories) {
  testing::TempDir dir;
  // The temporary directory may itself be reached through a symbolic link. Since a link at any
  // level is refused, the accepted rows need the resolved path as their base.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "srv" / "pool");
  std::ofstream(root / "srv" / "pool" / "data") << "x";
  std::ofstream(root / "file") << "x";
  // Both links lead to real directories, so following them would succeed. The two link rows are
  // refused only because the links themselves are noticed.
  fs::create_directory_symlink(root / "srv" / "pool", root / "srv" / "link");
  fs::create_directory_symlink(root / "srv", root / "linked-parent");
  struct Case {
    std::string name;
    fs::path path;
    std::optional<fs::path> stored;  // none: refused
  };
  const std::string base = root.string();
  // The accepted spellings are kept as given: a path with a dot component does not compare equal
  // to one without it. Path comparison does ignore doubled separators, so that row shows
  // acceptance rather than exact spelling. The row with a parent component names an existing
  // directory and is refused for the ".." itself.
  const std::vector<Case> cases = {
      {"plain, not empty", root / "srv" / "pool", root / "srv" / "pool"},
      {"dot and trailing separators", base + "/srv/./pool/", fs::path(base + "/srv/./pool/")},
      {"doubled separators", base + "//srv//pool", fs::path(base + "//srv//pool")},
      {"relative", "relative/dir", std::nullopt},
      {"parent component", base + "/srv/pool/../pool", std::nullopt},
      {"missing level", root / "srv" / "absent", std::nullopt},
      {"a file", root / "file", std::nullopt},
      {"last level a symbolic link", root / "srv" / "link", std::nullopt},
      {"a level above a symbolic link", root / "linked-parent" / "pool", std::nullopt},
      {"not UTF-8", base + "/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = NodeBootstrap::with_storage_path(record(), c.path);
    if (c.stored) {
      ASSERT_TRUE(with.has_value());
      EXPECT_EQ(with->storage_path, c.stored);
    } else {
      ASSERT_FALSE(with.has_value());
      EXPECT_EQ(with.error().kind(), BootstrapError::Kind::Invalid);
    }
  }
  // The directory is looked at again at every use.
  auto kept = NodeBootstrap::with_storage_path(record(), root / "srv" / "pool");
  // The record holds only the path, so it outlives the directory. Both the direct validation and
  // the derived configuration must then fail.
  fs::remove_all(root / "srv" / "pool");
  EXPECT_FALSE(kept->validate().has_value());
  EXPECT_FALSE(kept->runtime_config(fingerprint).has_value());
}

// The record yields two configurations: the runtime one uses the project named after the node, the
// client one uses the default project. Both share the node's pool and network.
TEST(NodeBootstrap, DerivedConfigurations) {
  auto runtime = record().runtime_config(fingerprint);
  ASSERT_TRUE(runtime.has_value());
  IncusConfig expected = IncusConfig::make("/var/lib/incus/unix.socket", "calderix-0123abcdef45",
                                           "calderix-0123abcdef45", "cx0123abcdef45");
  // The fingerprint travels in the alias field. Comparing whole configurations also pins every
  // other field to what IncusConfig::make sets.
  expected.image_alias = fingerprint;
  EXPECT_EQ(*runtime, expected);

  // Wrong case, wrong length and an alias name instead of a fingerprint: runtime_config accepts
  // only the 64-digit form.
  for (const std::string& bad : {std::string(64, 'F'), std::string(63, 'f'), std::string("ubuntu/24.04/cloud")}) {
    auto refused = record().runtime_config(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), BootstrapError::Kind::Invalid);
  }

  auto client = record().client_config();
  ASSERT_TRUE(client.has_value());
  // The default project is used here because the node's own project is one of the things the
  // bootstrap creates through this client.
  EXPECT_EQ(client->project, "default");
  EXPECT_EQ(client->storage_pool, "calderix-0123abcdef45");
  EXPECT_EQ(client->network, "cx0123abcdef45");
  EXPECT_EQ(client->operation_timeout, std::chrono::seconds(900));
  EXPECT_EQ(client->request_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(client->validate().has_value());

  // The fields can be assigned after make has checked them, so client_config has to validate the
  // record again.
  NodeBootstrap broken = record();
  broken.socket = "relative";
  EXPECT_EQ(error_of(broken.client_config()).kind(), BootstrapError::Kind::Invalid);
}

// A status exists only where the cause is an API answer. An invalid response and a conflict both
// give none, while the label is kept apart from the status.
TEST(NodeBootstrap, ErrorStatusOnlyForIncusAnswers) {
  EXPECT_EQ(BootstrapError::request("image pull", IncusError::api(403)).status(), 403);
  EXPECT_EQ(BootstrapError::incus(IncusError::api(500)).status(), 500);
  EXPECT_EQ(BootstrapError::incus(IncusError::invalid_response()).status(), std::nullopt);
  EXPECT_EQ(BootstrapError::conflict("network").status(), std::nullopt);
  EXPECT_EQ(BootstrapError::request("image pull", IncusError::api(403)).label(), "image pull");
}

TEST(NodeBootstrap, JsonForm) {
  const NodeBootstrap r = record();
  // Members are written in a fixed order, and absent optional values are written as null rather
  // than left out.
  const std::string text = json::to_json(r);
  EXPECT_EQ(text,
            "{\"id\":\"0123abcd-ef45-6789-abcd-ef0123456789\",\"socket\":\"/var/lib/incus/unix.socket\","
            "\"image\":null,\"storage_path\":null}");
  EXPECT_EQ(json::from_json<NodeBootstrap>(text), r);
  // The object form accepts members in another order, and the two optional ones may be missing.
  EXPECT_EQ(json::from_json<NodeBootstrap>(
                "{\"socket\":\"/var/lib/incus/unix.socket\",\"id\":\"0123abcd-ef45-6789-abcd-ef0123456789\"}"),
            r);
  EXPECT_EQ(json::from_json<NodeBootstrap>(
                "[\"0123abcd-ef45-6789-abcd-ef0123456789\",\"/var/lib/incus/unix.socket\",null,null]"),
            r);
  // The array form goes by position and needs all four entries, even where the missing ones are
  // optional in the object form.
  EXPECT_FALSE(json::from_json<NodeBootstrap>("[\"0123abcd-ef45-6789-abcd-ef0123456789\",\"/s\"]").has_value());
  // Cuts the closing brace off valid text to append one more member, so the unknown key is the
  // only reason for the refusal. The next line shows that the socket is required.
  EXPECT_FALSE(json::from_json<NodeBootstrap>(text.substr(0, text.size() - 1) + ",\"extra\":1}").has_value());
  EXPECT_FALSE(json::from_json<NodeBootstrap>("{\"id\":\"0123abcd-ef45-6789-abcd-ef0123456789\"}").has_value());
  // Reading does not validate.
  auto relative = json::from_json<NodeBootstrap>("{\"id\":\"0123abcd-ef45-6789-abcd-ef0123456789\",\"socket\":\"s\"}");
  // The relative socket survives reading and is refused only by validate, so a caller that reads a
  // record must validate it before use.
  ASSERT_TRUE(relative.has_value());
  EXPECT_FALSE(relative->validate().has_value());
}

}  // namespace
}  // namespace calderix::incus
