/*
 * Pins the behaviour of the workspace model: creation, state machine, readiness, desired state,
 * error texts and JSON form. Most state tests take a workspace that the helpers have walked
 * through permitted transitions into a starting state, make a request, and compare state, access,
 * capabilities and times with what was there before. A refused request must return the exact error
 * and leave the workspace as it was. The list of kinds, the path table and the table of allowed
 * steps must agree, so a new kind needs an entry in each.
 */
#include "core/workspace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "support/expected.hpp"

namespace calderix::core {
namespace {

using testing::error_of;

using K = WorkspaceState::Kind;
using Desired = WorkspaceDesiredState;
using ErrKind = CalderixError::Kind;

// The order matters: the diagnostic test near the end pairs this array with a list of names by
// index. The size is written out, so a dropped entry would not fail to compile but leave a
// zero-valued kind at the end.
constexpr std::array<K, 10> all_kinds{K::Created,  K::Provisioning, K::Booting, K::Configuring,
                                      K::Ready,    K::Stopping,     K::Stopped, K::Failed,
                                      K::Deleting, K::Deleted};

// The least that counts as usable access: a host name, a user and a non-zero port, with both
// optional members empty. Tests copy it and spoil one field at a time.
WorkspaceAccess good_access() {
  return WorkspaceAccess{"ws-1.local", SshAccess{"calderix", 22, std::nullopt}, std::nullopt};
}

// The flags are set by position, so a flag added to the struct must be added here too, or this
// helper no longer means that everything is ready.
WorkspaceCapabilities all_ready() {
  return WorkspaceCapabilities{true, true, true, true, true, true, true, true};
}

// The workspace begins with containers and required source switched off, so readiness asks for
// neither until a test turns it on. Each call draws a fresh project id.
Workspace new_workspace() {
  auto w = Workspace::create(ProjectId::generate(), "dev", WorkspaceResources{2, 4096, 20});
  EXPECT_TRUE(w);
  return w.value();
}

// Failed is the one kind built here with a reason. The fixed text "boom" lets later checks compare
// whole states, and lets a test supply a different reason on purpose.
WorkspaceState state_of(K kind) {
  return kind == K::Failed ? WorkspaceState::failed("boom") : WorkspaceState(kind);
}

// A new Workspace, desired Running, walked along allowed steps into `kind`.
Workspace workspace_in(K kind) {
  // The kinds to pass through after Created. Ready has the same path as Configuring because plain
  // transitions cannot supply access and capabilities; mark_ready does the last step below. A kind
  // without an entry makes paths.at throw instead of quietly testing the wrong state.
  static const std::map<K, std::vector<K>> paths = {
      {K::Created, {}},
      {K::Provisioning, {K::Provisioning}},
      {K::Booting, {K::Provisioning, K::Booting}},
      {K::Configuring, {K::Provisioning, K::Booting, K::Configuring}},
      {K::Ready, {K::Provisioning, K::Booting, K::Configuring}},
      {K::Stopping, {K::Stopping}},
      {K::Stopped, {K::Stopping, K::Stopped}},
      {K::Failed, {K::Failed}},
      {K::Deleting, {K::Deleting}},
      {K::Deleted, {K::Deleting, K::Deleted}},
  };
  Workspace w = new_workspace();
  for (K step : paths.at(kind)) {
    auto st = w.transition_to(state_of(step));
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(st) << st.error().message();
  }
  if (kind == K::Ready) {
    auto st = w.mark_ready(good_access(), all_ready());
    EXPECT_TRUE(st) << st.error().message();
  }
  // Compares the reason as well as the kind, so a mistake in the path table shows here and not as
  // a puzzling failure in the calling test.
  EXPECT_EQ(w.state(), state_of(kind));
  return w;
}

// Lets the clock move on between two readings. Strict "later than" checks need that, and so do the
// "unchanged" checks: without the pause, an unwanted update could get the same time and go
// unnoticed.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// ---------------------------------------------------------------------------
// Creation

TEST(WorkspaceCreate, StartsCreatedAndDesiredRunning) {
  ProjectId project = ProjectId::generate();
  // The padded name must come back with its spaces. White space matters only when there is nothing
  // else in the name.
  auto w = Workspace::create(project, " dev box ", WorkspaceResources{4, 8192, 40});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name(), " dev box ");
  EXPECT_EQ(w->project_id(), project);
  EXPECT_FALSE(w->id().is_nil());
  EXPECT_EQ(w->resources(), (WorkspaceResources{4, 8192, 40}));
  EXPECT_EQ(w->image(), std::nullopt);
  EXPECT_FALSE(w->containers_enabled());
  EXPECT_FALSE(w->source_required());
  EXPECT_EQ(w->desired_state(), Desired::Running);
  EXPECT_EQ(w->state(), WorkspaceState(K::Created));
  EXPECT_EQ(w->access(), std::nullopt);
  EXPECT_EQ(w->capabilities(), WorkspaceCapabilities{});
  // Both times have to come from one clock reading, since two readings could differ.
  EXPECT_EQ(w->created_at(), w->updated_at());

