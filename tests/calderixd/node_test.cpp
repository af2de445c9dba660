// The node settings file on real temporary files: strict reading, the exact
// written layout, the no-replace first save, and the two start-up readers.
#include "calderixd/node.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "calderixd/startup.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon::node {
namespace {

namespace fs = std::filesystem;
using testing::run_task;

// Sixty-four lowercase hexadecimal digits, the only form accepted for an image; the aliases and
// the capitals tried below are refused.
const std::string fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Lowercase and hyphenated, the one spelling the reader accepts. The project name checked in
// StartupReaders is built from its first twelve digits, so changing this value means changing that
// expectation too.
const std::string node_text = "0123abcd-ef45-6789-abcd-ef0123456789";

// Settings as they stand before the image is resolved: no pinned image, no storage path and no
// resolved_image. The results of parse and make are dereferenced unchecked, which holds because
// both inputs are fixed valid text.
Settings sample() {
  Settings s;
  s.bootstrap = *incus::NodeBootstrap::make(*platform::Uuid::parse(node_text), "/var/lib/incus/unix.socket", std::nullopt);
  return s;
}

// Binary mode keeps each byte as written, so the layout comparisons are exact. A file that can't
// be opened gives an empty string, not an error.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ofstream is a temporary, so the text is flushed and the file closed before chmod runs.
// Setting the mode afterwards makes it independent of the umask and allows modes such as 0400. A
// failed ASSERT here leaves only this helper; the calling test goes on.
void put(const fs::path& file, const std::string& text, mode_t mode = 0600) {
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Directory iteration has no defined order, so the names are sorted to make comparisons with a
// fixed list stable.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A valid file with the given members in place of the usual ones.
std::string file_with(const std::string& version, const std::string& bootstrap, const std::string& resolved) {
  // The arguments are pasted in as raw JSON. Callers add the quotes for text themselves, which is
  // what lets a case pass 1.0, "1" or an array where another type belongs.
  return "{\"version\":" + version + ",\"bootstrap\":" + bootstrap + ",\"resolved_image\":" + resolved + "}";
}
// Built from node_text at start-up, so it must stay below it: globals of one source file are
// initialised in the order they are written.
const std::string good_bootstrap =
    "{\"id\":\"" + node_text + "\",\"socket\":\"/var/lib/incus/unix.socket\",\"image\":null,\"storage_path\":null}";

// The value of a successful read; a failed one fails the test.
template <class T>
std::optional<T> ok(const std::expected<std::optional<T>, NodeError>& result) {
  // EXPECT doesn't stop the function, so a failed read also returns nullopt. A caller that needs a
  // value must still assert has_value() before dereferencing.
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::nullopt;
}

// Absent is a successful read that found no file. InvalidRecord stands for an error that is not a
// configuration error; no case in the table expects it, so getting one fails the comparison.
enum class Outcome { Absent, Read, Configuration, InvalidRecord };

// Flattens the two layers of a load result: the expected tells failure from success, and the
// optional inside tells a missing file from one that was read.
Outcome outcome_of(const std::expected<std::optional<Settings>, NodeError>& loaded) {
  if (!loaded) {
    if (loaded.error().is_configuration()) return Outcome::Configuration;
    // Relies on an error that is not a configuration error carrying a bootstrap failure, since the
    // result is dereferenced without a check.
    EXPECT_EQ(loaded.error().bootstrap_failure()->kind, BootstrapFailure::Kind::InvalidRecord);
    return Outcome::InvalidRecord;
  }
  // Here *loaded is the inner optional, so this tests whether a file was found, not whether the
  // read succeeded.
  return *loaded ? Outcome::Read : Outcome::Absent;
}

// Each case prepares node.json in its own directory and compares only the class of the result; the
// wording of refusals is left to the next two tests.
TEST(NodeSettings, StrictReading) {
  struct Case {
    std::string name;
    // Takes the directory rather than a text, so that a case can also make a link, a directory or
    // nothing at all.
    std::function<void(const fs::path& dir)> prepare;
    Outcome outcome;
  };
  auto file = [](std::string text, mode_t mode = 0600) {
    // The text and mode are captured by value because the returned function runs after this
    // helper's parameters are gone.
    return [text, mode](const fs::path& dir) { put(dir / "node.json", text, mode); };
  };
  const std::string good = file_with("1", good_bootstrap, "\"" + fingerprint + "\"");
  std::string padded = good;
  // The spaces go just after the opening brace, where JSON allows them, so the file stays valid.
  // good is 226 bytes long, so 3870 spaces bring it to exactly 4096. The case of 4097 bytes puts
  // one more space in front, leaving size as the only ground for refusal.
  padded.insert(1, 4096 - good.size(), ' ');
  // The refused cases change one thing in an otherwise valid file where they can. The mode must be
  // exactly 0600, so the tighter 0400 is refused as well. Version 257 would become 1 if it were
  // cut to eight bits (257 - 256), and 1.0 equals 1 but is not written as an integer. The repeated
  // member has the same value as the first, so repetition alone is refused. Left-out optional
  // members read like null, while version, bootstrap and id are required.
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, Outcome::Absent},
      {"valid", file(good), Outcome::Read},
      {"exactly 4096 bytes", file(padded), Outcome::Read},
      {"4097 bytes", file(" " + padded), Outcome::Configuration},
      {"mode 0640", file(good, 0640), Outcome::Configuration},
      {"mode 0400", file(good, 0400), Outcome::Configuration},
      {"mode 0700", file(good, 0700), Outcome::Configuration},
      {"symbolic link to a valid file",
       [&](const fs::path& dir) {
         // The target is a valid file with mode 0600, so only the link itself can cause the
         // refusal.
         put(dir / "real.json", good);
         fs::create_symlink(dir / "real.json", dir / "node.json");
       },
       Outcome::Configuration},
      {"a directory", [](const fs::path& dir) { fs::create_directory(dir / "node.json"); }, Outcome::Configuration},
      {"members in another order, with white space",
       file("\n{ \"resolved_image\" : null ,\t\"bootstrap\": " + good_bootstrap + ", \"version\": 1 }"), Outcome::Read},
      {"trailing line feed", file(good + "\n"), Outcome::Read},
      {"a second value", file(good + " {}"), Outcome::Configuration},
      {"resolved_image left out", file("{\"version\":1,\"bootstrap\":" + good_bootstrap + "}"), Outcome::Read},
      {"optional record members left out",
       file(file_with("1", "{\"id\":\"" + node_text + "\",\"socket\":\"/s\"}", "null")), Outcome::Read},
      {"version 2", file(file_with("2", good_bootstrap, "null")), Outcome::Configuration},
      {"version 0", file(file_with("0", good_bootstrap, "null")), Outcome::Configuration},
      {"version 257", file(file_with("257", good_bootstrap, "null")), Outcome::Configuration},
      {"version 1.0", file(file_with("1.0", good_bootstrap, "null")), Outcome::Configuration},
      {"version as text", file(file_with("\"1\"", good_bootstrap, "null")), Outcome::Configuration},
      {"version missing", file("{\"bootstrap\":" + good_bootstrap + "}"), Outcome::Configuration},
      {"bootstrap missing", file("{\"version\":1}"), Outcome::Configuration},
      {"one member more", file(good.substr(0, good.size() - 1) + ",\"extra\":null}"), Outcome::Configuration},
      {"a member twice", file(good.substr(0, good.size() - 1) + ",\"version\":1}"), Outcome::Configuration},
      {"record member more",
       file(file_with("1", good_bootstrap.substr(0, good_bootstrap.size() - 1) + ",\"x\":1}", "null")),
       Outcome::Configuration},
      {"record without id", file(file_with("1", "{\"socket\":\"/s\"}", "null")), Outcome::Configuration},
      {"record as an array",
       file(file_with("1", "[\"" + node_text + "\",\"/s\",null,null]", "null")), Outcome::Configuration},
      {"not JSON", file("{\"version\":1,"), Outcome::Configuration},
      {"not UTF-8", file(file_with("1", good_bootstrap, "\"\xff\"")), Outcome::Configuration},
      {"empty", file(""), Outcome::Configuration},
      {"pinned image not a fingerprint",
       file(file_with("1",
                      "{\"id\":\"" + node_text + "\",\"socket\":\"/s\",\"image\":\"" + std::string(64, 'A') +
                          "\",\"storage_path\":null}",
                      "null")),
       Outcome::Configuration},
      {"resolved image not a fingerprint", file(file_with("1", good_bootstrap, "\"ubuntu/24.04/cloud\"")),
       Outcome::Configuration},
      {"nil node identifier",
       file(file_with("1", "{\"id\":\"00000000-0000-0000-0000-000000000000\",\"socket\":\"/s\"}", "null")),
       Outcome::Configuration},
      {"relative socket", file(file_with("1", "{\"id\":\"" + node_text + "\",\"socket\":\"s\"}", "null")),
       Outcome::Configuration},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index is its distance from the start of the vector, so the third case gets
    // case-2. This works only while c is a reference into cases; with a copy the subtraction would
    // be meaningless.
    const fs::path state = dir / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directory(state);
    c.prepare(state);
    const auto loaded = load(state);
    EXPECT_EQ(outcome_of(loaded), c.outcome);
    // A refused file is named, with what was wrong with it.
    if (!loaded && loaded.error().is_configuration()) {
      // A reference into loaded, which lives until the end of this pass of the loop.
      const auto& about = loaded.error().about();
      // Fatal, because the next lines dereference about. A failure here ends the whole test,
      // whereas the EXPECT checks let the remaining cases run.
      ASSERT_TRUE(about.has_value());
      EXPECT_EQ(about->path, state / "node.json");
      EXPECT_FALSE(about->error.empty());
    }
  }
}

