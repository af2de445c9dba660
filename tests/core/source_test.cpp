/*
 * Checks where a project's code comes from and what a build of it yields: commit ids, image
 * digests, Git sources and build artifacts. Revisions and digests are checked on creation, and the
 * JSON reader applies the same rule, so a bad one is refused while reading. A Git source behaves
 * differently: it reads with any location text and reports a blank one when validate() is called.
 * The JSON tests compare exact output bytes, then try accepted and refused inputs from tables. The
 * sample artifact and its JSON text are a matched pair that the artifact tests compare against
 * each other.
 */
#include "core/source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/artifact.hpp"

namespace calderix::core {
namespace {

// 40 hex digits, the length of a SHA-1 id; the constant below has the 64 of SHA-256. Tests
// shorten, extend or alter these two to get inputs that miss the rule by one character.
const std::string sha1_lower = "0123456789abcdef0123456789abcdef01234567";
const std::string sha256_lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Works on its own copy, so the shared constants stay intact. The position must lie inside the
// string, as operator[] does no range check.
std::string replace_at(std::string s, std::size_t pos, char c) {
  s[pos] = c;
  return s;
}

// ---------------------------------------------------------------------------
// Revisions and digests

TEST(GitRevisionRule, AcceptsFullCommitIdsAndKeepsThemInLowerCase) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  // Exactly 40 or 64 hex digits pass, and upper case is folded to lower. The refused rows sit next
  // to those limits (39, 41, 63 and 65 characters), add a 7-digit abbreviation, and put a wrong
  // character at the first, last or a middle position, so a check that looks at length alone fails
  // here.
  const Case cases[] = {
      {sha1_lower, sha1_lower},
      {sha256_lower, sha256_lower},
      {"0123456789ABCDEF0123456789ABCDEF01234567", sha1_lower},
      {"0123456789AbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef", sha256_lower},
      {"", std::nullopt},
      {sha1_lower.substr(0, 39), std::nullopt},
      {sha1_lower + "0", std::nullopt},
      {sha256_lower.substr(0, 63), std::nullopt},
      {sha256_lower + "0", std::nullopt},
      {sha1_lower.substr(0, 7), std::nullopt},
      {replace_at(sha1_lower, 0, 'g'), std::nullopt},
      {replace_at(sha1_lower, 39, 'g'), std::nullopt},
      {replace_at(sha256_lower, 31, 'G'), std::nullopt},
      {replace_at(sha1_lower, 20, ' '), std::nullopt},
      {replace_at(sha1_lower, 20, '-'), std::nullopt},
      {" " + sha1_lower.substr(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Three ways in must agree on the same text: create() gives an optional, from() an error
    // value, and the JSON reader an error with a message. Pasting the text between quotes works
    // because no row contains a quote, a backslash or a control character.
    auto r = GitRevision::create(c.text);
    auto converted = GitRevision::from(c.text);
    auto read = platform::json::from_json<GitRevision>("\"" + c.text + "\"");
    if (c.kept) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), *c.kept);
      ASSERT_TRUE(converted);
      EXPECT_EQ(converted->text(), *c.kept);
      ASSERT_TRUE(read);
      // Written from the value that was read, so this also proves that upper-case input leaves as
      // lower case.
      EXPECT_EQ(platform::json::to_json(*read), "\"" + *c.kept + "\"");
    } else {
      EXPECT_EQ(r, std::nullopt);
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), InvalidArtifactIdentity{});
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "invalid immutable artifact identity");
    }
  }
}

// A revision or digest that exists passed its rule: there is no empty one,
// and moving one leaves the source as it was.
TEST(ArtifactIdentity, HasNoEmptyValue) {
  // Checked at compile time: adding a default constructor to either type stops this file from
  // building.
  static_assert(!std::is_default_constructible_v<GitRevision>);
  static_assert(!std::is_default_constructible_v<ArtifactDigest>);
  auto revision = *GitRevision::create(sha1_lower);
  auto digest = *ArtifactDigest::create("sha256:" + sha256_lower);
  // Both types must act like a copy when moved from. If a type simply handed over a string member
  // of this length, the source would usually be left empty and the reads below would fail.
  const GitRevision taken_revision = std::move(revision);
  const ArtifactDigest taken_digest = std::move(digest);
  EXPECT_EQ(revision.text(), sha1_lower);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(digest.text(), "sha256:" + sha256_lower);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken_revision, revision);
  EXPECT_EQ(taken_digest, digest);
}