  auto other = Workspace::create(project, "dev", WorkspaceResources{4, 8192, 40});
  ASSERT_TRUE(other);
  EXPECT_NE(other->id(), w->id());
}

TEST(WorkspaceCreate, RefusesBlankNamesWithTheNameAsGiven) {
  // Blank covers Unicode white space, not just ASCII: the last two entries hold the UTF-8 bytes of
  // the ideographic space U+3000 and the no-break space U+00A0. The error must carry the name
  // untrimmed.
  for (const std::string name : {"", "   ", "\t\n", "\xe3\x80\x80", " \xc2\xa0 "}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto w = Workspace::create(ProjectId::generate(), name, WorkspaceResources{1, 1, 1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), CalderixError::invalid_workspace_name(name));
  }
  // The expected text ends in four spaces: one belongs to the message after its colon, and three
  // are the name itself.
  EXPECT_EQ(error_of(Workspace::create(ProjectId::generate(), "   ", WorkspaceResources{})).message(),
            "invalid workspace name:    ");
}

TEST(WorkspaceCreate, NamesTheFirstZeroResource) {
  struct Case {
    WorkspaceResources resources;
    const char* field;
  };
  // Fields are checked in the order CPU, memory, disk, and the first zero is the one reported. {1,
  // 0, 0} therefore names memory_mb although the disk is zero too. A null field marks an accepted
  // row; the largest values pass, so there is no upper limit besides the types.
  const Case cases[] = {
      {{0, 0, 0}, "cpu_cores"},
      {{0, 1, 1}, "cpu_cores"},
      {{1, 0, 0}, "memory_mb"},
      {{1, 0, 1}, "memory_mb"},
      {{1, 1, 0}, "disk_gb"},
      {{1, 1, 1}, nullptr},
      {{65535, UINT64_MAX, UINT64_MAX}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::json::to_json(c.resources));
    auto w = Workspace::create(ProjectId::generate(), "dev", c.resources);
    if (c.field == nullptr) {
      EXPECT_TRUE(w);
      // Asks the resources directly as well, so that create and validate agree on what is
      // accepted.
      EXPECT_TRUE(c.resources.validate());
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), CalderixError::invalid_workspace_resources(c.field));
    EXPECT_EQ(w.error().message(),
              std::string("workspace resource must be greater than zero: ") + c.field);
  }
}

// ---------------------------------------------------------------------------
// State machine

// The allowed steps besides staying and failing, from the lifecycle table.
const std::map<K, std::set<K>> steps = {
    {K::Created, {K::Provisioning, K::Stopping, K::Deleting}},
    {K::Provisioning, {K::Booting, K::Stopping, K::Deleting}},
    {K::Booting, {K::Configuring, K::Stopping, K::Deleting}},
    {K::Configuring, {K::Ready, K::Stopping, K::Deleting}},
    {K::Ready, {K::Stopping, K::Deleting}},
    {K::Stopping, {K::Stopped, K::Deleting}},
    {K::Stopped, {K::Provisioning, K::Booting, K::Deleting}},
    {K::Failed, {K::Provisioning, K::Stopping, K::Deleting}},
    {K::Deleting, {K::Deleted}},
    {K::Deleted, {}},
};

// Invalid and DeletionIntent are both refusals, but they are kept apart because each must produce
// its own error.
enum class Outcome : std::uint8_t { Allowed, Invalid, DeletionIntent };

// The order of these rules is part of what is tested. Deletion intent comes before staying, so
// Ready to Ready is refused once deletion is requested. Staying comes before the rule for Deleted,
// so Deleted to Deleted passes. The rule for Deleted comes before the one for failing, so Deleted
// to Failed is invalid although every other kind may fail. Only what is left is looked up in the
// table: Created to Ready is not there and ends as Invalid.
Outcome expected_outcome(K from, K to, bool deletion_intent) {
  // Failed, Deleting and Deleted stay reachable under deletion intent; otherwise a deletion could
  // neither proceed nor record that it went wrong.
  bool live_target = to != K::Failed && to != K::Deleting && to != K::Deleted;
  if (deletion_intent && live_target) return Outcome::DeletionIntent;
  if (from == to) return Outcome::Allowed;
  if (from == K::Deleted) return Outcome::Invalid;
  if (to == K::Failed) return Outcome::Allowed;
  return steps.at(from).contains(to) ? Outcome::Allowed : Outcome::Invalid;
}

