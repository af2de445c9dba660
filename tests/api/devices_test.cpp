/*
 * Checks the device-key registry through its three operations and through the file it keeps,
 * device-keys.json. The fixture points a registry at a temporary state directory; its helpers run
 * one operation to its end, or write and read the file behind the registry's back. Tests compare
 * the two views: what an operation answers, and whether the file's bytes or inode changed. Later
 * tests watch the log, replace the directory flush to fail or to wait, and run operations at once
 * on an io_context. The last one decodes registry text directly, without a file.
 */
#include "api/devices.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::api {
namespace {

using testing::error_of;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Error = DeviceRegistryError;

// A device id whose bytes are all `n`: ids sort as their numbers do.
platform::Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  return platform::Uuid(bytes);
}

// The canonical text of an Ed25519 public key whose 32 key bytes are all `n`.
std::string key(std::uint8_t n) {
  // Two fields, each led by a four-byte length: the 11 characters of the type name, then the 32
  // key bytes. That is 19 + 32 = 51 bytes, 68 characters of base64, and 80 with the type name and
  // space in front.
  std::vector<std::uint8_t> blob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  blob.resize(blob.size() + 32, n);
  return "ssh-ed25519 " + platform::crypto::base64_encode(blob);
}

// The member order is the one the registry writes, since a test compares the bytes. The time is
// passed as text so that a case can give a negative number or a quoted string; nothing is escaped.
std::string device_json(const std::string& id_text, const std::string& name, const std::string& public_key,
                        const std::string& created) {
  return R"({"id":")" + id_text + R"(","name":")" + name + R"(","public_key":")" + public_key +
         R"(","created_ms":)" + created + "}";
}

std::string registry_json(const std::vector<std::string>& devices) {
  std::string out = R"({"version":1,"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + devices[i];
  return out + "]}";
}

class DeviceRegistryTest : public ::testing::Test {
 protected:
  fs::path file() const { return state.path() / "device-keys.json"; }

  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Replaces the file without asking the registry. The stream closes at the end of its statement,
  // and chmod then sets the exact mode, which the umask decides in part at creation.
  void put(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
  }

  DeviceResult<DeviceKey> enroll(std::uint8_t n, std::string name, std::string public_key, std::int64_t created) {
    DeviceKey device{id(n), std::move(name), std::move(public_key), created};
    return testing::run_task(registry.register_key(std::move(device)));
  }
  // Derives name and key from n, so different numbers never clash: enroll(9) registers device-9
  // with key(9).
  DeviceResult<DeviceKey> enroll(std::uint8_t n, std::int64_t created = 1000) {
    return enroll(n, "device-" + std::to_string(n), key(n), created);
  }
  DeviceResult<std::vector<DeviceKey>> list() { return testing::run_task(registry.list()); }
  DeviceResult<void> remove(platform::Uuid device) { return testing::run_task(registry.remove(device)); }

  // The names in the registry, in its order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto listed = list();
    // value() throws when the list was refused, which fails the test instead of showing an empty
    // registry.
    for (const auto& device : listed.value()) out.push_back(device.name);
    return out;
  }

  // The registry file's inode: a write puts a new file in place.
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  }

  std::vector<std::string> directory_entries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(state.path())) out.push_back(entry.path().filename().string());
    return out;
  }

  // Every operation refuses the registry as it is and leaves its file
  // alone.
  void expect_unusable(const std::string& what) {
    // Only a regular file is read back: opening a FIFO would wait for a writer.
    const bool readable = fs::is_regular_file(fs::status(file()));
    const std::string before = readable ? content() : "";
    EXPECT_EQ(list(), std::unexpected(Error::Unavailable)) << what;
    // The request itself is acceptable, so only the state of the registry can be the reason for
    // the refusal.
    EXPECT_EQ(enroll(9), std::unexpected(Error::Unavailable)) << what;
    EXPECT_EQ(remove(id(1)), std::unexpected(Error::Unavailable)) << what;
    if (readable) {
      EXPECT_EQ(content(), before) << what;
    }
  }

  // Must be declared before registry, whose initializer takes the path from it.
  testing::TempDir state;
  DeviceRegistry registry{state.path()};
};

