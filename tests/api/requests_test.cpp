/*
 * Pins the exact JSON bytes the request types are written as and the SHA-256 digest taken over
 * those bytes. A table of golden cases pairs requests with hand-written bytes and a hash, and one
 * test holds the writer, the hash function and canonical_digest against it. The later tests start
 * from the same deployment helper or from parsed JSON and check what must leave the digest alone,
 * what must change it, and that text which is not UTF-8 is refused. Two golden hashes are repeated
 * as literals in those tests, so a change to the helper or the written form has to be carried to
 * each place.
 */
#include "api/requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "service/validation.hpp"
#include "support/expected.hpp"

namespace calderix::api {
namespace {

using testing::error_of;

using service::RepositoryError;

// The keys hold no quotation mark, backslash or control character, so the golden bytes can splice
// them in without escaping.
constexpr std::string_view key_1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz user1@host";
constexpr std::string_view key_2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg user2@host";

// Given in upper case on purpose: identifiers are always written lower-case.
const core::VolumeId volume = *core::VolumeId::parse("0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B");
// The parse result is dereferenced unchecked, so the literal must stay a valid identifier.
const core::ServiceId bound_service = *core::ServiceId::parse("7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7");

// The shared baseline whose digest is the golden 728d… value. It carries one volume and one
// service binding because later tests change volumes[0] and empty the services; with either list
// empty they would have nothing to alter.
DeploymentCreate deployment_create() {
  return DeploymentCreate{
      "web",
      *core::GitRevision::create("0123456789abcdef0123456789abcdef01234567"),
      core::BuildRecipe{".", "docker/Dockerfile"},
      core::DeploymentConfig{"web",
                             core::DeploymentResources{500, 256},
                             {core::DeploymentVolume{volume, "/data", false}},
                             {core::DeploymentServiceBinding{bound_service, "DATABASE_URL"}}},
  };
}

// Returned by value, so a test can damage one field and then start again from a sound copy.
Source branch_source() {
  return Source{"https://git.example/demo.git", Reference{Reference::Kind::Branch, "main"}};
}

// One request, the compact bytes it must be written as (spelled out by hand)
// and the SHA-256 of those bytes.
struct GoldenCase {
  std::string name;
  // Type-erased, so that requests of different types fit in one vector.
  std::function<std::string()> bytes;
  std::function<service::Expected<std::string>()> digest;
  std::string golden;
  // A view, so it has to point at text that outlives the table; the table passes string literals.
  std::string_view sha256;
};

// Both closures capture their own copy of the request, so a case stays usable after the temporary
// it was built from is gone. Nothing is written or hashed here: that happens when the test calls
// bytes and digest.
template <class Request>
GoldenCase golden(std::string name, Request request, std::string bytes, std::string_view sha256) {
  return GoldenCase{std::move(name), [request] { return platform::json::to_json(request); },
                    [request] { return service::canonical_digest(request); }, std::move(bytes),
                    sha256};
}

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  cases.push_back(golden("DesiredState", DesiredState{core::WorkspaceDesiredState::Stopped},
                         R"({"desired_state":"Stopped"})",
                         "60f97dd4ebb676660d9716d6f642eb085e907ec1582af4de0aa763564fabc755"));
  // An absent source is written as an explicit null; leaving the member out would give other bytes
  // and so another digest.
  cases.push_back(golden("ProjectCreate without source", ProjectCreate{"demo", std::nullopt},
                         R"({"name":"demo","source":null})",
                         "e9543b52b39f19982b2c6c64a334cfdf100ee15fb28f80081fbc2f140a44cd9c"));
  cases.push_back(golden(
      "ProjectCreate with branch", ProjectCreate{"demo", branch_source()},
      R"({"name":"demo","source":{"kind":"git","repository_url":"https://git.example/demo.git",)"
      R"("reference":{"kind":"branch","value":"main"}}})",
      "3f0e0420e994111b986753b6fde124e72c9945d06929efb35cc37e65f20748f0"));
  cases.push_back(golden(
      "ProjectCreate with default branch",
      ProjectCreate{"demo", Source{"https://git.example/demo.git", Reference{}}},
      R"({"name":"demo","source":{"kind":"git","repository_url":"https://git.example/demo.git",)"
      R"("reference":{"kind":"default_branch"}}})",
      "1c45daa4a083c87a80b845c3879af64371c413436256e55103a300ca1bb62268"));
  // Quotation mark, backslash and the short escapes; other controls as
  // \u00XX; slash, DEL and non-ASCII raw.
  cases.push_back(golden("ProjectCreate with escapes", ProjectCreate{"a\"b\\c\n\x01/\xc3\xa9\x7f\t", {}},
                         "{\"name\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\x7f\\t\",\"source\":null}",
                         "0f7e62f3154b6003b5c56194e7fbe91e1acb2cb0520acd40cd9b63eeedadaf98"));
  // The compiler joins the adjacent raw literals first, then the keys are added at run time. The
  // short piece between the keys is quote, comma, quote: it ends one array element and opens the
  // next. The keys must appear in the order given.
  cases.push_back(golden(
      "WorkspaceCreate",
      WorkspaceCreate{"dev", core::WorkspaceResources{2, 4096, 40}, true,
                      {std::string(key_1), std::string(key_2)}},
      R"({"name":"dev","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":40},)"
      R"("containers_enabled":true,"user_ssh_keys":[")" +
          std::string(key_1) + R"(",")" + std::string(key_2) + R"("]})",
      "fea1fdb8c2616dd8c357f4eaaa083b320d316e0572c1718d6160f92f13493583"));
  // The volume constant was parsed from upper case, so the lower-case id expected here also proves
  // that the writer normalises it.
  cases.push_back(golden(
      "DeploymentCreate", deployment_create(),
      R"({"name":"web","revision":"0123456789abcdef0123456789abcdef01234567",)"
      R"("recipe":{"context":".","dockerfile":"docker/Dockerfile"},)"
      R"("config":{"name":"web","resources":{"cpu_millis":500,"memory_mb":256},)"
      R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/data","read_only":false}],)"
      R"("services":[{"service_id":"7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7","environment_variable":"DATABASE_URL"}]}})",
      "728d4a2bb86448b8fc197f099b43eddebf296cdd18f056eed48fd28d15422623"));
  // The type name is not part of the bytes, so two requests of different types that are written
  // alike would share a digest.
  cases.push_back(golden("DeploymentDesired", DeploymentDesired{core::DeploymentDesiredState::Deleted},
                         R"({"desired_state":"Deleted"})",
                         "bd287d26577f3f76c549bbdddec0cb3626b264f4d5c1c8f8f019736c940f0af0"));
  // The kind is written in lower case, unlike the desired states, which keep their capital letter.
  cases.push_back(golden("ManagedServiceCreate",
                         ManagedServiceCreate{"db", core::ManagedServiceKind::Postgres, 18,
                                              core::DeploymentResources{1000, 256}},
                         R"({"name":"db","kind":"postgres","major_version":18,)"
                         R"("resources":{"cpu_millis":1000,"memory_mb":256}})",
                         "00241bea861aecc80fa28236d0e43288060e8224f8bb8c32b3fde1b1d79b2244"));
  cases.push_back(golden("ManagedServiceDesired",
                         ManagedServiceDesired{core::ManagedServiceDesiredState::Running},
                         R"({"desired_state":"Running"})",
                         "f295b879878d48bf027e38531ae25f31a7fd04d779026ecfca9a002dafe02ac3"));
  return cases;
}