TEST(WorkspaceTransition, FollowsTheLifecycleTableForEveryPair) {
  // Two settings of the intent times ten kinds times ten targets gives 200 cases, each with a
  // fresh workspace.
  for (bool intent : {false, true}) {
    for (K from : all_kinds) {
      for (K to : all_kinds) {
        SCOPED_TRACE(std::string(kind_name(from)) + " -> " + std::string(kind_name(to)) +
                     (intent ? " under deletion intent" : ""));
        Workspace w = workspace_in(from);
        if (intent) {
          // The intent is set after the walk, because the walk passes through kinds such as
          // Provisioning that would be refused with the intent in place.
          ASSERT_TRUE(w.request_state(Desired::Deleted));
        }
        const Workspace before = w;
        // A failure with another reason than the one the Workspace may hold.
        WorkspaceState target = to == K::Failed ? WorkspaceState::failed("other") : WorkspaceState(to);
        Outcome expected = expected_outcome(from, to, intent);

        // The check runs before the real move, since a successful move would change the starting
        // state it is asked about. Both must then give the same answer and, on refusal, the same
        // error.
        auto checked = w.check_transition(target);
        switch (expected) {
          case Outcome::Allowed:
            EXPECT_TRUE(checked) << checked.error().message();
            break;
          case Outcome::Invalid:
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(),
                      CalderixError::invalid_workspace_transition(before.state(), target));
            break;
          case Outcome::DeletionIntent:
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), CalderixError::workspace_deleted(w.id()));
            break;
        }

        // Entering Ready also needs readiness; it has its own tests.
        if (to == K::Ready) {
          continue;
        }
        auto moved = w.transition_to(target);
        EXPECT_EQ(moved.has_value(), expected == Outcome::Allowed);
        if (!moved) {
          EXPECT_EQ(moved.error(), checked.error());
        }
        // The target is compared whole, so a Failed workspace holding "boom" must end up with
        // "other". The time and access checks that follow apply to refusals only, because a
        // successful move may change both.
        EXPECT_EQ(w.state(), moved ? target : before.state());
        if (!moved) {
          EXPECT_EQ(w.updated_at(), before.updated_at());
          EXPECT_EQ(w.access(), before.access());
        }
      }
    }
  }
}

TEST(WorkspaceTransition, FailedReplacesADifferentReasonOnly) {
  Workspace w = workspace_in(K::Failed);
  UtcTime first = w.updated_at();
  pause();
  // The helper put the workspace into Failed with this same reason, so the request equals the
  // current state completely.
  ASSERT_TRUE(w.transition_to(WorkspaceState::failed("boom")));
  EXPECT_EQ(w.updated_at(), first) << "the same failure changes nothing";

  ASSERT_TRUE(w.transition_to(WorkspaceState::failed("disk full")));
  EXPECT_EQ(w.state().reason(), "disk full");
  // The kind is still Failed, but a new reason counts as a change and has to move the time.
  EXPECT_GT(w.updated_at(), first);
}

TEST(WorkspaceTransition, StayingChangesNothing) {
  // Failed is left to the test above, where the reason decides whether anything changes, and Ready
  // to the test that also looks at access. Deleted is included: no step leads out of it, yet
  // asking for it again succeeds.
  for (K kind : {K::Created, K::Booting, K::Stopped, K::Deleting, K::Deleted}) {
    SCOPED_TRACE(kind_name(kind));
    Workspace w = workspace_in(kind);
    UtcTime before = w.updated_at();
    pause();
    ASSERT_TRUE(w.transition_to(WorkspaceState(kind)));
    EXPECT_EQ(w.updated_at(), before);
  }
}

TEST(WorkspaceTransition, DeletedToFailedNamesBothStatesInDiagnosticForm) {
  Workspace w = workspace_in(K::Deleted);
  auto st = w.transition_to(WorkspaceState::failed("disk \"gone\""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrKind::InvalidWorkspaceTransition);
  // The reason is printed as a quoted string with its inner quotes escaped, so a reason with odd
  // characters still has a clear beginning and end in the message.
  EXPECT_EQ(st.error().message(),
            R"(invalid workspace transition: Deleted -> Failed { reason: "disk \"gone\"" })");
  EXPECT_EQ(w.state(), WorkspaceState(K::Deleted));
}

TEST(WorkspaceTransition, LeavingReadyClearsAccessAndCapabilities) {
  // These are the three kinds a Ready workspace can move to. Each must drop the connection
  // details, because they describe a workspace that was ready to use.
  for (K to : {K::Stopping, K::Deleting, K::Failed}) {
    SCOPED_TRACE(kind_name(to));
    Workspace w = workspace_in(K::Ready);
    ASSERT_TRUE(w.access());
    ASSERT_TRUE(w.transition_to(state_of(to)));
    EXPECT_EQ(w.access(), std::nullopt);
    EXPECT_EQ(w.capabilities(), WorkspaceCapabilities{});
  }
  // Staying Ready keeps them and does not touch the time.
  Workspace w = workspace_in(K::Ready);
  UtcTime before = w.updated_at();
  pause();
  ASSERT_TRUE(w.transition_to(WorkspaceState(K::Ready)));
  EXPECT_EQ(w.access(), good_access());
  EXPECT_EQ(w.capabilities(), all_ready());
  EXPECT_EQ(w.updated_at(), before);
  // Ready -> Configuring is not a step back.
  EXPECT_FALSE(w.transition_to(WorkspaceState(K::Configuring)));
  // The step was refused, so clearing has to wait until the transition has been accepted; clearing
  // first would lose the access of a workspace that is still Ready.
  EXPECT_EQ(w.access(), good_access());
}

