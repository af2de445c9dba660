/*
 * Tests, on real files in a temporary directory, how private records, bounded files, private
 * directories and the builder lock are accepted, written or refused. Small helpers lay down an
 * entry and then look at its content, its mode and leftover temporary files, while errors are
 * compared by kind and label. Most rules are tables of cases that share one path, so the path is
 * cleared before each case sets up its own entry. Cases that give an entry to another owner need
 * root and are passed over without it.
 */
#include "docker/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace calderix::docker {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using Kind = DockerError::Kind;

// These labels are compared in full, so a change to their wording in the code under test has to be
// made here too.
constexpr std::string_view record_rule = "private record owner/type/mode/size";
constexpr std::string_view bounded_rule = "private bounded file";
constexpr uid_t nobody = 65534;

// Member order and the lack of white space matter: a written receipt is compared with this text
// byte for byte. Another test inserts a key at offset 1, just after the opening brace.
const char* const artifact_text =
    R"({"build_id":"0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa","deployment_id":"1c6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa",)"
    R"("project_id":"2d6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa","revision":"0123456789abcdef0123456789abcdef01234567",)"
    R"("digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";

// Both results are dereferenced unchecked, so artifact_text must stay a valid artifact.
core::BuildArtifact artifact() {
  auto parsed = json::parse(artifact_text);
  return *json::read_value<core::BuildArtifact>(*parsed);
}

// Gives 64 characters, the length of a SHA-256 in hex.
std::string hash(char c) { return std::string(64, c); }

// The mode is set after the write for two reasons: a new file's mode would otherwise depend on the
// umask, and a file made 0400 first could not be opened for writing by an ordinary user. The
// temporary stream is closed at the end of its statement, so the text is on file before the mode
// changes.
void put(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Follows a link to its target, and gives an empty string when the path cannot be opened.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  // lstat looks at the entry itself, not at what a link points to. The mask keeps the setuid,
  // setgid and sticky bits, so a comparison with 0600 or 0700 also fails if one of those is set.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Names in the directory that a write left behind as temporary files.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    // This prefix has to match the writer's temporary names; otherwise the checks for an empty
    // list would pass whatever was left behind.
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// A JSON string value whose compact text is exactly `bytes` long.
std::string json_string_of_size(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// The message is printed on failure but not compared. Io and Busy errors are expected with an
// empty label.
void expect_error(const DockerError& error, Kind kind, std::string_view label) {
  EXPECT_EQ(error.kind(), kind) << error.message();
  EXPECT_EQ(error.label(), label) << error.message();
}

// Sets the process umask for one test and puts it back.
class Umask {
 public:
  // umask returns the old mask as it sets the new one, so one call does both. The destructor
  // restores it even when a failed ASSERT leaves the test early. The mask belongs to the whole
  // process, so keep the scope small.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The leading colons are needed: inside calderix, plain testing means calderix::testing, where
// TempDir lives, not GoogleTest's namespace.
class PrivateFiles : public ::testing::Test {
 protected:
  // Must stay above record, because members are initialized in the order of declaration and record
  // is built from dir. Nothing exists at record until a test puts it there.
  testing::TempDir dir;
  fs::path record = dir / "record.json";
};

// --- reading ---------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::function<void(const fs::path&)> setup;  // makes the entry at the path
  std::optional<Kind> kind;                    // nothing: read succeeds
  // Compared only when kind is set.
  std::string_view label;
  bool root_only = false;
};

TEST_F(PrivateFiles, ReadAcceptsOnlyPrivateRegularRecordsWithinTheLimit) {
  // The target is itself a valid record, so the link case can only be refused for being a link.
  const fs::path target = dir / "target.json";
  put(target, "{}");
  // A bad owner, type, mode or size is InvalidConfig; a file that passes those but does not hold
  // exactly one JSON document is InvalidOutput. The mode must be 0600 itself, so even the stricter
  // 0400 is refused. The limit is inclusive and counts the quotes: 65536 bytes are 65534 letters
  // and two quotes. The fifo has no writer, so a plain blocking open for reading would hang the
  // test instead of failing it.
  const std::vector<ReadCase> cases = {
      {"0600 record", [](auto& p) { put(p, R"({"a":1})"); }, {}, {}},
      {"exactly 65536 bytes", [](auto& p) { put(p, json_string_of_size(65536)); }, {}, {}},
      {"65537 bytes", [](auto& p) { put(p, json_string_of_size(65537)); }, Kind::InvalidConfig, record_rule},
      {"mode 0640", [](auto& p) { put(p, "{}", 0640); }, Kind::InvalidConfig, record_rule},
      {"mode 0400", [](auto& p) { put(p, "{}", 0400); }, Kind::InvalidConfig, record_rule},
      {"mode 0604", [](auto& p) { put(p, "{}", 0604); }, Kind::InvalidConfig, record_rule},
      {"other owner",
       [](auto& p) {
         put(p, "{}");
         ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
       },
       Kind::InvalidConfig, record_rule, true},
      {"link to a valid record", [&](auto& p) { fs::create_symlink(target, p); }, Kind::InvalidConfig, record_rule},
      {"directory", [](auto& p) { fs::create_directory(p); }, Kind::InvalidConfig, record_rule},
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Kind::InvalidConfig, record_rule},
      {"empty file", [](auto& p) { put(p, ""); }, Kind::InvalidOutput, "private record"},
      {"white space only", [](auto& p) { put(p, " \n"); }, Kind::InvalidOutput, "private record"},
      {"text after the document", [](auto& p) { put(p, "{} x"); }, Kind::InvalidOutput, "private record"},
      {"two documents", [](auto& p) { put(p, "{}{}"); }, Kind::InvalidOutput, "private record"},
      {"trailing white space", [](auto& p) { put(p, "[1]\n"); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // Removes a link rather than its target, and is no error when nothing is there, as in the
    // first case.
    fs::remove(record);
    c.setup(record);
    // Reading as a generic value lets any JSON type through, so only the file rules and the syntax
    // are tested here.
    auto got = files::read<json::Value>(record);
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      expect_error(got.error(), *c.kind, c.label);
    }
  }
}

TEST_F(PrivateFiles, MissingRecordReadsAsAbsentButMissingBoundedFileFails) {
  // The result has two layers: an error, or success with an optional that is empty when no file
  // exists. A bounded read of the same path has no such empty answer and fails with the system's
  // error as its cause.
  auto record_read = files::read<build::Profile>(record);
  ASSERT_TRUE(record_read);
  EXPECT_FALSE(record_read->has_value());

  auto bounded = files::read_bounded(record, 10);
  ASSERT_FALSE(bounded);
  expect_error(bounded.error(), Kind::Io, {});
  // The cast gives null if the cause is of another type, so the pointer is checked before its code
  // is read.
  auto cause = std::dynamic_pointer_cast<const platform::OsError>(bounded.error().cause());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), std::errc::no_such_file_or_directory);
}