TEST_F(DeviceRegistryTest, FirstRegistrationCreatesThePrivateCompactFile) {
  // A missing file counts as an empty registry, not as an error.
  EXPECT_EQ(list(), DeviceResult<std::vector<DeviceKey>>{});
  EXPECT_FALSE(fs::exists(file())) << "reading never creates the file";

  auto registered = enroll(7, "laptop", key(7) + " someone@laptop", 1700000000123);
  ASSERT_TRUE(registered);
  // The comment is not part of the registered key.
  EXPECT_EQ(*registered, (DeviceKey{id(7), "laptop", key(7), 1700000000123}));
  EXPECT_EQ(content(), registry_json({device_json(id(7).to_string(), "laptop", key(7), "1700000000123")}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"device-keys.json"}) << "no temporary file is left";
  EXPECT_EQ(list(), (std::vector<DeviceKey>{*registered}));
}

TEST_F(DeviceRegistryTest, RepeatedRegistrationKeepsTheFirstAndWritesNothing) {
  ASSERT_TRUE(enroll(1, 1000));
  const ino_t before = inode();
  const std::string written = content();
  // Only id, name and key decide whether it is a repetition; the comment and the later time differ
  // and change nothing.
  auto again = enroll(1, "device-1", key(1) + " other-comment", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_ms, 1000);
  // A rewrite with equal bytes would escape the content check, but it would bring a new inode.
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(content(), written);
}

TEST_F(DeviceRegistryTest, RenamesAndConflicts) {
  ASSERT_TRUE(enroll(1, 1000));
  ASSERT_TRUE(enroll(2, 1000));

  // The same id and key under a free name: renamed, with the new time.
  auto renamed = enroll(1, "renamed", key(1), 5000);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (DeviceKey{id(1), "renamed", key(1), 5000}));
  // Sorted by name, device-2 would come first; the order follows the ids.
  EXPECT_EQ(names(), (std::vector<std::string>{"renamed", "device-2"}));

  const std::string before = content();
  struct Case {
    const char* what;
    std::uint8_t id;
    std::string name;
    std::string public_key;
  };
  // The registry now holds id 1 as renamed with key 1, and id 2 as device-2 with key 2. Each row
  // clashes with that in name, key or id, and all must leave the file as it is.
  const std::vector<Case> conflicts{
      {"rename to a name another device has", 1, "device-2", key(1)},
      {"registered id with another key", 1, "renamed", key(3)},
      {"registered id with another device's key", 1, "renamed", key(2)},
      {"new id with a taken name", 3, "device-2", key(3)},
      {"new id with a taken key (other comment)", 3, "device-3", key(2) + " x@y"},
  };
  for (const auto& c : conflicts) {
    EXPECT_EQ(enroll(c.id, c.name, c.public_key, 9000), std::unexpected(Error::Conflict)) << c.what;
  }
  EXPECT_EQ(content(), before);
}

TEST_F(DeviceRegistryTest, SixteenDevicesAtMost) {
  // Registered from the highest id down: the file keeps them in id order.
  for (std::uint8_t n = 16; n >= 1; --n) ASSERT_TRUE(enroll(n)) << int(n);
  std::vector<std::string> expected;
  for (int n = 1; n <= 16; ++n) expected.push_back("device-" + std::to_string(n));
  EXPECT_EQ(names(), expected);
  const std::string before = content();

  // Id, name and key 17 are all free, so the full registry is the only reason; it is reported as
  // Invalid, not Conflict.
  EXPECT_EQ(enroll(17), std::unexpected(Error::Invalid));
  // Full is Invalid even when the name clashes too.
  EXPECT_EQ(enroll(17, "device-3", key(17), 1), std::unexpected(Error::Invalid));
  EXPECT_EQ(content(), before);
  // A stored device may still be registered again, or renamed.
  EXPECT_TRUE(enroll(5));
  EXPECT_TRUE(enroll(5, "five", key(5), 2000));
}

