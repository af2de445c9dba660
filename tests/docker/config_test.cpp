/*
 * Checks how the builder and runtime configuration documents are parsed, written back, bounded,
 * refused at startup and hashed, and how Docker errors are worded. Most tests start from one valid
 * builder document in compact JSON and change a single thing, so a failure points at that change.
 * Parsing and validation are separate stages: the reader rejects malformed documents, while
 * validate() judges the values of one that parsed. The exact bytes of the base text matter,
 * because both the round trip and the digest are compared against it.
 */
#include "docker/config.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/expected.hpp"

namespace calderix::docker {
namespace {

using testing::error_of;

namespace json = platform::json;

// Lowercase and hyphenated, as the writer must print it again for the byte comparisons to hold.
const char* const node = "0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa";

// The argument is spliced in just before the closing brace, so it must bring its own leading
// comma, as in `,"extra":1`. With no argument the result is the valid base document.
std::string builder_text(const std::string& override_member = "") {
  // Member order and the absence of spaces are part of the expectation: to_json must reproduce
  // this text exactly, and its SHA-256 must equal the configuration's digest.
  std::string text =
      R"({"socket":"/var/run/docker.sock","state_dir":"/var/lib/calderix/deployment-builder","node_id":")" +
      std::string(node) +
      R"(","docker_executable":"/usr/local/bin/docker","buildx_plugin_dir":"/usr/libexec/docker/cli-plugins",)"
      R"("memory_mb":4096,"cpu_millis":2000,"timeout_seconds":300,"context_limit_bytes":67108864)";
  return text + override_member + "}";
}

// Also pins the names derived from the node ID: its hyphens are dropped, "calderix-" goes in front
// and a "0" is appended. The worker name prefixes that with "buildx_buildkit_", and the cache name
// adds "_state" to the worker name.
TEST(DockerConfig, DocumentsRoundTripByteForByte) {
  auto builder = json::from_json<BuilderConfig>(builder_text());
  ASSERT_TRUE(builder);
  EXPECT_EQ(json::to_json(*builder), builder_text());
  EXPECT_TRUE(builder->validate());
  EXPECT_EQ(builder->node(), "calderix-0b6c7ce26a3e4c199a351b3e50f1d0aa0");
  EXPECT_EQ(builder->worker(), "buildx_buildkit_calderix-0b6c7ce26a3e4c199a351b3e50f1d0aa0");
  EXPECT_EQ(builder->cache(), "buildx_buildkit_calderix-0b6c7ce26a3e4c199a351b3e50f1d0aa0_state");

  const std::string runtime_text =
      R"({"socket":"/var/run/docker.sock","node_id":")" + std::string(node) + R"(","request_timeout_seconds":30})";
  auto runtime = json::from_json<RuntimeConfig>(runtime_text);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(json::to_json(*runtime), runtime_text);
  EXPECT_TRUE(runtime->validate());
}

TEST(DockerConfig, ReaderRefusesUnknownMissingAndOutOfRangeMembers) {
  EXPECT_FALSE(json::from_json<BuilderConfig>(builder_text(R"(,"extra":1)")));
  // The repeated member carries the same, valid value, so only the repetition can cause the
  // refusal.
  EXPECT_FALSE(json::from_json<BuilderConfig>(builder_text(R"(,"memory_mb":4096)")));  // repeated
  EXPECT_FALSE(json::from_json<BuilderConfig>(R"({"socket":"/s"})"));
  std::string too_big = builder_text();
  // The 17 characters replaced are the quoted key (12), the colon and 2000. The new value is 2^32,
  // one more than an unsigned 32-bit integer can hold, and the reader itself must refuse it,
  // before validate() is involved.
  too_big.replace(too_big.find("\"cpu_millis\":2000"), 17, "\"cpu_millis\":4294967296");
  EXPECT_FALSE(json::from_json<BuilderConfig>(too_big));
  // All three members are present here; the node ID is what fails, as it is not a UUID.
  EXPECT_FALSE(json::from_json<RuntimeConfig>(R"({"socket":"/s","node_id":"nope","request_timeout_seconds":30})"));
}