TEST(WorkspaceTransition, StateChangesMoveUpdatedAt) {
  Workspace w = new_workspace();
  UtcTime created = w.created_at();
  pause();
  // Only the update time follows a state change; the creation time stays fixed for the life of the
  // workspace.
  ASSERT_TRUE(w.transition_to(WorkspaceState(K::Provisioning)));
  EXPECT_GT(w.updated_at(), created);
  EXPECT_EQ(w.created_at(), created);
}

// ---------------------------------------------------------------------------
// Readiness

TEST(WorkspaceReadiness, ReportsAllNineMissingItemsInOrder) {
  Workspace w = workspace_in(K::Configuring);
  // Both switches are needed to reach nine items: six flags are demanded in any case, container
  // tooling and project source only on request, and port 0 makes the access itself invalid as the
  // ninth. The order of the report is its own: source comes second in the JSON form but next to
  // last here.
  w.set_containers_enabled(true);
  w.set_source_required(true);
  WorkspaceAccess access = good_access();
  access.ssh.port = 0;
  auto st = w.mark_ready(access, WorkspaceCapabilities{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrKind::WorkspaceNotReady);
  EXPECT_EQ(st.error().message(),
            "workspace is not ready: missing: persistent filesystem, SSH, VS Code Remote, Git, "
            "development tooling, agent tooling, container tooling, project source, "
            "valid SSH access");
  EXPECT_EQ(w.state(), WorkspaceState(K::Configuring));
  EXPECT_EQ(w.access(), std::nullopt);
}

TEST(WorkspaceReadiness, NamesEachMissingItem) {
  struct Case {
    // A pointer to member lets each row say which flag to switch off, so one loop body serves all
    // the flags.
    bool WorkspaceCapabilities::*flag;
    bool containers_enabled;
    bool source_required;
    const char* reason;  // nullptr: ready
  };
  // The last four rows cross the two switches with the two optional flags. Missing container
  // tooling is reported when containers are enabled but not when only source is required, and the
  // other way round for source, so neither switch may bring in the other's item.
  const Case cases[] = {
      {&WorkspaceCapabilities::persistent_filesystem_ready, false, false, "missing: persistent filesystem"},
      {&WorkspaceCapabilities::ssh_ready, false, false, "missing: SSH"},
      {&WorkspaceCapabilities::vscode_remote_ready, false, false, "missing: VS Code Remote"},
      {&WorkspaceCapabilities::git_ready, false, false, "missing: Git"},
      {&WorkspaceCapabilities::development_tools_ready, false, false, "missing: development tooling"},
      {&WorkspaceCapabilities::agent_tools_ready, false, false, "missing: agent tooling"},
      {&WorkspaceCapabilities::docker_ready, true, false, "missing: container tooling"},
      {&WorkspaceCapabilities::docker_ready, false, true, nullptr},
      {&WorkspaceCapabilities::source_ready, false, true, "missing: project source"},
      {&WorkspaceCapabilities::source_ready, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "ready");
    Workspace w = workspace_in(K::Configuring);
    w.set_containers_enabled(c.containers_enabled);
    w.set_source_required(c.source_required);
    WorkspaceCapabilities caps = all_ready();
    // Everything else is ready, so the reason must name exactly this one item.
    caps.*c.flag = false;
    auto st = w.check_readiness(good_access(), caps);
    if (c.reason == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), CalderixError::workspace_not_ready(c.reason));
    }
  }

  Workspace w = workspace_in(K::Configuring);
  WorkspaceCapabilities caps = all_ready();
  // Two gaps share a single "missing: " prefix and are joined by a comma and a space, in the fixed
  // report order.
  caps.ssh_ready = false;
  caps.git_ready = false;
  EXPECT_EQ(error_of(w.check_readiness(good_access(), caps)).message(),
            "workspace is not ready: missing: SSH, Git");
}