TEST_F(DeviceRegistryTest, UnacceptableInputIsRefusedBeforeTheFileIsTouched) {
  // One past the longest name; 64 letters are accepted at the end of the test.
  const std::string long_name(65, 'a');
  // The key has 80 characters; the space and 1024 - 80 = 944 letters of comment bring it to 1025.
  // The key itself is sound, so the length of the text is the fault.
  const std::string long_key = key(1) + " " + std::string(1024 - key(1).size(), 'c');
  // Each row has one fault. They run against a directory without a file, so a refusal that came
  // after a write would leave one behind.
  const std::vector<DeviceKey> refused{
      {id(1), long_name, key(1), 1},
      {id(1), "a.b", key(1), 1},
      {id(1), "a b", key(1), 1},
      {id(1), "", key(1), 1},
      {id(1), "caf\xc3\xa9", key(1), 1},
      {platform::Uuid(), "nil", key(1), 1},
      {id(1), "long-key", long_key, 1},
      {id(1), "rsa", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7", 1},
      {id(1), "empty-key", "", 1},
  };
  ASSERT_EQ(long_key.size(), 1025u);
  for (const auto& device : refused) {
    EXPECT_EQ(testing::run_task(registry.register_key(device)), std::unexpected(Error::Invalid)) << device.name;
  }
  EXPECT_EQ(remove(platform::Uuid()), std::unexpected(Error::Invalid));
  EXPECT_FALSE(fs::exists(file()));

  // The limits themselves are accepted.
  EXPECT_TRUE(enroll(1, std::string(64, 'Z'), key(1), 0));
  // Upper and lower case letters, digits, hyphen and underscore may all appear in a name, and a
  // time of 0 is valid.
  EXPECT_TRUE(enroll(2, "A-z_09", key(2), 0));
}

TEST_F(DeviceRegistryTest, Removal) {
  ASSERT_TRUE(enroll(1));
  ASSERT_TRUE(enroll(2));
  const ino_t before = inode();
  EXPECT_TRUE(remove(id(9)));
  EXPECT_EQ(inode(), before) << "removing an unknown id writes nothing";

  EXPECT_TRUE(remove(id(1)));
  EXPECT_EQ(names(), std::vector<std::string>{"device-2"});
  EXPECT_TRUE(remove(id(2)));
  // The last removal leaves a file with no entries; the file itself is not deleted.
  EXPECT_EQ(content(), R"({"version":1,"devices":[]})");
  EXPECT_EQ(list(), DeviceResult<std::vector<DeviceKey>>{});
}

TEST_F(DeviceRegistryTest, BrokenFilesAreRefusedNotRepaired) {
  const std::string a = device_json(id(1).to_string(), "a", key(1), "1");
  const std::string b = device_json(id(2).to_string(), "b", key(2), "2");
  std::vector<std::string> seventeen;
  for (std::uint8_t n = 1; n <= 17; ++n) {
    seventeen.push_back(device_json(id(n).to_string(), "d" + std::to_string(n), key(n), "1"));
  }
  std::string oversized = registry_json({a});
  // JSON allows white space at the end, so the size, one byte over 65536, is the only fault.
  oversized.append(65537 - oversized.size(), ' ');

  // The row cut to 40 characters ends inside the first id: 24 characters come before the first
  // entry and 7 more before its id. Entry a is valid alone, so the duplicate rows fail only
  // through the entry that follows it.
  const std::vector<std::pair<std::string, std::string>> files{
      {"extra top-level member", R"({"version":1,"devices":[],"note":1})"},
      {"extra device member", registry_json({R"({"id":")" + id(1).to_string() + R"(","name":"a","public_key":")" +
                                             key(1) + R"(","created_ms":1,"comment":"x"})"})},
      {"missing member", R"({"version":1})"},
      {"missing device member", registry_json({R"({"id":")" + id(1).to_string() + R"(","name":"a","public_key":")" +
                                               key(1) + R"("})"})},
      {"repeated member", R"({"version":1,"version":1,"devices":[]})"},
      {"version 2", R"({"version":2,"devices":[]})"},
      {"17 devices", registry_json(seventeen)},
      {"duplicate id", registry_json({a, device_json(id(1).to_string(), "b", key(2), "2")})},
      {"duplicate name", registry_json({a, device_json(id(2).to_string(), "a", key(2), "2")})},
      {"duplicate key", registry_json({a, device_json(id(2).to_string(), "b", key(1), "2")})},
      {"key with a comment", registry_json({device_json(id(1).to_string(), "a", key(1) + " me@host", "1")})},
      {"created_ms as a string", registry_json({device_json(id(1).to_string(), "a", key(1), "\"1\"")})},
      {"negative created_ms", registry_json({device_json(id(1).to_string(), "a", key(1), "-1")})},
      {"id not a UUID", registry_json({device_json("laptop", "a", key(1), "1")})},
      {"nil id", registry_json({device_json(platform::Uuid().to_string(), "a", key(1), "1")})},
      {"bad name", registry_json({device_json(id(1).to_string(), "a.b", key(1), "1")})},
      {"not JSON", registry_json({a, b}).substr(0, 40)},
      {"empty file", ""},
      {"an array", "[]"},
      {"larger than 65536 bytes", oversized},
  };
  for (const auto& [what, text] : files) {
    put(text);
    expect_unusable(what);
  }
}

TEST_F(DeviceRegistryTest, AcceptsTheLargestFileAndAnyUuidForm) {
  // White space counts towards the limit; exactly 65536 bytes are read.
  std::string text =
      registry_json({device_json("{" + id(1).to_string() + "}", "a", key(1), "1"),
                     device_json("urn:uuid:" + id(2).to_string(), "b", key(2), "2"), device_json(id(3).to_simple(), "c",
                                                                                                   key(3), "3")});
  // Fills up with newlines to exactly 65536, the largest size accepted; one byte more is a case of
  // the test above.
  text.append(65536 - text.size(), '\n');
  put(text);
  auto listed = list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, id(1));
  EXPECT_EQ((*listed)[1].id, id(2));
  EXPECT_EQ((*listed)[2].id, id(3));
}