// Three separate comparisons tell the failures apart: the first blames the writer, the second a
// table entry whose hash does not fit its own bytes, the last canonical_digest. The assertion
// before the dereference ends the whole test, so later cases are not run after a refusal.
TEST(CanonicalDigest, EveryRequestTypeHashesItsGoldenCompactBytes) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes(), c.golden);
    EXPECT_EQ(platform::crypto::sha256_hex(c.golden), c.sha256);
    auto digest = c.digest();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, c.sha256);
  }
}

TEST(CanonicalDigest, ReferenceKindsAreWrittenWithTheirValueExceptTheDefaultBranch) {
  struct Case {
    Reference reference;
    std::string_view json;
  };
  // Each expected text is the whole object, so an added member, such as a value for the default
  // branch, fails the comparison.
  const Case cases[] = {
      {Reference{}, R"({"kind":"default_branch"})"},
      {Reference{Reference::Kind::Branch, "feature/x"}, R"({"kind":"branch","value":"feature/x"})"},
      {Reference{Reference::Kind::Tag, "v1.0"}, R"({"kind":"tag","value":"v1.0"})"},
      // A commit is written as given, upper case included.
      {Reference{Reference::Kind::Commit, "ABCDEF0123456789ABCDEF0123456789ABCDEF01"},
       R"({"kind":"commit","value":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::to_json(c.reference), c.json);
  }
}

TEST(CanonicalDigest, MemberOrderAndSpacingOfTheBodyDoNotMatter) {
  // The digest is taken over the typed request, so the documents a client
  // sends with members in another order and with white space give the same
  // request and the same digest.
  auto config_a = platform::json::from_json<core::DeploymentConfig>(
      R"({"name":"web","resources":{"cpu_millis":500,"memory_mb":256},)"
      R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/data","read_only":false}],)"
      R"("services":[{"service_id":"7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7","environment_variable":"DATABASE_URL"}]})");
  // Besides order and spacing, the identifiers differ in form: the service id is upper case in
  // braces and the volume id has no hyphens. Both parse to the same typed values as in config_a,
  // which is why the digests can agree.
  auto config_b = platform::json::from_json<core::DeploymentConfig>(
      R"( { "services" : [ { "environment_variable" : "DATABASE_URL" ,
              "service_id" : "{7C6B5A49-3827-4615-A4B3-C2D1E0F9A8B7}" } ],
            "volumes" : [ { "read_only" : false , "mount_path" : "/data",
              "id" : "0f8e2c1a5b6d4e7f8a9b0c1d2e3f4a5b" } ],
            "resources" : { "memory_mb" : 256 , "cpu_millis" : 500 }, "name" : "web" } )");
  auto recipe_b =
      platform::json::from_json<core::BuildRecipe>(R"({ "dockerfile": "docker/Dockerfile", "context": "." })");
  ASSERT_TRUE(config_a.has_value());
  ASSERT_TRUE(config_b.has_value());
  ASSERT_TRUE(recipe_b.has_value());

  // Both requests get their config from parsed JSON, so the helper supplies just the name and
  // revision for b, and the recipe too for a.
  DeploymentCreate a = deployment_create();
  a.config = *config_a;
  DeploymentCreate b = deployment_create();
  b.config = *config_b;
  b.recipe = *recipe_b;
  EXPECT_EQ(service::canonical_digest(a), service::canonical_digest(b));
  // Ties the pair to the known bytes, not merely to each other.
  EXPECT_EQ(*service::canonical_digest(b),
            "728d4a2bb86448b8fc197f099b43eddebf296cdd18f056eed48fd28d15422623");

  // The members arrive in the reverse of the order in which the golden bytes write them.
  auto resources = platform::json::from_json<core::DeploymentResources>(R"({"memory_mb":256,"cpu_millis":1000})");
  ASSERT_TRUE(resources.has_value());
  ManagedServiceCreate service{"db", core::ManagedServiceKind::Postgres, 18, *resources};
  EXPECT_EQ(*service::canonical_digest(service),
            "00241bea861aecc80fa28236d0e43288060e8224f8bb8c32b3fde1b1d79b2244");
}