// Checks the text of refusals that concern the file or its version, then the separate refusal for
// a node without a resolved image.
TEST(NodeSettings, ARefusalSaysWhatWasWrong) {
  const std::string good = file_with("1", good_bootstrap, "\"" + fingerprint + "\"");
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    // Only the start of the message is compared, because what follows "invalid JSON: " is the
    // detail of the parse failure.
    std::string error;
  };
  // The 4097 spaces are not valid JSON either, so getting the size message shows that the size is
  // checked before the content is parsed. The lambdas that use good hold it by reference, which is
  // sound because it is declared before the table and outlives it.
  const std::vector<Case> cases = {
      {"mode 0640", [&](const fs::path& dir) { put(dir / "node.json", good, 0640); }, "mode 0640, want 0600"},
      {"4097 bytes", [&](const fs::path& dir) { put(dir / "node.json", std::string(4097, ' ')); },
       "4097 bytes, want at most 4096"},
      {"a symbolic link",
       [&](const fs::path& dir) {
         put(dir / "real.json", good);
         fs::create_symlink(dir / "real.json", dir / "node.json");
       },
       "a symbolic link"},
      {"a directory", [](const fs::path& dir) { fs::create_directory(dir / "node.json"); }, "a directory"},
      {"version 2", [](const fs::path& dir) { put(dir / "node.json", file_with("2", good_bootstrap, "null")); },
       "version 2, want 1"},
      {"not JSON", [](const fs::path& dir) { put(dir / "node.json", "{\"version\":1,"); }, "invalid JSON: "},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directory(state);
    c.prepare(state);
    const auto loaded = load(state);
    // A missing file would count as a success here, so this also fails if the prepared file was
    // not found.
    ASSERT_FALSE(loaded);
    const auto& about = loaded.error().about();
    ASSERT_TRUE(about.has_value());
    EXPECT_EQ(about->path, state / "node.json");
    EXPECT_TRUE(about->error.starts_with(c.error)) << about->error;
  }
  // A node whose `init` did not finish has no Incus configuration to serve.
  const fs::path unfinished = dir / "unfinished";
  fs::create_directory(unfinished);
  put(unfinished / "node.json", file_with("1", good_bootstrap, "null"));
  // The read itself must succeed with a null resolved_image; the refusal comes later, from
  // runtime_config, and still has to carry the reason.
  const auto settings = ok(run_task(read_settings(unfinished)));
  ASSERT_TRUE(settings.has_value());
  const auto config = runtime_config(unfinished, *settings);
  ASSERT_FALSE(config);
  ASSERT_TRUE(config.error().about().has_value());
  EXPECT_EQ(config.error().about()->error, "no resolved image: init has not finished");
}