TEST(WorkspaceReadiness, DemandsUsableSshAccess) {
  // Returns a copy of the good access with one change applied. The parameter is generic because
  // every lambda passed in has a type of its own.
  auto with = [](auto change) {
    WorkspaceAccess a = good_access();
    change(a);
    return std::optional<WorkspaceAccess>(a);
  };
  struct Case {
    const char* what;
    std::optional<WorkspaceAccess> access;
    bool ready;
  };
  // Host name and user must hold something other than white space, with U+3000 counted as white
  // space. Padding around real text is accepted. The port may be anything from 1 up to the 16-bit
  // limit of 65535. Fingerprint and URI play no part in readiness, not even when present and
  // empty.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"blank hostname", with([](WorkspaceAccess& a) { a.hostname = " \t "; }), false},
      {"empty hostname", with([](WorkspaceAccess& a) { a.hostname = ""; }), false},
      {"blank user", with([](WorkspaceAccess& a) { a.ssh.user = "\xe3\x80\x80"; }), false},
      {"port 0", with([](WorkspaceAccess& a) { a.ssh.port = 0; }), false},
      {"padded hostname", with([](WorkspaceAccess& a) { a.hostname = " h "; }), true},
      {"empty fingerprint and URI", with([](WorkspaceAccess& a) {
         a.ssh.host_key_fingerprint = "";
         a.vscode_remote_uri = "";
       }),
       true},
      {"port 65535", with([](WorkspaceAccess& a) { a.ssh.port = 65535; }), true},
  };
  // One workspace serves all the rows, which works only as long as check_readiness leaves it
  // unchanged.
  Workspace w = workspace_in(K::Configuring);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = w.check_readiness(c.access, all_ready());
    EXPECT_EQ(st.has_value(), c.ready);
    if (!st) {
      EXPECT_EQ(st.error(), CalderixError::workspace_not_ready("missing: valid SSH access"));
    }
  }
}

TEST(WorkspaceReadiness, TransitionToReadyUsesTheWorkspacesOwnAccess) {
  // Configuring holds no access yet, so transition_to cannot enter Ready.
  Workspace w = workspace_in(K::Configuring);
  auto st = w.transition_to(WorkspaceState(K::Ready));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrKind::WorkspaceNotReady);
  // Its own capabilities are unset too, so the reason lists several items; the test therefore
  // searches for the part about access.
  EXPECT_NE(st.error().text().find("valid SSH access"), std::string::npos);
  EXPECT_EQ(w.state(), WorkspaceState(K::Configuring));
}

TEST(WorkspaceMarkReady, ChecksTheTransitionBeforeReadiness) {
  {
    Workspace w = new_workspace();
    // Access and capabilities are complete in every block of this test, so a refusal can only come
    // from the state or the desired state.
    auto st = w.mark_ready(good_access(), all_ready());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid workspace transition: Created -> Ready");
  }
  {
    Workspace w = workspace_in(K::Stopped);
    auto st = w.mark_ready(good_access(), all_ready());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrKind::InvalidWorkspaceTransition);
  }
  {
    Workspace w = workspace_in(K::Failed);
    // A failed workspace has to go through provisioning again before it can be ready, and the
    // refused call must not wipe out the reason for the failure.
    EXPECT_FALSE(w.mark_ready(good_access(), all_ready()));
    EXPECT_EQ(w.state().reason(), "boom");
  }
  {
    Workspace w = workspace_in(K::Configuring);
    // This changes the wish but not the state, so Configuring to Ready is still a permitted step.
    // The refusal comes from the desired state alone and is reported as not ready, not as an
    // invalid transition.
    ASSERT_TRUE(w.request_state(Desired::Stopped));
    auto st = w.mark_ready(good_access(), all_ready());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), CalderixError::workspace_not_ready("workspace is not desired Running"));
    EXPECT_EQ(st.error().message(), "workspace is not ready: workspace is not desired Running");
    EXPECT_EQ(w.state(), WorkspaceState(K::Configuring));
  }
  {
    Workspace w = workspace_in(K::Configuring);
    // Deletion intent is also a desired state other than Running, but it must win with its own
    // error, so it has to be tested before the general "not desired Running" case.
    ASSERT_TRUE(w.request_state(Desired::Deleted));
    auto st = w.mark_ready(good_access(), all_ready());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), CalderixError::workspace_deleted(w.id()));
  }
}

TEST(WorkspaceMarkReady, EntersReadyAndRefreshesWhenAlreadyReady) {
  Workspace w = workspace_in(K::Configuring);
  UtcTime before = w.updated_at();
  pause();
  ASSERT_TRUE(w.mark_ready(good_access(), all_ready()));
  EXPECT_EQ(w.state(), WorkspaceState(K::Ready));
  EXPECT_EQ(w.access(), good_access());
  EXPECT_GT(w.updated_at(), before);

  // On a workspace that is already Ready, mark_ready replaces access and capabilities and moves
  // the time. That differs from transition_to with Ready, which leaves all three alone.
  WorkspaceAccess second = good_access();
  second.hostname = "ws-2.local";
  second.vscode_remote_uri = "vscode-remote://ssh-remote+ws-2/home/calderix";
  WorkspaceCapabilities caps = all_ready();
  caps.docker_ready = false;  // containers are not enabled
  before = w.updated_at();
  pause();
  ASSERT_TRUE(w.mark_ready(second, caps));
  EXPECT_EQ(w.access(), second);
  EXPECT_EQ(w.capabilities(), caps);
  EXPECT_GT(w.updated_at(), before);

  // A refused refresh keeps what the Workspace had.
  WorkspaceAccess broken = second;
  broken.ssh.port = 0;
  // The new values must be checked before they are stored, or a bad port would overwrite working
  // access.
  EXPECT_FALSE(w.mark_ready(broken, all_ready()));
  EXPECT_EQ(w.access(), second);
  EXPECT_EQ(w.capabilities(), caps);
}