TEST(CanonicalDigest, TheCaseOfTheRevisionDigitsDoesNotMatter) {
  // A client that sends the commit in upper case, then retries in lower case,
  // repeats the same request.
  auto upper = platform::json::from_json<core::GitRevision>(R"("0123456789ABCDEF0123456789ABCDEF01234567")");
  ASSERT_TRUE(upper.has_value());
  DeploymentCreate request = deployment_create();
  request.revision = *upper;
  EXPECT_TRUE(platform::json::to_json(request).starts_with(
      R"({"name":"web","revision":"0123456789abcdef0123456789abcdef01234567",)"));
  EXPECT_EQ(*service::canonical_digest(request),
            "728d4a2bb86448b8fc197f099b43eddebf296cdd18f056eed48fd28d15422623");

  // Despite its name, this is a revision of 64 hex digits, not a digest. It must be accepted like
  // the 40-digit form and lower-cased in the same way.
  auto sha256 = platform::json::from_json<core::GitRevision>(
      R"("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789")");
  ASSERT_TRUE(sha256.has_value());
  request.revision = *sha256;
  EXPECT_NE(platform::json::to_json(request).find(
                R"("revision":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789")"),
            std::string::npos);
}

TEST(CanonicalDigest, AnyValueChangeChangesTheDigest) {
  DeploymentCreate base = deployment_create();
  // The count must match the edits below: a copy left unedited would have the base digest and fail
  // the test. Each variant differs from the base in a single place, some at the top level and some
  // deep in the config.
  std::vector<DeploymentCreate> variants(6, base);
  variants[0].name = "web2";
  variants[1].revision = *core::GitRevision::create("1123456789abcdef0123456789abcdef01234567");
  variants[2].recipe.context = "app";
  variants[3].config.resources.cpu_millis = 501;
  variants[4].config.volumes[0].read_only = true;
  variants[5].config.services.clear();
  auto base_digest = service::canonical_digest(base);
  ASSERT_TRUE(base_digest.has_value());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    auto digest = service::canonical_digest(variants[i]);
    ASSERT_TRUE(digest.has_value());
    EXPECT_NE(*digest, *base_digest);
  }
}