TEST(ArtifactDigestRule, AcceptsOnlyLowerCaseSha256ImageIds) {
  const std::string good = "sha256:" + sha256_lower;
  struct Case {
    std::string text;
    bool ok;
  };
  // The prefix "sha256:" takes positions 0 to 6 and the digits 7 to 70, so the rows altering 7 and
  // 70 hit the first and the last digit, and the whole text has 71 characters. Unlike a revision,
  // a digest with upper-case digits is refused and not folded. The prefix is matched by exact case
  // too.
  const Case cases[] = {
      {good, true},
      {"sha256:" + std::string(64, 'f'), true},
      {replace_at(good, 7, 'A'), false},
      {replace_at(good, 70, 'F'), false},
      {"SHA256:" + sha256_lower, false},
      {"Sha256:" + sha256_lower, false},
      {"sha512:" + sha256_lower, false},
      {"sha256-" + sha256_lower, false},
      {good.substr(0, 70), false},
      {good + "0", false},
      {sha256_lower, false},
      {"sha256:" + sha1_lower, false},
      {replace_at(good, 40, 'g'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ArtifactDigest::create(c.text);
    auto converted = ArtifactDigest::from(c.text);
    auto read = platform::json::from_json<ArtifactDigest>("\"" + c.text + "\"");
    // ASSERT, because the branch below dereferences the three results, or asks the read for its
    // error, trusting c.ok.
    ASSERT_EQ(d.has_value(), c.ok);
    ASSERT_EQ(converted.has_value(), c.ok);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d->text(), c.text);
      EXPECT_EQ(converted->text(), c.text);
      EXPECT_EQ(read->text(), c.text);
    } else {
      EXPECT_EQ(read.error().message, "invalid immutable artifact identity");
    }
  }
  EXPECT_EQ(InvalidArtifactIdentity::message, "invalid immutable artifact identity");
  // A bare number is valid JSON but not a string, so it cannot become a digest.
  EXPECT_FALSE(platform::json::from_json<ArtifactDigest>("71"));
}

// ---------------------------------------------------------------------------
// Git sources

TEST(GitSourceValidate, RefusesOnlyBlankLocations) {
  // Blank covers Unicode white space as well as ASCII: the last two entries are U+3000, and U+00A0
  // followed by U+0085, in UTF-8. A test for spaces and tabs alone would let them through.
  const std::string blank[] = {"", "   ", "\t\r\n", "\xe3\x80\x80", "\xc2\xa0\xc2\x85"};
  for (const auto& url : blank) {
    // Prints the text in escaped form, since raw white space would be unreadable in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(url));
    // Built member by member and not through generic(), so that validate() is exercised by itself.
    // generic() is then expected to refuse the same text with an equal error.
    GitSource s{url, GitReference::branch("main"), GitProvider{}};
    auto st = s.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), CalderixError::invalid_repository_url("repository location is blank"));
    EXPECT_EQ(st.error().message(), "invalid repository URL: repository location is blank");
    auto g = GitSource::generic(url);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), st.error());
  }
  // Anything else passes and is kept as given.
  for (const std::string url : {" https://git.example/r.git ", "not a url", "x"}) {
    SCOPED_TRACE(url);
    auto g = GitSource::generic(url);
    ASSERT_TRUE(g);
    // Even the surrounding spaces in the first entry survive: blankness is tested but nothing is
    // trimmed. generic() also fills in the default branch and the Generic provider.
    EXPECT_EQ(g->repository_url, url);
    EXPECT_EQ(g->reference, GitReference::default_branch());
    EXPECT_EQ(g->provider.kind, GitProvider::Kind::Generic);
  }
}