TEST_F(PrivateFiles, TypedRecordsAreReadStrictly) {
  const std::string h = hash('a');
  struct Case {
    const char* name;
    std::string text;
    bool profile;  // else a receipt
    bool ok;
  };
  // A version must be a whole number from 0 to 255: 255 is read, while 256, -1, 1.0 and "1" are
  // refused. Key order is free and optional members may be null or left out, but a repeated key,
  // an unknown key or an array in place of the object is refused. The same strictness reaches into
  // the nested artifact, where one added key spoils the whole receipt.
  const std::vector<Case> cases = {
      {"full profile", R"({"version":1,"config_sha256":")" + h + R"(","image_ref":"r","image_id":"i"})", true, true},
      {"profile keys in another order", R"({"image_id":null,"config_sha256":")" + h + R"(","version":0})", true, true},
      {"profile version 255", R"({"version":255,"config_sha256":")" + h + R"("})", true, true},
      {"profile version 256", R"({"version":256,"config_sha256":")" + h + R"("})", true, false},
      {"profile version -1", R"({"version":-1,"config_sha256":")" + h + R"("})", true, false},
      {"profile version as text", R"({"version":"1","config_sha256":")" + h + R"("})", true, false},
      {"profile version with a fraction", R"({"version":1.0,"config_sha256":")" + h + R"("})", true, false},
      {"profile without version", R"({"config_sha256":")" + h + R"("})", true, false},
      {"profile without hash", R"({"version":1})", true, false},
      {"profile with an extra key", R"({"version":1,"config_sha256":")" + h + R"(","extra":null})", true, false},
      {"profile with a repeated key", R"({"version":1,"version":1,"config_sha256":")" + h + R"("})", true, false},
      {"profile with a repeated optional key",
       R"({"version":1,"config_sha256":")" + h + R"(","image_id":null,"image_id":"i"})", true, false},
      {"profile image_ref a number", R"({"version":1,"config_sha256":")" + h + R"(","image_ref":5})", true, false},
      {"profile as an array", R"([1,")" + h + R"(",null,null])", true, false},
      {"receipt without artifact", R"({"version":1,"request_sha256":")" + h + R"("})", false, true},
      {"receipt with artifact",
       R"({"version":1,"request_sha256":")" + h + R"(","artifact":)" + std::string(artifact_text) + "}", false, true},
      {"receipt with a malformed artifact", R"({"version":1,"request_sha256":")" + h + R"(","artifact":{}})", false,
       false},
      {"receipt artifact with an extra key",
       R"({"version":1,"request_sha256":")" + h + R"(","artifact":)" +
           std::string(artifact_text).insert(1, R"("x":1,)") + "}",
       false, false},
      {"receipt with a profile's key", R"({"version":1,"request_sha256":")" + h + R"(","image_id":null})", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(record, c.text);
    // The two reads return different types, so the lambda reduces both to an optional error that
    // the checks below can share. It uses EXPECT because ASSERT returns without a value, which a
    // lambda with a result does not allow.
    const auto error = [&]() -> std::optional<DockerError> {
      if (c.profile) {
        auto got = files::read<build::Profile>(record);
        if (got) {
          EXPECT_TRUE(got->has_value());
        }
        return got ? std::nullopt : std::optional(got.error());
      }
      auto got = files::read<build::Receipt>(record);
      if (got) {
        EXPECT_TRUE(got->has_value());
      }
      return got ? std::nullopt : std::optional(got.error());
    }();
    EXPECT_EQ(!error, c.ok);
    if (error) expect_error(*error, Kind::InvalidOutput, "private record");
  }
}

TEST_F(PrivateFiles, AbsentOptionalMembersReadAsNull) {
  put(record, R"({"version":1,"request_sha256":")" + hash('b') + R"("})");
  auto receipt = files::read<build::Receipt>(record);
  // The first test rules out an error and the second an absent file; only then is the double
  // dereference valid.
  ASSERT_TRUE(receipt && *receipt);
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(**receipt, (build::Receipt{1, hash('b'), std::nullopt}));

  put(record, R"({"config_sha256":")" + hash('c') + R"(","version":7})");
  auto profile = files::read<build::Profile>(record);
  ASSERT_TRUE(profile && *profile);
  EXPECT_EQ(**profile, (build::Profile{7, hash('c'), std::nullopt, std::nullopt}));
}

TEST_F(PrivateFiles, BoundedReadTakesAnyOwnerOnlyModeWithinItsLimit) {
  const fs::path target = dir / "target";
  put(target, "abc");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::uint64_t limit;
    bool ok;
    bool root_only = false;
  };
  // Here it is enough that group and others have no access, so 0400 and 0700 pass where a record
  // would be refused. The limit is inclusive: with 3, "abc" is read and "abcd" is not. An empty
  // file is fine too. The directory is made 0700, so its type alone is the reason for its refusal.
  const std::vector<Case> cases = {
      {"0600", [](auto& p) { put(p, "abc"); }, 3, true},
      {"0400", [](auto& p) { put(p, "abc", 0400); }, 3, true},
      {"0700", [](auto& p) { put(p, "abc", 0700); }, 3, true},
      {"0640", [](auto& p) { put(p, "abc", 0640); }, 3, false},
      {"0604", [](auto& p) { put(p, "abc", 0604); }, 3, false},
      {"one byte over the limit", [](auto& p) { put(p, "abcd"); }, 3, false},
      {"empty", [](auto& p) { put(p, ""); }, 3, true},
      {"link", [&](auto& p) { fs::create_symlink(target, p); }, 3, false},
      {"directory", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 3, false},
      {"other owner",
       [](auto& p) {
         put(p, "abc");
         ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
       },
       3, false, true},
  };
  const fs::path file = dir / "instance";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    fs::remove(file);
    c.setup(file);
    auto got = files::read_bounded(file, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, content(file));
    } else {
      ASSERT_FALSE(got);
      expect_error(got.error(), Kind::InvalidConfig, bounded_rule);
    }
  }
}