TEST(CanonicalDigest, InvalidUtf8AnywhereRefusesTheRequest) {
  // One error is expected wherever the bad text sits, so the refusal does not say which field held
  // it.
  const auto canonical_request = RepositoryError::invalid_request("canonical request");
  const std::string bad = "dev\xff";

  EXPECT_EQ(error_of(service::canonical_digest(ProjectCreate{bad, std::nullopt})), canonical_request);
  // An overlong encoding of "/" and a lone continuation byte, deep inside.
  Source source = branch_source();
  // The bytes C0 AF carry the value 0x2F in two bytes, which UTF-8 allows only as the single byte
  // 2F.
  source.reference.value = "ma\xc0\xafin";
  EXPECT_EQ(error_of(service::canonical_digest(ProjectCreate{"demo", source})), canonical_request);
  // Starts from a sound source again; otherwise the bad reference alone would cause the refusal
  // and the URL would go untested.
  source = branch_source();
  source.repository_url = "https://git.example/\x80";
  EXPECT_EQ(error_of(service::canonical_digest(ProjectCreate{"demo", source})), canonical_request);

  // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 excludes. It sits in the second key,
  // so checking the first list element is not enough.
  WorkspaceCreate workspace{"dev", core::WorkspaceResources{2, 4096, 40}, false,
                            {std::string(key_1), std::string(key_2) + "\xed\xa0\x80"}};
  EXPECT_EQ(error_of(service::canonical_digest(workspace)), canonical_request);

  DeploymentCreate deployment = deployment_create();
  deployment.config.volumes[0].mount_path = "/data\xfe";
  EXPECT_EQ(error_of(service::canonical_digest(deployment)), canonical_request);

  EXPECT_EQ(error_of(service::canonical_digest(
                ManagedServiceCreate{bad, core::ManagedServiceKind::Redis, 8, core::DeploymentResources{100, 64}})),
            canonical_request);
}

}  // namespace
}  // namespace calderix::api