// ---------------------------------------------------------------------------
// Desired state

TEST(WorkspaceRequestState, DeletionIntentIsFinal) {
  struct Case {
    K state;
    Desired desired;    // before the request
    Desired requested;
    bool allowed;
  };
  // Five starting points times three requests gives 15 cases. In the fourth, the workspace is
  // Deleted while its desired state is still Running: being deleted is enough to refuse anything
  // but Deleted, even without an earlier request for it.
  std::vector<Case> cases;
  for (Desired requested : {Desired::Running, Desired::Stopped, Desired::Deleted}) {
    cases.push_back({K::Ready, Desired::Running, requested, true});
    cases.push_back({K::Stopped, Desired::Stopped, requested, true});
    cases.push_back({K::Stopped, Desired::Deleted, requested, requested == Desired::Deleted});
    cases.push_back({K::Deleted, Desired::Running, requested, requested == Desired::Deleted});
    cases.push_back({K::Failed, Desired::Deleted, requested, requested == Desired::Deleted});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.state)) + " desired " + platform::json::to_json(c.desired) +
                 " requested " + platform::json::to_json(c.requested));
    Workspace w = workspace_in(c.state);
    // A new workspace already wants Running, so a request is needed only for the other two
    // starting wishes. It runs before the time is read, so that the time checks measure the tested
    // request alone.
    if (c.desired != Desired::Running) {
      ASSERT_TRUE(w.request_state(c.desired));
    }
    UtcTime before = w.updated_at();
    pause();
    auto st = w.request_state(c.requested);
    ASSERT_EQ(st.has_value(), c.allowed);
    if (!st) {
      EXPECT_EQ(st.error(), CalderixError::workspace_deleted(w.id()));
      EXPECT_EQ(st.error().message(),
                "workspace WorkspaceId(" + w.id().to_string() + ") has irreversible deletion intent");
    }
    EXPECT_EQ(w.desired_state(), c.allowed ? c.requested : c.desired);
    // Asking for what is already desired succeeds without touching the time. Stopped desired and
    // Stopped requested, for example, gives allowed but not changed.
    bool changed = c.allowed && c.requested != c.desired;
    if (changed) {
      EXPECT_GT(w.updated_at(), before);
    } else {
      EXPECT_EQ(w.updated_at(), before);
    }
    // A request records a wish and nothing more; moving the workspace there takes separate
    // transitions.
    EXPECT_EQ(w.state(), state_of(c.state));
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST(CalderixErrorDisplay, FormatsEveryVariant) {
  // A fixed id, unlike the random ones elsewhere, lets the expected message be written out as a
  // literal.
  auto id = WorkspaceId(*platform::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  struct Case {
    CalderixError error;
    const char* text;
  };
  // Names are printed plainly, so the blank one leaves two spaces at the end of its message.
  // Reasons inside a state are escaped: a, backslash, b, line feed is printed with a doubled
  // backslash and a visible \n, which keeps the message on one line. An empty reason is still
  // shown as a pair of quotes.
  const Case cases[] = {
      {CalderixError::invalid_project_name("a b"), "invalid project name: a b"},
      {CalderixError::invalid_repository_url("repository location is blank"),
       "invalid repository URL: repository location is blank"},
      {CalderixError::invalid_workspace_name(" "), "invalid workspace name:  "},
      {CalderixError::invalid_workspace_resources("memory_mb"),
       "workspace resource must be greater than zero: memory_mb"},
      {CalderixError::workspace_not_ready("missing: Git"), "workspace is not ready: missing: Git"},
      {CalderixError::invalid_workspace_transition(K::Ready, K::Configuring),
       "invalid workspace transition: Ready -> Configuring"},
      {CalderixError::invalid_workspace_transition(WorkspaceState::failed("a\\b\n"), K::Booting),
       R"(invalid workspace transition: Failed { reason: "a\\b\n" } -> Booting)"},
      {CalderixError::invalid_workspace_transition(K::Deleted, WorkspaceState::failed("")),
       R"(invalid workspace transition: Deleted -> Failed { reason: "" })"},
      {CalderixError::workspace_deleted(id),
       "workspace WorkspaceId(67e55044-10b1-426f-9247-bb680e5fe0c8) has irreversible deletion intent"},
      {CalderixError::runtime("instance gone"), "runtime error: instance gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(WorkspaceStateDiagnostic, IsTheVariantName) {
  // Must stay in the same order as all_kinds, since both are read with one index.
  const char* names[] = {"Created",  "Provisioning", "Booting", "Configuring", "Ready",
                         "Stopping", "Stopped",      "Failed",  "Deleting",    "Deleted"};
  for (std::size_t i = 0; i < all_kinds.size(); ++i) {
    // A Failed state built from the kind alone has an empty reason, and its printed form still
    // shows the reason field.
    if (all_kinds[i] == K::Failed) {
      EXPECT_EQ(WorkspaceState(K::Failed).diagnostic(), R"(Failed { reason: "" })");
      continue;
    }
    EXPECT_EQ(WorkspaceState(all_kinds[i]).diagnostic(), names[i]);
  }
  // Equality takes the reason into account; same_variant compares the kind only.
  EXPECT_NE(WorkspaceState::failed("a"), WorkspaceState::failed("b"));
  EXPECT_TRUE(WorkspaceState::failed("a").same_variant(WorkspaceState::failed("b")));
}

// ---------------------------------------------------------------------------
// JSON

TEST(WorkspaceJson, WritesCompactGoldenBytes) {
  // These tests fix the exact bytes: member order, no white space, and slash and plus sign left
  // unescaped. Any reader or stored copy that depends on the text would notice a change here.
  WorkspaceAccess full{"ws-1.local", SshAccess{"calderix", 2222, "SHA256:abc/+="},
                       "vscode-remote://ssh-remote+ws-1/home/calderix/workspace"};
  EXPECT_EQ(platform::json::to_json(full),
            R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":2222,)"
            R"("host_key_fingerprint":"SHA256:abc/+="},)"
            R"("vscode_remote_uri":"vscode-remote://ssh-remote+ws-1/home/calderix/workspace"})");
  // Empty optional members are written as null and not left out, so the set of members stays the
  // same for every access.
  EXPECT_EQ(platform::json::to_json(good_access()),
            R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":22,)"
            R"("host_key_fingerprint":null},"vscode_remote_uri":null})");

  // Neighbouring flags have opposite values, so two adjacent members written in the wrong order
  // would show.
  WorkspaceCapabilities caps{true, false, true, false, true, false, true, false};
  EXPECT_EQ(platform::json::to_json(caps),
            R"({"persistent_filesystem_ready":true,"source_ready":false,"ssh_ready":true,)"
            R"("vscode_remote_ready":false,"git_ready":true,"docker_ready":false,)"
            R"("development_tools_ready":true,"agent_tools_ready":false})");

  // The largest 64-bit value must come out digit for digit. Passing it through a double would
  // round it, as a double holds integers exactly only up to 2 to the power 53.
  EXPECT_EQ(platform::json::to_json(WorkspaceResources{65535, 18446744073709551615u, 1}),
            R"({"cpu_cores":65535,"memory_mb":18446744073709551615,"disk_gb":1})");
  EXPECT_EQ(platform::json::to_json(std::vector<Desired>{Desired::Running, Desired::Stopped, Desired::Deleted}),
            R"(["Running","Stopped","Deleted"])");
}

TEST(WorkspaceJson, ReadsWorkspaceAccess) {
  WorkspaceAccess with_port = good_access();
  with_port.ssh.port = 65535;
  WorkspaceAccess with_all = good_access();
  with_all.ssh.host_key_fingerprint = "fp";
  with_all.vscode_remote_uri = "uri";
  struct Case {
    const char* text;
    std::optional<WorkspaceAccess> expected;
  };
  // An empty expectation means the text must be refused. Members may come in any order, and the
  // two optional ones may be absent or null, with the same result. The port must be written as an
  // integer from 0 to 65535: 65536 is one too many, and 22.0 fails although its value is whole.
  // Port 0 is a matter for the readiness check. Arrays are not accepted in place of objects.
  const Case cases[] = {
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":22}})", good_access()},
      {R"({"ssh":{"port":22,"user":"calderix","host_key_fingerprint":null},)"
       R"("vscode_remote_uri":null,"hostname":"ws-1.local"})",
       good_access()},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":22,"host_key_fingerprint":"fp"},)"
       R"("vscode_remote_uri":"uri"})",
       with_all},
      // Unknown members are skipped, at both levels.
      {R"({"hostname":"ws-1.local","extra":[1,{"x":2}],"ssh":{"user":"calderix","port":22,"k":"v"}})",
       good_access()},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":65535}})", with_port},
      // Repeated members are refused, even when the values agree.
      {R"({"hostname":"ws-1.local","hostname":"ws-1.local","ssh":{"user":"calderix","port":22}})",
       std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":22,"port":22}})", std::nullopt},
      {R"({"hostname":"h","ssh":{"user":"u","port":22},"vscode_remote_uri":null,"vscode_remote_uri":null})",
       std::nullopt},
      // Missing required members.
      {R"({"ssh":{"user":"calderix","port":22}})", std::nullopt},
      {R"({"hostname":"ws-1.local"})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"port":22}})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix"}})", std::nullopt},
      // Wrong types and ranges.
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":65536}})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":-1}})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":22.0}})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":{"user":"calderix","port":"22"}})", std::nullopt},
      {R"({"hostname":null,"ssh":{"user":"calderix","port":22}})", std::nullopt},
      {R"({"hostname":"ws-1.local","ssh":["calderix",22,null]})", std::nullopt},
      {R"(["ws-1.local",{"user":"calderix","port":22},null])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<WorkspaceAccess>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      // All the refused texts are well-formed JSON, so each failure, repeated members included,
      // must be reported as a data error.
      EXPECT_EQ(r.error().kind, platform::json::ErrorKind::Data);
    }
  }

  // The skipped member does not come back.
  auto r = platform::json::from_json<WorkspaceAccess>(
      R"({"hostname":"h","ssh":{"user":"u","port":1,"extra":true},"extra":0})");
  ASSERT_TRUE(r);
  // Output is built from the fields alone, so the unknown members are gone, while the two optional
  // members that were absent appear as null.
  EXPECT_EQ(platform::json::to_json(*r),
            R"({"hostname":"h","ssh":{"user":"u","port":1,"host_key_fingerprint":null},"vscode_remote_uri":null})");
}