TEST_F(DeviceRegistryTest, UnsafeFilesAndDirectoriesAreRefused) {
  put(registry_json({}));
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  expect_unusable("file mode 0644");
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);

  // A symbolic link to a private, valid registry file.
  const fs::path elsewhere = state.path() / "real.json";
  fs::rename(file(), elsewhere);
  fs::create_symlink(elsewhere, file());
  expect_unusable("symbolic link");
  fs::remove(file());
  fs::remove(elsewhere);

  // Refused without waiting for a writer that never comes.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO to read waits for a writer, so a registry that did so would hang here instead
  // of failing.
  expect_unusable("FIFO");
  fs::remove(file());

  fs::create_directory(file());
  expect_unusable("directory");
  fs::remove(file());

  // The directory is checked even when there is no file.
  ASSERT_EQ(::chmod(state.path().c_str(), 0750), 0);
  expect_unusable("state directory mode 0750");
  ASSERT_EQ(::chmod(state.path().c_str(), 0700), 0);
  // The same registry object works again once the mode is back: a refusal is not remembered.
  EXPECT_TRUE(list());
}

TEST_F(DeviceRegistryTest, ForeignOwnersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
  put(registry_json({}));
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  expect_unusable("file of another user");
  // Handed back first, so that the directory's owner is the only fault in the next check.
  ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(state.path().c_str(), 65534, 65534), 0);
  expect_unusable("state directory of another user");
  ASSERT_EQ(::chown(state.path().c_str(), 0, 0), 0);
}