// Probes values on and just past the limits. Memory of 256 passes while 255 and 16385 fail; 16000
// CPU millis pass and 16001 fail; a context limit of 536870913 is one byte over 512 MiB. The root
// directory counts as an absolute path.
TEST(DockerConfig, ValidationBoundsAreInclusive) {
  auto base = *json::from_json<BuilderConfig>(builder_text());
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(BuilderConfig&);
    bool valid;
  };
  const Case cases[] = {
      {[](BuilderConfig& c) { c.memory_mb = 256; }, true},
      {[](BuilderConfig& c) { c.memory_mb = 255; }, false},
      {[](BuilderConfig& c) { c.memory_mb = 16385; }, false},
      {[](BuilderConfig& c) { c.cpu_millis = 16000; }, true},
      {[](BuilderConfig& c) { c.cpu_millis = 16001; }, false},
      {[](BuilderConfig& c) { c.timeout_seconds = 29; }, false},
      {[](BuilderConfig& c) { c.context_limit_bytes = 536870913; }, false},
      {[](BuilderConfig& c) { c.state_dir = "relative"; }, false},
      {[](BuilderConfig& c) { c.node_id = platform::Uuid(); }, false},
      {[](BuilderConfig& c) { c.state_dir = "/"; }, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    auto config = base;
    c.change(config);
    auto verdict = config.validate();
    EXPECT_EQ(verdict.has_value(), c.valid);
    if (!verdict) {
      // The text is the same whichever builder field is at fault; startup_refusal is what names
      // the field.
      EXPECT_EQ(verdict.error().message(),
                "invalid Docker builder configuration: IDs, absolute paths or bounded builder limits");
    }
  }
  // A deadline of 4 seconds is one below the minimum of 5; 120, set further down, is the maximum
  // and must pass.
  RuntimeConfig runtime{"/var/run/docker.sock", *platform::Uuid::parse(node), 4};
  ASSERT_FALSE(runtime.validate());
  EXPECT_EQ(error_of(runtime.validate()).message(),
            "invalid Docker builder configuration: runtime socket, node ID or deadline");
  runtime.request_timeout_seconds = 120;
  EXPECT_TRUE(runtime.validate());
}