TEST(GitSourceEquality, ComparesEveryPartByteForByte) {
  const GitSource base{"https://git.example/team/app.git", GitReference::branch("main"), GitProvider{}};
  // Applies one change to a copy of base, so an unequal row can be put down to the single part it
  // changed.
  auto changed = [&](auto change) {
    GitSource s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    GitSource other;
    bool equal;
  };
  // Equality does no URL normalisation: letter case in the path, a trailing slash and a dropped
  // ".git" make different sources, even where a host might serve the same repository. A tag and a
  // branch both named "main" differ as well, because the kind of reference counts along with its
  // text.
  const Case cases[] = {
      {"identical", base, true},
      {"upper-case location",
       changed([](GitSource& s) { s.repository_url = "https://git.example/Team/app.git"; }), false},
      {"trailing slash",
       changed([](GitSource& s) { s.repository_url = "https://git.example/team/app.git/"; }), false},
      {"without .git", changed([](GitSource& s) { s.repository_url = "https://git.example/team/app"; }),
       false},
      {"tag of the same name", changed([](GitSource& s) { s.reference = GitReference::tag("main"); }),
       false},
      {"other branch", changed([](GitSource& s) { s.reference = GitReference::branch("dev"); }), false},
      {"default branch", changed([](GitSource& s) { s.reference = GitReference::default_branch(); }),
       false},
      {"GitHub", changed([](GitSource& s) { s.provider.kind = GitProvider::Kind::GitHub; }), false},
      {"Other", changed([](GitSource& s) { s.provider = {GitProvider::Kind::Other, "Gitea"}; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base == c.other, c.equal);
  }
  // Both have the kind Other, so the difference lies in the provider's name alone, and a change of
  // case in it is enough.
  GitSource gitea_a = changed([](GitSource& s) { s.provider = {GitProvider::Kind::Other, "Gitea"}; });
  GitSource gitea_b = changed([](GitSource& s) { s.provider = {GitProvider::Kind::Other, "gitea"}; });
  EXPECT_NE(gitea_a, gitea_b);
  EXPECT_EQ(ProjectSource{gitea_a}, ProjectSource{gitea_a});
}

TEST(SourceJson, WritesGoldenBytes) {
  auto generic = GitSource::generic("https://git.example/r.git");
  ASSERT_TRUE(generic);
  EXPECT_EQ(platform::json::to_json(*generic),
            R"({"repository_url":"https://git.example/r.git","reference":"DefaultBranch","provider":"Generic"})");

  struct Case {
    GitReference reference;
    GitProvider provider;
    std::string expected;
  };
  // Variants that carry text are written as an object with one member, such as {"Tag":"v1.0"}, and
  // the others as a bare string. Providers follow the same pattern: the named ones leave their
  // text empty, and Other puts its name in the object, with inner quotes escaped.
  const Case cases[] = {
      {GitReference::branch("feature/x"), {GitProvider::Kind::GitHub, ""},
       R"({"Git":{"repository_url":"u","reference":{"Branch":"feature/x"},"provider":"GitHub"}})"},
      {GitReference::tag("v1.0"), {GitProvider::Kind::GitLab, ""},
       R"({"Git":{"repository_url":"u","reference":{"Tag":"v1.0"},"provider":"GitLab"}})"},
      {GitReference::commit(sha1_lower), {GitProvider::Kind::Bitbucket, ""},
       R"({"Git":{"repository_url":"u","reference":{"Commit":")" + sha1_lower +
           R"("},"provider":"Bitbucket"}})"},
      {GitReference::default_branch(), {GitProvider::Kind::Other, "Gitea \"self\""},
       R"({"Git":{"repository_url":"u","reference":"DefaultBranch","provider":{"Other":"Gitea \"self\""}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // "u" is no usable location, but neither writing nor reading validates it, so a short text
    // keeps the expected bytes readable.
    ProjectSource source{GitSource{"u", c.reference, c.provider}};
    std::string text = platform::json::to_json(source);
    EXPECT_EQ(text, c.expected);
    auto back = platform::json::from_json<ProjectSource>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, source);
  }
}