// --- writing ---------------------------------------------------------------

TEST_F(PrivateFiles, ProfileWithoutImageIsWrittenCompactWithNulls) {
  // With no umask to strip bits, the 0600 checked below must come from the writer itself.
  Umask open_umask(0);
  // The last argument chooses create-only: true fails if the path exists, false also replaces a
  // present record.
  ASSERT_TRUE(files::write(record, build::Profile{1, hash('d'), std::nullopt, std::nullopt}, true));
  // A typed record keeps its own member order, and absent members are written as null rather than
  // left out.
  EXPECT_EQ(content(record), R"({"version":1,"config_sha256":")" + hash('d') + R"(","image_ref":null,"image_id":null})");
  EXPECT_EQ(mode_of(record), 0600);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(PrivateFiles, RecordsReadBackAsWritten) {
  const build::Profile profile{1, hash('e'), "moby/buildkit:v0.34.0", "sha256:" + hash('f')};
  // Without create-only, a path where nothing exists yet is simply created.
  ASSERT_TRUE(files::write(record, profile, false));
  auto profile_back = files::read<build::Profile>(record);
  ASSERT_TRUE(profile_back && *profile_back);
  EXPECT_EQ(**profile_back, profile);

  const fs::path receipt_path = dir / "receipt.json";
  const build::Receipt receipt{1, hash('0'), artifact()};
  ASSERT_TRUE(files::write(receipt_path, receipt, true));
  EXPECT_EQ(content(receipt_path), R"({"version":1,"request_sha256":")" + hash('0') + R"(","artifact":)" +
                                       std::string(artifact_text) + "}");
  auto receipt_back = files::read<build::Receipt>(receipt_path);
  ASSERT_TRUE(receipt_back && *receipt_back);
  EXPECT_EQ(**receipt_back, receipt);
}

TEST_F(PrivateFiles, GenericValuesAreWrittenWithSortedKeysAtEveryLevel) {
  auto value = json::parse(R"({"z":[{"b":1,"a":2}],"cliPluginsExtraDirs":["/p"],"a":{"y":null,"x":true}})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(files::write(record, *value, false));
  // Unlike typed records, generic values get sorted keys, also in objects inside an array:
  // {"b":1,"a":2} under "z" comes out as {"a":2,"b":1}.
  EXPECT_EQ(content(record), R"({"a":{"x":true,"y":null},"cliPluginsExtraDirs":["/p"],"z":[{"a":2,"b":1}]})");
  auto back = files::read<json::Value>(record);
  ASSERT_TRUE(back && *back);
}

TEST_F(PrivateFiles, CreateOnlyNeverReplacesAnExistingFile) {
  // "[1]" in a 0600 file could be replaced by an ordinary write, so the failure below is due to
  // create-only alone.
  put(record, "[1]");
  auto got = files::write(record, build::Profile{1, hash('1'), std::nullopt, std::nullopt}, true);
  ASSERT_FALSE(got);
  expect_error(got.error(), Kind::Io, {});
  auto cause = std::dynamic_pointer_cast<const platform::OsError>(got.error().cause());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code(), std::errc::file_exists);
  EXPECT_EQ(content(record), "[1]");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(PrivateFiles, ReplacingRequiresThePresentFileToBeAPrivateRecord) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::optional<Kind> kind;  // nothing: replaced
    std::string_view label;
  };
  const fs::path target = dir / "target.json";
  put(target, "{}");
  // The present file has to pass the same file rules as a read and hold valid JSON, but it need
  // not be a profile: an array, or a receipt whose hash is just "x", is replaced. Text that does
  // not parse is kept and the write fails.
  const std::vector<Case> cases = {
      {"mode 0644", [](auto& p) { put(p, "{}", 0644); }, Kind::InvalidConfig, record_rule},
      {"link to a record", [&](auto& p) { fs::create_symlink(target, p); }, Kind::InvalidConfig, record_rule},
      {"over 65536 bytes", [](auto& p) { put(p, json_string_of_size(65537)); }, Kind::InvalidConfig, record_rule},
      {"not JSON", [](auto& p) { put(p, "profile"); }, Kind::InvalidOutput, "private record"},
      {"an array", [](auto& p) { put(p, "[1,2]"); }, {}, {}},
      {"a receipt", [](auto& p) { put(p, R"({"version":1,"request_sha256":"x","artifact":null})"); }, {}, {}},
  };
  const build::Profile profile{1, hash('2'), std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    c.setup(record);
    // For the link case this reads the target, so the later comparison also shows that nothing was
    // written through the link.
    const std::string before = content(record);
    auto got = files::write(record, profile, false);
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(content(record), files::serialize(profile));
      EXPECT_EQ(mode_of(record), 0600);
    } else {
      ASSERT_FALSE(got);
      expect_error(got.error(), *c.kind, c.label);
      EXPECT_EQ(content(record), before);
    }
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
  EXPECT_EQ(content(target), "{}");
}