// What the operator reads at start when the documents are refused: the
// variable (or field) and its value, the first fault in the order of the
// checks, and nothing when both documents pass them.
TEST(DockerConfig, StartupRefusalNamesTheVariableAndValueAtFault) {
  const auto builder = *json::from_json<BuilderConfig>(builder_text());
  // Shares the builder's socket and node ID, so the unchanged pair agrees and is accepted.
  const RuntimeConfig runtime{builder.socket, builder.node_id, 30};
  struct Case {
    const char* name;
    void (*change)(BuilderConfig&, RuntimeConfig&);
    // Empty means that both documents are accepted.
    std::string refusal;
  };
  const Case cases[] = {
      {"valid", [](BuilderConfig&, RuntimeConfig&) {}, ""},
      {"relative socket, in both documents",
       [](BuilderConfig& b, RuntimeConfig& r) { b.socket = r.socket = "run/docker.sock"; },
       "CALDERIX_DOCKER_SOCKET=run/docker.sock: not an absolute path"},
      {"relative executable", [](BuilderConfig& b, RuntimeConfig&) { b.docker_executable = "docker"; },
       "CALDERIX_DOCKER_EXECUTABLE=docker: not an absolute path"},
      {"empty plugin directory", [](BuilderConfig& b, RuntimeConfig&) { b.buildx_plugin_dir = ""; },
       "CALDERIX_BUILDX_PLUGIN_DIR=: not an absolute path"},
      {"relative builder directory", [](BuilderConfig& b, RuntimeConfig&) { b.state_dir = "state"; },
       "state_dir=state: not an absolute path"},
      {"nil node", [](BuilderConfig& b, RuntimeConfig&) { b.node_id = platform::Uuid(); },
       "node_id=00000000-0000-0000-0000-000000000000: the nil UUID"},
      {"builder memory", [](BuilderConfig& b, RuntimeConfig&) { b.memory_mb = 255; },
       "memory_mb=255: not between 256 and 16384"},
      {"the first fault in the order of the checks",
       [](BuilderConfig& b, RuntimeConfig&) {
         // Two faults at once, with the plugin directory set first. The refusal still names the
         // executable, so the order of the checks decides, not the order of assignment.
         b.buildx_plugin_dir = "plugins";
         b.docker_executable = "docker";
       },
       "CALDERIX_DOCKER_EXECUTABLE=docker: not an absolute path"},
      {"runtime deadline", [](BuilderConfig&, RuntimeConfig& r) { r.request_timeout_seconds = 121; },
       "request_timeout_seconds=121: not between 5 and 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both documents are copied because a case may change either one or both.
    auto b = builder;
    auto r = runtime;
    c.change(b, r);
    EXPECT_EQ(startup_refusal(b, r), c.refusal);
    // The refusal and the documents' own checks agree.
    EXPECT_EQ(c.refusal.empty(), b.validate().has_value() && r.validate().has_value());
  }
}

TEST(DockerConfig, BuilderDigestHashesTheTypedDocumentOnly) {
  const auto config = *json::from_json<BuilderConfig>(builder_text());
  const auto digest = build::hash(config);
  // The next comparison works because the digest covers the same compact text that to_json writes,
  // in the fixed member order of builder_text().
  ASSERT_TRUE(digest.has_value());
  // The compact text of the document, independently hashed.
  EXPECT_EQ(*digest, platform::crypto::sha256_hex(builder_text()));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(digest->size(), 64U);

  // A stored value whose keys come in another order gives the same digest.
  auto shuffled = json::from_json<BuilderConfig>(
      R"({"context_limit_bytes":67108864,"timeout_seconds":300,"cpu_millis":2000,"memory_mb":4096,)"
      R"("buildx_plugin_dir":"/usr/libexec/docker/cli-plugins","docker_executable":"/usr/local/bin/docker",)"
      R"("node_id":")" + std::string(node) + R"(","state_dir":"/var/lib/calderix/deployment-builder",)"
      R"("socket":"/var/run/docker.sock"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(build::hash(*shuffled).value(), *digest);

  // Going from 4096 to 4097 must be enough to change the digest.
  auto more_memory = config;
  more_memory.memory_mb += 1;
  EXPECT_NE(build::hash(more_memory).value(), *digest);

  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as JSON text.
  // Hashing must then return an error rather than a digest of something altered.
  auto unwritable = config;
  unwritable.state_dir = "/state/\xff";
  ASSERT_FALSE(build::hash(unwritable).has_value());
  EXPECT_EQ(error_of(build::hash(unwritable)).message(), "invalid bounded response during request digest");
}

// An exit code prints as Some(1) and a missing one as None. The underlying cause stays out of
// message() and is reached through cause(), so code that logs only the message loses "connection
// refused".
TEST(DockerError, MessagesNameTheRuleOrOperationOnly) {
  EXPECT_EQ(DockerError::process("image build", 1).message(), "builder image build process failed (exit Some(1))");
  EXPECT_EQ(DockerError::process("image build", std::nullopt).message(),
            "builder image build process failed (exit None)");
  auto docker = DockerError::docker("runtime connect", platform::box_message("connection refused"));
  EXPECT_EQ(docker.message(), "Docker operation runtime connect failed");
  ASSERT_TRUE(docker.cause());
  EXPECT_EQ(docker.cause()->message(), "connection refused");
  EXPECT_EQ(DockerError::busy().debug(), "DockerError { message: \"builder is already busy\", .. }");
}

}  // namespace
}  // namespace calderix::docker