// A value the form of the file allows but a later use would refuse (the
// Docker and Incus labels, the Incus connection, the image and storage pool)
// is refused at every read, naming its member and the rule it breaks.
TEST(NodeSettings, AValueALaterUseWouldRefuseIsRefusedByName) {
  testing::TempDir dir;
  // Made canonical because a storage path may not pass through a symbolic link at any level. A
  // temporary directory reached by a link would otherwise fail the cases that should be read.
  const fs::path pool = fs::canonical(dir.path()) / "pool";
  fs::create_directory(pool);
  std::ofstream(pool / "file") << "x";
  // The link points to a real directory, so its being a link is what gets it refused, not a
  // missing target.
  fs::create_symlink(pool, pool / "link");
  // A socket path of `n` bytes below the directory.
  const auto socket_of = [&dir](std::size_t n) {
    const std::string base = dir.path().native() + "/";
    // n must be at least the length of base; the subtraction is unsigned and would wrap to a huge
    // length. The cases use 107 and 108 bytes, the two sides of the limit: a Linux socket address
    // has 108 bytes for the path, and one goes to the closing NUL.
    return base + std::string(n - base.size(), 's');
  };
  const auto record = [](const std::string& id, const std::string& socket, const std::string& image = "null",
                         const std::string& storage = "null") {
    return "{\"id\":\"" + id + "\",\"socket\":\"" + socket + "\",\"image\":" + image + ",\"storage_path\":" + storage +
           "}";
  };
  const std::string socket = "/var/lib/incus/unix.socket";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  const auto upper = [](std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The same identifier without hyphens, 0123abcdef456789abcdef0123456789: a valid UUID, refused
  // only for its spelling.
  const std::string simple = platform::Uuid::parse(node_text)->to_simple();
  const std::string canonical_rule = ", want a UUID in lowercase hyphenated form";
  struct Case {
    std::string name;
    std::string bootstrap;
    std::string resolved;
    // Empty: read.
    std::string error;
  };
  // Messages give the member, its value and the rule. Thirty-two zeros get the spelling rule and
  // not the nil rule, so the form is checked first. For a storage path the message also names the
  // first level that fails: /gone for /gone/below, and /link for /link/x although x doesn't exist
  // either. The text for a missing directory comes from the error code, so it matches the
  // platform's wording.
  const std::vector<Case> cases = {
      {"nil identifier", record(nil, socket), "null", "bootstrap.id " + nil + ", want a UUID that is not nil"},
      // The identifier is read only as written: another spelling of it is
      // not what `init` recorded.
      {"nil identifier in another form", record(std::string(32, '0'), socket), "null",
       "bootstrap.id " + std::string(32, '0') + canonical_rule},
      {"identifier in capitals", record(upper(node_text), socket), "null",
       "bootstrap.id " + upper(node_text) + canonical_rule},
      {"identifier as a URN", record("urn:uuid:" + node_text, socket), "null",
       "bootstrap.id urn:uuid:" + node_text + canonical_rule},
      {"identifier in braces", record("{" + node_text + "}", socket), "null",
       "bootstrap.id {" + node_text + "}" + canonical_rule},
      {"identifier of 32 digits", record(simple, socket), "null", "bootstrap.id " + simple + canonical_rule},
      {"relative socket", record(node_text, "run/incus.sock"), "null",
       "bootstrap.socket run/incus.sock, want an absolute path"},
      {"empty socket", record(node_text, ""), "null", "bootstrap.socket empty, want an absolute path"},
      {"socket with a NUL byte", record(node_text, "/run/incus\\u0000.sock"), "null",
       "bootstrap.socket holds a NUL byte, want none"},
      {"socket of 107 bytes", record(node_text, socket_of(107)), "null", ""},
      {"socket of 108 bytes", record(node_text, socket_of(108)), "null",
       "bootstrap.socket of 108 bytes, want at most 107 to fit a socket address"},
      {"image in capitals", record(node_text, socket, quoted(std::string(64, 'A'))), "null",
       "bootstrap.image " + std::string(64, 'A') + ", want 64 lowercase hexadecimal digits"},
      {"image an alias", record(node_text, socket, quoted("ubuntu/24.04")), "null",
       "bootstrap.image ubuntu/24.04, want 64 lowercase hexadecimal digits"},
      {"storage directory", record(node_text, socket, "null", quoted(pool.native())), "null", ""},
      {"storage directory relative", record(node_text, socket, "null", quoted("pool")), "null",
       "bootstrap.storage_path pool, want an absolute path"},
      {"storage directory climbing", record(node_text, socket, "null", quoted(pool.native() + "/../pool")), "null",
       "bootstrap.storage_path " + pool.native() + "/../pool, want a path without \"..\""},
      {"storage directory with a NUL byte", record(node_text, socket, "null", quoted(pool.native() + "\\u0000x")),
       "null", "bootstrap.storage_path holds a NUL byte, want none"},
      {"storage directory missing", record(node_text, socket, "null", quoted(pool.native() + "/gone/below")), "null",
       "bootstrap.storage_path " + pool.native() + "/gone/below, want a directory at every level; " + pool.native() +
           "/gone: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {"storage directory through a link", record(node_text, socket, "null", quoted(pool.native() + "/link/x")), "null",
       "bootstrap.storage_path " + pool.native() + "/link/x, want a directory at every level; " + pool.native() +
           "/link is a symbolic link"},
      {"storage directory a file", record(node_text, socket, "null", quoted(pool.native() + "/file")), "null",
       "bootstrap.storage_path " + pool.native() + "/file, want a directory at every level; " + pool.native() +
           "/file is a regular file"},
      {"resolved image an alias", record(node_text, socket), quoted("ubuntu/24.04/cloud"),
       "resolved_image ubuntu/24.04/cloud, want 64 lowercase hexadecimal digits"},
      {"resolved image", record(node_text, socket), quoted(fingerprint), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directory(state);
    put(state / "node.json", file_with("1", c.bootstrap, c.resolved));
    const auto loaded = load(state);
    // A case meant to be read must find the file too, so both the expected and its optional are
    // checked.
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value() && loaded->has_value());
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is_configuration());
    ASSERT_TRUE(loaded.error().about().has_value());
    EXPECT_EQ(loaded.error().about()->path, state / "node.json");
    // The whole message is compared here, not just its start, so any change of wording in the
    // reader must be made in the table as well.
    EXPECT_EQ(loaded.error().about()->error, c.error);
    // The same refusal, and nothing else, when a start reads the file.
    const StartupReport reported = report(StartupError{StartupError::Node{loaded.error()}});
    // The code and phase are the same whichever rule was broken; the member and the rule are told
    // by the error text.
    EXPECT_EQ(reported.code, "node_configuration_invalid");
    EXPECT_EQ(reported.node_phase, "node configuration");
  }
}