TEST_F(PrivateFiles, UnwritableValuesFailBeforeAnythingIsWritten) {
  json::Value at_limit = json::parse(json_string_of_size(65536)).value();
  json::Value over_limit = json::parse(json_string_of_size(65537)).value();
  json::Value deep;
  // Starts from null and wraps it json::max_depth + 1 times, one array level more than the limit.
  for (std::size_t i = 0; i <= json::max_depth; ++i) deep = json::Array{deep};

  // Writing has the same inclusive limit as reading, so a record of exactly 65536 bytes can be
  // written and read back.
  ASSERT_TRUE(files::write(record, at_limit, true));
  EXPECT_EQ(content(record).size(), 65536U);
  // The cases below are create-only writes, so a file left here would make them fail for the wrong
  // reason and break the check that nothing exists.
  fs::remove(record);

  struct Case {
    const char* name;
    std::function<std::expected<void, DockerError>()> write;
  };
  // Each case is stopped while the text is being made, hence one shared label and neither a record
  // nor a temporary file. The byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"65537 bytes", [&] { return files::write(record, over_limit, true); }},
      {"nesting the reader refuses", [&] { return files::write(record, deep, true); }},
      {"text that is not UTF-8",
       [&] { return files::write(record, build::Profile{1, "\xff", std::nullopt, std::nullopt}, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.write();
    ASSERT_FALSE(got);
    expect_error(got.error(), Kind::InvalidOutput, "record serialization");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

TEST_F(PrivateFiles, RecordsNeedAnExistingContainingDirectory) {
  const build::Profile profile{1, hash('3'), std::nullopt, std::nullopt};
  // A bare file name has an empty parent path, which is refused as bad configuration. A named
  // parent that does not exist is an Io error instead, and is not created.
  auto no_parent = files::write(fs::path("record.json"), profile, true);
  ASSERT_FALSE(no_parent);
  expect_error(no_parent.error(), Kind::InvalidConfig, "record parent");

  auto missing = files::write(dir / "missing" / "record.json", profile, true);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), Kind::Io, {});
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// --- directories -----------------------------------------------------------

TEST_F(PrivateFiles, DirectoryIsCreatedPrivateOrVerifiedAndNeverRepaired) {
  // This directory is private itself, so the link case below is refused for the link and not for
  // its target.
  const fs::path elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    mode_t umask;
    std::optional<Kind> kind;  // nothing: accepted
    bool root_only = false;
  };
  // A new directory must come out as 0700 even under umask 0. Under 0277 the owner's write bit is
  // stripped, 0700 becoming 0500, and the result is reported as an error, not corrected. An
  // existing 0755 directory is likewise refused and left as it was.
  const std::vector<Case> cases = {
      {"new", [](auto&) {}, 022, {}},
      {"new under a permissive umask", [](auto&) {}, 0, {}},
      {"existing 0700", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 022, {}},
      {"existing 0755", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, 0, Kind::InvalidConfig},
      {"new under a umask without owner bits", [](auto&) {}, 0277, Kind::InvalidConfig},
      {"link to a private directory", [&](auto& p) { fs::create_directory_symlink(elsewhere, p); }, 022,
       Kind::InvalidConfig},
      {"regular file", [](auto& p) { put(p, ""); }, 022, Kind::InvalidConfig},
      {"other owner",
       [](auto& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
       },
       022, Kind::InvalidConfig, true},
  };
  const fs::path path = dir / "private";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // Takes away a link without following it, so elsewhere survives for the last check.
    fs::remove_all(path);
    c.setup(path);
    // symlink_status does not follow links, so a link counts as present. Zero means that nothing
    // was there, and the check for an unchanged mode is then skipped.
    const mode_t before = fs::exists(fs::symlink_status(path)) ? mode_of(path) : 0;
    std::expected<void, DockerError> got;
    {
      // The mask covers only the call under test, so neither the setup nor the checks run under
      // it.
      Umask mask(c.umask);
      got = files::directory(path);
    }
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(mode_of(path), 0700);
    } else {
      ASSERT_FALSE(got);
      expect_error(got.error(), *c.kind, "private directory owner/type/mode");
      if (before != 0) {
        EXPECT_EQ(mode_of(path), before);
      }
    }
  }
  EXPECT_EQ(mode_of(elsewhere), 0700);
}