TEST(WorkspaceJson, ReadsWorkspaceCapabilities) {
  // The six flags that must be present. The other two, persistent filesystem and source, may be
  // missing and are then read as false, which is what the value below expects.
  const std::string required_six =
      R"("ssh_ready":true,"vscode_remote_ready":true,"git_ready":true,"docker_ready":true,)"
      R"("development_tools_ready":true,"agent_tools_ready":true)";
  WorkspaceCapabilities six = all_ready();
  six.persistent_filesystem_ready = false;
  six.source_ready = false;
  struct Case {
    std::string text;
    std::optional<WorkspaceCapabilities> expected;
  };
  // Rows put extra members in front of the six. Adding ssh_ready there makes it a repeated member,
  // while an unknown name is skipped. Leaving out ssh_ready is refused, as is the number 1 where a
  // boolean belongs.
  const std::vector<Case> cases = {
      {platform::json::to_json(all_ready()), all_ready()},
      {"{" + required_six + "}", six},
      {R"({"source_ready":true,"persistent_filesystem_ready":true,)" + required_six + "}", all_ready()},
      {R"({"future_ready":true,)" + required_six + "}", six},
      {R"({"ssh_ready":true,)" + required_six + "}", std::nullopt},
      {R"({"source_ready":true,"source_ready":true,)" + required_six + "}", std::nullopt},
      {R"({"vscode_remote_ready":true,"git_ready":true,"docker_ready":true,)"
       R"("development_tools_ready":true,"agent_tools_ready":true})",
       std::nullopt},
      {R"({"ssh_ready":1,"vscode_remote_ready":true,"git_ready":true,"docker_ready":true,)"
       R"("development_tools_ready":true,"agent_tools_ready":true})",
       std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::json::from_json<WorkspaceCapabilities>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, platform::json::ErrorKind::Data);
    }
  }
}