TEST(DeviceRegistry, MissingOrLinkedStateDirectoryIsUnavailable) {
  testing::TempDir root;
  // A missing file means an empty registry, but a missing directory is an error.
  const DeviceRegistry missing(root.path() / "absent");
  EXPECT_EQ(testing::run_task(missing.list()), std::unexpected(Error::Unavailable));
  // The link leads to a directory that exists, so being a link is the reason it is refused.
  fs::create_directory_symlink(root.path(), root.path() / "link");
  const DeviceRegistry linked(root.path() / "link");
  EXPECT_EQ(testing::run_task(linked.list()), std::unexpected(Error::Unavailable));
}

// Every refusal answers the same Unavailable, so the operation's one log
// line is where an operator learns which path broke which rule. It names
// neither a key nor a name read from the file.
TEST_F(DeviceRegistryTest, EachRefusalLogsThePathAndTheRuleItBroke) {
  std::string oversized = registry_json({});
  oversized.append(65537 - oversized.size(), ' ');
  const std::string commented = key(1) + " me@host";
  // arrange brings about one fault; path is what the log must name, the file or the state
  // directory, and rule is the exact text of the error field.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    fs::path path;
    std::string rule;
  };
  // The arrange functions run later, one per pass of the loop. Byte 22 in the repeated member case
  // adds up from the first member with its brace and comma, 13 bytes, and the second name in
  // quotes, 9. Devices are counted from 1.
  const std::vector<Case> cases{
      {"file mode 0644", [&] { put(registry_json({}), 0644); }, file(), "mode 0644, want 0600"},
      {"symbolic link",
       [&] {
         put(registry_json({}));
         fs::rename(file(), state.path() / "real.json");
         fs::create_symlink(state.path() / "real.json", file());
       },
       file(), "a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, file(), "a FIFO"},
      {"directory", [&] { fs::create_directory(file()); }, file(), "a directory"},
      {"larger than 65536 bytes", [&] { put(oversized); }, file(), "65537 bytes, want at most 65536"},
      {"state directory mode 0750", [&] { ASSERT_EQ(::chmod(state.path().c_str(), 0750), 0); }, state.path(),
       "mode 0750, want 0700"},
      {"repeated member", [&] { put(R"({"version":1,"version":1,"devices":[]})"); }, file(),
       "not a device-key registry: a repeated member at byte 22"},
      {"version 2", [&] { put(R"({"version":2,"devices":[]})"); }, file(), "version 2, want 1"},
      {"duplicate name",
       [&] {
         put(registry_json(
             {device_json(id(1).to_string(), "a", key(1), "1"), device_json(id(2).to_string(), "a", key(2), "2")}));
       },
       file(), "device 2: name of an earlier device"},
      {"key with a comment", [&] { put(registry_json({device_json(id(1).to_string(), "a", commented, "1")})); }, file(),
       "device 1: key not in canonical form (a comment, or other spacing)"},
  };
  constexpr std::string_view event = "device-key registry unavailable";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Kept as functions so that each operation runs inside its own log capture, and its one line
    // can be counted.
    const std::vector<std::pair<std::string, std::function<bool()>>> operations{
        {"list", [&] { return list() == std::unexpected(Error::Unavailable); }},
        {"register", [&] { return enroll(9) == std::unexpected(Error::Unavailable); }},
        {"remove", [&] { return remove(id(1)) == std::unexpected(Error::Unavailable); }},
    };
    for (const auto& [name, refused] : operations) {
      SCOPED_TRACE(name);
      testing::LogCapture log("calderixd");
      EXPECT_TRUE(refused());
      ASSERT_EQ(log.count(event), 1);
      EXPECT_EQ(log.count("ERROR"), 1);
      EXPECT_EQ(log.count(" path=" + c.path.string() + " "), 1);
      EXPECT_EQ(log.last_field(event, "error"), c.rule);
      // Looks for the base64 part alone, so that the key would be found even without its type
      // name.
      EXPECT_EQ(log.count(key(1).substr(std::string_view("ssh-ed25519 ").size())), 0);
      EXPECT_EQ(log.count("me@host"), 0);
    }
    // Back to an empty, private state directory for the next case.
    ASSERT_EQ(::chmod(state.path().c_str(), 0700), 0);
    // remove_all also takes the directory case, and finds nothing to do where there is no file. It
    // removes a symbolic link but not its target, hence the next line.
    fs::remove_all(file());
    fs::remove(state.path() / "real.json");
  }

  testing::LogCapture log("calderixd");
  const DeviceRegistry missing(state.path() / "absent");
  EXPECT_EQ(testing::run_task(missing.list()), std::unexpected(Error::Unavailable));
  EXPECT_EQ(log.last_field(event, "error"), "No such file or directory");
  EXPECT_EQ(log.count(" path=" + (state.path() / "absent").string() + " "), 1);
}