TEST_F(PrivateFiles, DirectoryRefusesRelativePathsAndMissingParents) {
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is moved so that a wrongly accepted
  // relative path would land in the temporary directory, and it is put back before the first
  // ASSERT, since an early return would leave later tests in a directory that is gone.
  fs::current_path(dir.path());
  auto relative = files::directory("private");
  const bool created = fs::exists(dir / "private");
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  expect_error(relative.error(), Kind::InvalidConfig, "absolute private path required");
  EXPECT_FALSE(created);

  auto missing = files::directory(dir / "missing" / "private");
  ASSERT_FALSE(missing);
  expect_error(missing.error(), Kind::Io, {});
  EXPECT_FALSE(fs::exists(dir / "missing"));

  auto sync_missing = files::sync(dir / "missing");
  ASSERT_FALSE(sync_missing);
  expect_error(sync_missing.error(), Kind::Io, {});
}

// --- the builder lock -------------------------------------------------------

// Whether another process can take the lock file right now.
bool free_for_another_process(const fs::path& file) {
  // With -n flock gives up at once instead of waiting, so a held lock shows as a nonzero exit. A
  // missing flock command looks the same. The path stands in single quotes and must not contain
  // one.
  const std::string command = "flock -n '" + file.string() + "' true";
  return std::system(command.c_str()) == 0;
}