TEST(WorkspaceJson, ReadsResourcesAndDesiredState) {
  // The members are out of order and hold three different values, so a mix-up between fields
  // cannot pass.
  auto r = platform::json::from_json<WorkspaceResources>(R"({"disk_gb":3,"cpu_cores":1,"memory_mb":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (WorkspaceResources{1, 2, 3}));
  // One above the 16-bit limit of cpu_cores must be refused and not wrap round to 0. The next text
  // shows that a missing size is an error and gets no default.
  EXPECT_FALSE(platform::json::from_json<WorkspaceResources>(R"({"cpu_cores":65536,"memory_mb":2,"disk_gb":3})"));
  EXPECT_FALSE(platform::json::from_json<WorkspaceResources>(R"({"cpu_cores":1,"memory_mb":2})"));

  for (const char* name : {"Running", "Stopped", "Deleted"}) {
    auto d = platform::json::from_json<Desired>("\"" + std::string(name) + "\"");
    ASSERT_TRUE(d);
    EXPECT_EQ(platform::json::to_json(*d), "\"" + std::string(name) + "\"");
  }
  // Names must match exactly, letter case included. Ready is a state a workspace can be in but not
  // one that can be desired, so it is refused here.
  for (const char* text : {R"("running")", R"("DELETED")", R"("Ready")", "0", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(platform::json::from_json<Desired>(text));
  }
}

}  // namespace
}  // namespace calderix::core