TEST_F(DeviceRegistryTest, AnotherOwnerIsNamedInTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
  put(registry_json({}));
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  testing::LogCapture log("calderixd");
  EXPECT_EQ(list(), std::unexpected(Error::Unavailable));
  EXPECT_EQ(log.last_field("device-key registry unavailable", "error"), "owner uid 65534, want 0");
}

std::error_code failing_flush(const fs::path&) { return std::make_error_code(std::errc::io_error); }

TEST_F(DeviceRegistryTest, FailedDirectoryFlushAfterTheRenameStillSucceeds) {
  testing::LogCapture log("calderixd");
  const DeviceRegistry flaky(state.path(), failing_flush);
  DeviceKey device{id(1), "laptop", key(1), 1000};
  auto registered = testing::run_task(flaky.register_key(device));
  // The key is in the file: answering a failure would tell the client that a
  // registration every later request sees did not happen.
  ASSERT_EQ(registered, device);
  // Read through the fixture's own registry, so the entry must come from the file, not from the
  // memory of flaky.
  EXPECT_EQ(list(), std::vector<DeviceKey>{device});
  EXPECT_EQ(log.count(" WARN "), 1);
  EXPECT_EQ(log.count("device-keys.json"), 1);

  EXPECT_TRUE(testing::run_task(flaky.remove(id(1))));
  EXPECT_EQ(list(), std::vector<DeviceKey>{});
  EXPECT_EQ(log.count(" WARN "), 2);
}