TEST_F(PrivateFiles, LockExcludesEveryOtherHolderUntilDropped) {
  const fs::path file = dir / "builder.lock";
  {
    auto first = files::Lock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(file), 0600);

    // Refused although this very process holds the first lock, so a holder cannot take it twice.
    auto second = files::Lock::acquire(dir.path());
    ASSERT_FALSE(second);
    expect_error(second.error(), Kind::Busy, {});
    EXPECT_FALSE(free_for_another_process(file));

    // Moving the lock keeps it held; a child process does not inherit it.
    files::Lock moved = std::move(*first);
    // Both the moved-from object and the new holder are alive here, and the lock must still be
    // taken.
    EXPECT_FALSE(files::Lock::acquire(dir.path()));
    // The shell's $$ is its own process id, so it lists its own descriptors, and grep succeeds
    // only if the lock file is among them. An inherited descriptor could keep the lock held after
    // its owner had dropped it.
    const std::string inherited = "ls -l /proc/$$/fd | grep -q builder.lock";
    EXPECT_NE(std::system(inherited.c_str()), 0);
  }
  EXPECT_TRUE(free_for_another_process(file));
  // The file stays on disk after the lock is dropped and is taken again as it is. Nothing is
  // written to it, so it is still empty.
  auto again = files::Lock::acquire(dir.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::is_empty(file));
}

TEST_F(PrivateFiles, LockFileMustBeAPrivateRegularFile) {
  const fs::path file = dir / "builder.lock";
  const fs::path target = dir / "target";
  put(target, "", 0600);
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // The link's target is an empty 0600 file and the directory is 0700, so in those two cases only
  // the type of the entry can be at fault. All three share one label, while a missing containing
  // directory is an Io error.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { put(file, "", 0644); }},
      {"link to a private file", [&] { fs::create_symlink(target, file); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case leaves a directory at the path; a link is removed without touching its target.
    fs::remove_all(file);
    c.setup();
    auto got = files::Lock::acquire(dir.path());
    ASSERT_FALSE(got);
    expect_error(got.error(), Kind::InvalidConfig, "builder lock");
  }

  auto missing_dir = files::Lock::acquire(dir / "missing");
  ASSERT_FALSE(missing_dir);
  expect_error(missing_dir.error(), Kind::Io, {});
}

}  // namespace
}  // namespace calderix::docker