TEST(SourceJson, ReadsGitReferences) {
  struct Case {
    const char* text;
    std::optional<GitReference> expected;
  };
  // DefaultBranch takes no text and accepts null as its payload, while Branch, Tag and Commit need
  // a string. {"Commit":"abc"} reads although "abc" is far too short for a GitRevision: a
  // reference keeps what was asked for and is not held to the rule for full commit ids.
  const Case cases[] = {
      {R"("DefaultBranch")", GitReference::default_branch()},
      {R"({"DefaultBranch":null})", GitReference::default_branch()},
      {R"({"Branch":"main"})", GitReference::branch("main")},
      {R"({"Tag":"v1"})", GitReference::tag("v1")},
      {R"({"Commit":"abc"})", GitReference::commit("abc")},
      {R"("Branch")", std::nullopt},
      {R"("Tag")", std::nullopt},
      {R"("Commit")", std::nullopt},
      {R"("defaultbranch")", std::nullopt},
      {R"("Default")", std::nullopt},
      {R"({"DefaultBranch":"main"})", std::nullopt},
      {R"({"DefaultBranch":{}})", std::nullopt},
      {R"({"Branch":null})", std::nullopt},
      {R"({"Branch":1})", std::nullopt},
      {R"({"branch":"main"})", std::nullopt},
      {R"({"Revision":"abc"})", std::nullopt},
      {R"({"Branch":"main","Tag":"v1"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["Branch","main"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<GitReference>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      // Data, not Syntax: these texts are well-formed JSON whose content does not fit the type.
      EXPECT_EQ(r.error().kind, platform::json::ErrorKind::Data);
    }
  }
  // The object form of the default branch is written back as the string.
  auto r = platform::json::from_json<GitReference>(R"({"DefaultBranch":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::json::to_json(*r), R"("DefaultBranch")");
}

TEST(SourceJson, ReadsGitProvidersByExactName) {
  struct Case {
    const char* text;
    std::optional<GitProvider> expected;
  };
  // An unknown name is not turned into Other: "SourceHut" fails and would have to arrive as
  // {"Other":"SourceHut"}. Other without its text fails too.
  const Case cases[] = {
      {R"("Generic")", GitProvider{}},
      {R"("GitHub")", GitProvider{GitProvider::Kind::GitHub, ""}},
      {R"("GitLab")", GitProvider{GitProvider::Kind::GitLab, ""}},
      {R"("Bitbucket")", GitProvider{GitProvider::Kind::Bitbucket, ""}},
      {R"({"Other":"Gitea"})", GitProvider{GitProvider::Kind::Other, "Gitea"}},
      {R"("github")", std::nullopt},
      {R"("Github")", std::nullopt},
      {R"("Other")", std::nullopt},
      {R"({"Other":null})", std::nullopt},
      {R"({"other":"Gitea"})", std::nullopt},
      {R"("SourceHut")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<GitProvider>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST(SourceJson, ReadsGitSourcesLeniently) {
  // The one value that the accepted texts below must produce, whatever their shape.
  const GitSource expected{"https://git.example/r.git", GitReference::tag("v2"),
                           GitProvider{GitProvider::Kind::GitHub, ""}};
  struct Case {
    const char* text;
    bool ok;
  };
  // Members may come in any order and unknown ones are skipped, but a missing or repeated member
  // fails. The array form needs exactly three elements in the order location, reference, provider,
  // so two or four are refused. "reference":"Tag" fails since a tag needs its text.
  const Case cases[] = {
      {R"({"repository_url":"https://git.example/r.git","reference":{"Tag":"v2"},"provider":"GitHub"})", true},
      {R"({"provider":"GitHub","reference":{"Tag":"v2"},"repository_url":"https://git.example/r.git"})", true},
      {R"({"repository_url":"https://git.example/r.git","reference":{"Tag":"v2"},"provider":"GitHub",)"
       R"("mirror":{"url":"x"}})",
       true},
      {R"(["https://git.example/r.git",{"Tag":"v2"},"GitHub"])", true},
      {R"(["https://git.example/r.git",{"Tag":"v2"}])", false},
      {R"(["https://git.example/r.git",{"Tag":"v2"},"GitHub",null])", false},
      {R"({"repository_url":"https://git.example/r.git","reference":{"Tag":"v2"}})", false},
      {R"({"repository_url":"https://git.example/r.git","provider":"GitHub"})", false},
      {R"({"reference":{"Tag":"v2"},"provider":"GitHub"})", false},
      {R"({"repository_url":"https://git.example/r.git","repository_url":"https://git.example/r.git",)"
       R"("reference":{"Tag":"v2"},"provider":"GitHub"})",
       false},
      {R"({"repository_url":"https://git.example/r.git","reference":"Tag","provider":"GitHub"})", false},
      {R"({"repository_url":null,"reference":{"Tag":"v2"},"provider":"GitHub"})", false},
      {R"("https://git.example/r.git")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<GitSource>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, expected);
      // Written back in the object form, without the skipped member.
      EXPECT_EQ(platform::json::to_json(*r),
                R"({"repository_url":"https://git.example/r.git","reference":{"Tag":"v2"},"provider":"GitHub"})");
    } else {
      EXPECT_EQ(r.error().kind, platform::json::ErrorKind::Data);
    }
  }

  // Reading does not validate: a blank location reads and fails validate().
  auto blank = platform::json::from_json<GitSource>(R"({"repository_url":" ","reference":"DefaultBranch","provider":"Generic"})");
  ASSERT_TRUE(blank);
  // A caller that reads a source from JSON still has to call validate() to catch this.
  EXPECT_FALSE(blank->validate());
}

TEST(SourceJson, ReadsProjectSourceOnlyAsTheGitObject) {
  const std::string git = R"({"repository_url":"u","reference":"DefaultBranch","provider":"Generic"})";
  struct Case {
    std::string text;
    bool ok;
  };
  // The wrapper must be an object with the single member "Git" holding a complete source. Unknown
  // members are skipped inside a Git source, but here a second member such as "Extra" is refused,
  // because the member's name selects the variant. A bare source without the wrapper fails as
  // well.
  const Case cases[] = {
      {R"({"Git":)" + git + "}", true},
      {R"("Git")", false},
      {R"({"Git":null})", false},
      {R"({"Git":"u"})", false},
      {R"({"git":)" + git + "}", false},
      {R"({"Svn":)" + git + "}", false},
      {R"({"Git":)" + git + R"(,"Extra":1})", false},
      {git, false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<ProjectSource>(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->git.repository_url, "u");
      // The accepted row is already in the form the writer uses, so it must come back byte for
      // byte.
      EXPECT_EQ(platform::json::to_json(*r), c.text);
    }
  }
  // null is refused for ProjectSource itself in the table above. It means "absent" only where the
  // type read is an optional.
  auto none = platform::json::from_json<std::optional<ProjectSource>>("null");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// ---------------------------------------------------------------------------
// Build artifacts

BuildArtifact sample_artifact() {
  // The values are given by position: build, deployment, project, revision, digest. The
  // identifiers use different digits, so swapped fields would show in the JSON.
  return BuildArtifact{
      BuildId(*platform::Uuid::parse("11111111-1111-4111-8111-111111111111")),
      DeploymentId(*platform::Uuid::parse("22222222-2222-4222-9222-222222222222")),
      ProjectId(*platform::Uuid::parse("33333333-3333-4333-a333-333333333333")),
      *GitRevision::create(sha1_lower),
      *ArtifactDigest::create("sha256:" + sha256_lower),
  };
}

// Must stay in step with sample_artifact(), member by member and in the same order. It also has to
// stand below the two hash constants, since objects in one source file are initialised in order of
// definition and this one reads both.
const std::string sample_text =
    R"({"build_id":"11111111-1111-4111-8111-111111111111",)"
    R"("deployment_id":"22222222-2222-4222-9222-222222222222",)"
    R"("project_id":"33333333-3333-4333-a333-333333333333",)"
    R"("revision":")" + sha1_lower + R"(",)"
    R"("digest":"sha256:)" + sha256_lower + R"("})";

TEST(BuildArtifactJson, WritesGoldenBytes) {
  EXPECT_EQ(platform::json::to_json(sample_artifact()), sample_text);
  // An absent artifact is written as null and a present one without any wrapper, so the two are
  // told apart by the JSON type alone.
  EXPECT_EQ(platform::json::to_json(std::optional<BuildArtifact>{}), "null");
  EXPECT_EQ(platform::json::to_json(std::optional<BuildArtifact>{sample_artifact()}), sample_text);
}

TEST(BuildArtifactJson, ReadsStrictly) {
  const std::string build = R"("build_id":"11111111-1111-4111-8111-111111111111")";
  const std::string deployment = R"("deployment_id":"22222222-2222-4222-9222-222222222222")";
  const std::string project = R"("project_id":"33333333-3333-4333-a333-333333333333")";
  const std::string revision = R"("revision":")" + sha1_lower + "\"";
  const std::string digest = R"("digest":"sha256:)" + sha256_lower + "\"";
  auto object = [](std::initializer_list<std::string> members) {
    std::string s = "{";
    for (const auto& m : members) {
      // The text starts as "{" with size 1, so the first member gets no comma and the later ones
      // do. Members are joined unchecked, which lets a row repeat or omit one.
      s += (s.size() > 1 ? "," : "") + m;
    }
    return s + "}";
  };
  struct Case {
    std::string text;
    bool ok;
    // Part of the error message a refused row must contain; it goes unused when the row is
    // accepted.
    const char* message_part;
  };
  // Unlike a Git source, an artifact refuses unknown members. Order is free, and the array form
  // needs its five elements. Identifiers are accepted in braces, without hyphens or with a URN
  // prefix, and leave in the plain lower-case form. For the extra, missing and repeated members
  // the message has to name the member concerned, so a reader that fails for another reason does
  // not pass.
  const Case cases[] = {
      {sample_text, true, ""},
      {object({digest, revision, project, deployment, build}), true, ""},
      // Other identifier forms and an upper-case revision are normalised.
      {object({R"("build_id":"{11111111-1111-4111-8111-111111111111}")",
               R"("deployment_id":"22222222222242229222222222222222")",
               R"("project_id":"URN:UUID:33333333-3333-4333-A333-333333333333")",
               R"("revision":"0123456789ABCDEF0123456789ABCDEF01234567")", digest}),
       true, ""},
      {R"(["11111111-1111-4111-8111-111111111111","22222222-2222-4222-9222-222222222222",)"
       R"("33333333-3333-4333-a333-333333333333",")" + sha1_lower + R"(","sha256:)" + sha256_lower +
           R"("])",
       true, ""},
      {object({build, deployment, project, revision, digest, R"("extra":null)"}), false, "extra"},
      {object({build, deployment, project, revision}), false, "digest"},
      {object({build, deployment, revision, digest}), false, "project_id"},
      {object({build, build, deployment, project, revision, digest}), false, "build_id"},
      {object({build, deployment, project, R"("revision":"abc")", digest}), false,
       "invalid immutable artifact identity"},
      {object({build, deployment, project, revision, R"("digest":"sha256:ABC")"}), false,
       "invalid immutable artifact identity"},
      // There is no empty revision or digest to read into: null is not one.
      {object({build, deployment, project, R"("revision":"")", digest}), false,
       "invalid immutable artifact identity"},
      {object({build, deployment, project, R"("revision":null)", digest}), false, "expected a string"},
      {object({build, deployment, project, revision, R"("digest":"")"}), false,
       "invalid immutable artifact identity"},
      {object({build, deployment, project, revision, R"("digest":null)"}), false, "expected a string"},
      {object({R"("build_id":"not-a-uuid")", deployment, project, revision, digest}), false,
       "build_id"},
      {object({R"("build_id":1)", deployment, project, revision, digest}), false,
       "a formatted UUID string"},
      {R"(["11111111-1111-4111-8111-111111111111"])", false, "5 elements"},
      {"null", false, "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<BuildArtifact>(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      // Accepted rows describe the same artifact in different spellings, so one expected value and
      // one expected text serve them all.
      EXPECT_EQ(*r, sample_artifact());
      EXPECT_EQ(platform::json::to_json(*r), sample_text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, platform::json::ErrorKind::Data);
      EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
  }

  auto absent = platform::json::from_json<std::optional<BuildArtifact>>("null");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  // The object itself is complete and valid, and the fault is the second value after it. That
  // counts as Syntax, unlike the Data errors in the table; trailing white space, tried last, is
  // allowed.
  auto trailing = platform::json::from_json<BuildArtifact>(sample_text + " {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, platform::json::ErrorKind::Syntax);
  EXPECT_TRUE(platform::json::from_json<BuildArtifact>(sample_text + " \n"));
}

TEST(BuildArtifactEquality, ComparesAllFiveFields) {
  const BuildArtifact a = sample_artifact();
  EXPECT_EQ(a, sample_artifact());
  // Five copies, one per field, and each gets a different field changed. Dropping a field from the
  // comparison would make exactly one copy equal to the original.
  std::vector<BuildArtifact> others(5, a);
  others[0].build_id = BuildId::generate();
  others[1].deployment_id = DeploymentId::generate();
  others[2].project_id = ProjectId::generate();
  // The 64-digit id is also a valid revision, so this field changes without breaking its rule. The
  // digest below likewise stays well-formed.
  others[3].revision = *GitRevision::create(sha256_lower);
  others[4].digest = *ArtifactDigest::create("sha256:" + std::string(64, '0'));
  for (const auto& other : others) {
    EXPECT_NE(other, a);
  }
}

}  // namespace
}  // namespace calderix::core