TEST(NodeSettings, AFileOfAnotherOwnerIsRefused) {
  // Only a privileged process may give a file away, so an ordinary user's run skips this test
  // instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the file to another user";
  testing::TempDir dir;
  put(dir / "node.json", file_with("1", good_bootstrap, "null"));
  // Done after put, so the content and the mode 0600 are acceptable and ownership is what remains
  // to be refused.
  ASSERT_EQ(::chown((dir / "node.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome_of(load(dir.path())), Outcome::Configuration);
}

// Compares the written file byte for byte, once with all values set and once with the optional
// ones absent, and checks that it reads back equal.
TEST(NodeSettings, WrittenLayoutIsExact) {
  testing::TempDir dir;
  // The storage path has to be free of links, both for with_storage_path and for the load further
  // down that checks it again.
  const fs::path pool = fs::canonical(dir.path());
  Settings s = sample();
  s.bootstrap = *incus::NodeBootstrap::with_storage_path(s.bootstrap, pool);
  s.bootstrap.image = fingerprint;
  s.resolved_image = fingerprint;
  const fs::path state = dir / "state";
  fs::create_directory(state);
  ASSERT_TRUE(save(state, s, true).has_value());

  // Two spaces of indentation, members in this order and no line feed after the last brace. A
  // change to any of these is a change of the file's layout.
  const std::string expected = "{\n"
                               "  \"version\": 1,\n"
                               "  \"bootstrap\": {\n"
                               "    \"id\": \"" + node_text + "\",\n"
                               "    \"socket\": \"/var/lib/incus/unix.socket\",\n"
                               "    \"image\": \"" + fingerprint + "\",\n"
                               "    \"storage_path\": \"" + pool.string() + "\"\n"
                               "  },\n"
                               "  \"resolved_image\": \"" + fingerprint + "\"\n"
                               "}";
  EXPECT_EQ(contents(state / "node.json"), expected);
  // The word struct is required because stat is also the name of a function.
  struct stat st {};
  // lstat doesn't follow links, so the mode and owner are those of node.json itself.
  ASSERT_EQ(::lstat((state / "node.json").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(names(state), std::vector<std::string>{"node.json"}) << "no temporary file is left";
  EXPECT_EQ(ok(load(state)), std::optional<Settings>(s));

  // Absent values are written as null, never left out.
  ASSERT_TRUE(save(state, sample(), false).has_value());
  // This text is shorter than the one it replaces, so comparing the whole file also shows that no
  // tail of the old content is left.
  EXPECT_EQ(contents(state / "node.json"), "{\n"
                                           "  \"version\": 1,\n"
                                           "  \"bootstrap\": {\n"
                                           "    \"id\": \"" + node_text + "\",\n"
                                           "    \"socket\": \"/var/lib/incus/unix.socket\",\n"
                                           "    \"image\": null,\n"
                                           "    \"storage_path\": null\n"
                                           "  },\n"
                                           "  \"resolved_image\": null\n"
                                           "}");
}

// The last argument of save decides: true refuses when node.json already exists, false replaces
// it.
TEST(NodeSettings, FirstSaveNeverReplaces) {
  testing::TempDir dir;
  put(dir / "node.json", "existing", 0600);
  Settings s = sample();
  auto saved = save(dir.path(), s, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is_configuration());
  EXPECT_EQ(contents(dir / "node.json"), "existing");
  // The refused save must also clear away whatever it wrote on the way, leaving just the file that
  // was there.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"node.json"});

  // Replacing works although the old content, "existing", is not valid JSON, so save doesn't
  // depend on reading it.
  ASSERT_TRUE(save(dir.path(), s, false).has_value());
  EXPECT_EQ(ok(load(dir.path())), std::optional<Settings>(s));
}

TEST(NodeSettings, FailedSavesLeaveNothingBehind) {
  testing::TempDir dir;
  Settings s = sample();
  // Set directly on the field. The byte 0xff can't occur in UTF-8, so this path can't be written
  // as JSON text. The escape ends at the dot, which is not a hexadecimal digit.
  s.bootstrap.socket = std::string("/run/\xff.sock");
  auto not_utf8 = save(dir.path(), s, true);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().is_configuration());
  // Even an empty or temporary file would show up here.
  EXPECT_TRUE(names(dir.path()).empty());

  // The directory must exist beforehand; a save into a missing one fails.
  EXPECT_FALSE(save(dir / "missing", sample(), true).has_value());
}

// Follows one node through start-up: no file, a first save without an image, a second save with
// it, and then a file whose mode has been loosened.
TEST(NodeSettings, StartupReaders) {
  testing::TempDir dir;
  // No file is a successful read without a value, not an error; ok would fail the test on an
  // error.
  EXPECT_EQ(ok(run_task(read_settings(dir.path()))), std::nullopt);

  // The identity is there from the first save; the configuration only once
  // init has resolved the image.
  Settings s = sample();
  ASSERT_TRUE(save(dir.path(), s, true).has_value());
  const auto unfinished_settings = ok(run_task(read_settings(dir.path())));
  ASSERT_TRUE(unfinished_settings.has_value());
  EXPECT_EQ(unfinished_settings->bootstrap.id, s.bootstrap.id);
  auto unfinished = runtime_config(dir.path(), *unfinished_settings);
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_TRUE(unfinished.error().is_configuration());

  s.resolved_image = fingerprint;
  // Must pass false, since the file from the first save is still there and true would be refused.
  ASSERT_TRUE(save(dir.path(), s, false).has_value());
  const auto settings = ok(run_task(read_settings(dir.path())));
  ASSERT_TRUE(settings.has_value());
  auto config = runtime_config(dir.path(), *settings);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, *s.bootstrap.runtime_config(fingerprint));
  // The name takes the first twelve hexadecimal digits of the identifier without hyphens: 0123abcd
  // and ef45 give 0123abcdef45.
  EXPECT_EQ(config->project, "calderix-0123abcdef45");
  // The resolved fingerprint is used here, so the configuration names one exact image.
  EXPECT_EQ(config->image_alias, fingerprint);

  // The content is still valid, so the failure shows that read_settings applies the mode check as
  // load does.
  ASSERT_EQ(::chmod((dir / "node.json").c_str(), 0644), 0);
  EXPECT_FALSE(run_task(read_settings(dir.path())).has_value());
}

// Takes each kind of bootstrap failure through node_error and report, the path a failed start
// follows, and compares the complete report.
TEST(NodeSettings, BootstrapFailuresReportTheirCodes) {
  struct Case {
    std::string name;
    incus::BootstrapError error;
    StartupReport expected;
  };
  using incus::BootstrapError;
  using incus::IncusError;
  // An HTTP status appears only when Incus answered: 403 and 500 pass through, while a
  // configuration error or an invalid response gives none. The labels "image pull" and "host
  // inspection" become the phase itself. "pool" and "image alias" leave the phase at "backend
  // reconciliation" and go in the last field, where a conflict also puts its resource.
  const std::vector<Case> cases = {
      {"invalid record", BootstrapError::invalid(),
       {"node_initialization_failed", "backend reconciliation", std::nullopt}},
      {"prerequisites", BootstrapError::prerequisites(),
       {"node_prerequisites_missing", "backend reconciliation", std::nullopt}},
      {"conflict", BootstrapError::conflict("network"),
       {"node_resource_conflict", "backend reconciliation", std::nullopt, "network"}},
      {"incus answer without phase", BootstrapError::incus(IncusError::api(500)),
       {"node_initialization_failed", "backend reconciliation", 500}},
      {"incus failure without answer", BootstrapError::incus(IncusError::configuration("deadlines must be nonzero")),
       {"node_initialization_failed", "backend reconciliation", std::nullopt}},
      {"labelled phase with answer", BootstrapError::request("image pull", IncusError::api(403)),
       {"node_initialization_failed", "image pull", 403}},
      {"labelled phase without answer", BootstrapError::request("host inspection", IncusError::invalid_response()),
       {"node_initialization_failed", "host inspection", std::nullopt}},
      // The resource lookups and creations are not phases of the event;
      // their label is kept apart.
      {"resource phase with answer", BootstrapError::request("pool", IncusError::api(500)),
       {"node_initialization_failed", "backend reconciliation", 500, "pool"}},
      {"alias lookup without answer", BootstrapError::request("image alias", IncusError::invalid_response()),
       {"node_initialization_failed", "backend reconciliation", std::nullopt, "image alias"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the case is const and the error text is filled in from the failure itself
    // instead of being repeated in the table.
    StartupReport expected = c.expected;
    // What Incus, or the way to it, said comes along.
    if (c.error.incus_error()) expected.error = platform::chain_message(*c.error.incus_error());
    // Whole reports are compared, so a field set without reason fails as surely as a missing one.
    EXPECT_EQ(report(StartupError{StartupError::Node{node_error(c.error)}}), expected);
  }
}

}  // namespace
}  // namespace calderix::daemon::node