TEST_F(DeviceRegistryTest, ConcurrentOperationsLoseNoUpdate) {
  // Sixteen registrations at once from four threads: each reads the whole
  // file and writes it back, so without the lock most would be lost.
  asio::io_context io;
  std::atomic<int> succeeded = 0;
  for (std::uint8_t n = 1; n <= 16; ++n) {
    // Only queues the coroutine: nothing runs before the threads call io.run(), so all sixteen are
    // waiting when they start.
    asio::co_spawn(
        io,
        [&, n]() -> platform::Task<void> {
          DeviceKey device{id(n), "device-" + std::to_string(n), key(n), n};
          auto registering = registry.register_key(std::move(device));
          auto result = co_await std::move(registering);
          if (result) ++succeeded;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 16);
  auto listed = list();
  ASSERT_TRUE(listed);
  // A lost update would still have answered success, so the entries have to be counted in the file
  // too.
  EXPECT_EQ(listed->size(), 16u);
}

// A directory flush that waits until the test lets it go, so that a write is
// held in the middle of its blocking work.
std::binary_semaphore flush_entered{0};
std::binary_semaphore flush_released{0};
// Reports its arrival before it blocks, so a test can act while the write is held. Each call needs
// one release of flush_released; after it, the real flush is done.
std::error_code held_flush(const fs::path& dir) {
  flush_entered.release();
  flush_released.acquire();
  return platform::files::sync_directory(dir);
}

// Ends once a write has entered held_flush.
platform::Task<void> flush_reached() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Polls with a timer, as a blocking acquire would stop the thread that runs the io_context.
  while (!flush_entered.try_acquire()) {
    timer.expires_after(1ms);
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
  }
}

TEST_F(DeviceRegistryTest, LockIsHeldUntilTheFileWorkEndsEvenWhenTheCallerGivesUp) {
  testing::LogCapture log("calderixd");
  const DeviceRegistry held(state.path(), held_flush);
  asio::io_context io;
  // Plain bools are enough for what is read after the join; list_done is atomic because the test
  // reads it while the driver still runs.
  bool gave_up = false;
  bool impatient_gave_up = false;
  std::atomic<bool> list_done = false;
  std::optional<DeviceResult<std::vector<DeviceKey>>> listed;
  // The held write is let go only once the impatient list has ended, so
  // that both lists meet it still holding the lock, however slow the
  // threads are.
  std::binary_semaphore impatient_ended{0};
  asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        DeviceKey device{id(1), "laptop", key(1), 1000};
        auto registering = held.register_key(std::move(device));
        // The operator || below ends with the first operand to succeed and cancels the other. The
        // registration cannot finish while its flush is held, so flush_reached wins.
        auto reached = flush_reached();
        // Stops waiting for the registration once it is inside its flush.
        co_await (std::move(registering) || std::move(reached));
        gave_up = true;
        // The abandoned write still holds the lock: a caller that stops
        // waiting for it leaves without it, and the next one waits.
        auto executor = co_await asio::this_coro::executor;
        // The patient list is spawned, not awaited, so that this coroutine can go on to the
        // impatient one while it waits.
        asio::co_spawn(
            executor,
            [&]() -> platform::Task<void> {
              auto listing = held.list();
              listed = co_await std::move(listing);
              list_done = true;
            },
            asio::detached);
        asio::steady_timer timer(executor, 10ms);
        auto impatient = held.list();
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(impatient) || std::move(expiry));
        // Index 1 is the second operand, the timer: the list had not got its turn within 10 ms.
        impatient_gave_up = first.index() == 1;
        impatient_ended.release();
      },
      asio::detached);
  // One thread runs everything on io. The timers have to fire while the flush blocks, so the file
  // work must not block this thread.
  std::thread driver([&] { io.run(); });
  // A safety net only: the impatient list ends with its timer.
  EXPECT_TRUE(impatient_ended.try_acquire_for(300s));
  // The patient list waits for the write, which is still held.
  EXPECT_FALSE(list_done);
  // The checks above are EXPECT, which carry on after a failure, so this release is still reached
  // and the driver can end.
  flush_released.release();
  driver.join();
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(impatient_gave_up);
  ASSERT_TRUE(listed.has_value());
  // The registration went through although its caller had left, and the patient list, which got
  // the lock afterwards, sees it.
  EXPECT_EQ(*listed, (std::vector<DeviceKey>{DeviceKey{id(1), "laptop", key(1), 1000}}));
  // Callers that gave up are no fault of the registry's: nothing to mend.
  EXPECT_EQ(log.count("device-key registry unavailable"), 0);
}

TEST(RegistryFileDecoding, SyntaxAndDataFailuresAreToldApart) {
  EXPECT_EQ(error_of(decode_registry(R"({"version":1,"devices":[)")).kind, json::ErrorKind::Syntax);
  EXPECT_EQ(error_of(decode_registry(R"({"version":1,"devices":[]} x)")).kind, json::ErrorKind::Syntax);
  // 1.0 and -1 are correct JSON but no valid version, so they count as Data; the cut-off array and
  // the text after the end count as Syntax.
  EXPECT_EQ(error_of(decode_registry(R"({"version":1.0,"devices":[]})")).kind, json::ErrorKind::Data);
  EXPECT_EQ(error_of(decode_registry(R"({"version":-1,"devices":[]})")).kind, json::ErrorKind::Data);
  EXPECT_EQ(decode_registry(R"({"devices":[],"version":1})"), (RegistryFile{1, {}}));
}

}  // namespace
}  // namespace calderix::api
