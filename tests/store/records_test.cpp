// Decoding stored rows: every value is checked again on the way out, and a
// row that cannot be read fails its command as corrupt data.
#include "store/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "store/fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using Kind = RepositoryError::Kind;
namespace records = store::records;

// Damages stored rows one assignment at a time and checks that reading them fails with the exact
// label of the check that refused them, or still succeeds where the case has no label. The table
// tests create a record, change its row by SQL through plant, send an ordinary read command and
// hand the reply to expect_decoding. Because a planted row stays in the database, a test either
// makes a new record for each case or repairs the row before the next one. The later tests leave
// the commands aside and call the readers and writers in records directly, with queries of
// constants or with plain texts.
std::string literal(const std::string& text) { return "'" + text + "'"; }

// "{epoch}" in a statement stands for a canonical UUID text.
std::string expand(std::string text) {
  // Drawn once for each call, so all placeholders of one statement get the same text. The case
  // that sets both attempt_epoch and attempt_id thus stores one UUID in both columns. A UUID text
  // contains no placeholder, so the loop ends.
  const std::string epoch = platform::Uuid::random_v4().to_string();
  for (auto at = text.find("{epoch}"); at != std::string::npos; at = text.find("{epoch}")) {
    text.replace(at, 7, epoch);
  }
  return text;
}

// One corruption of a stored row and what reading it must answer.
struct Corruption {
  std::string assignments;  // the SET clause planted into the row
  const char* label;        // the Corrupt label, or null when the row still decodes
};

std::string describe(const Corruption& c) { return c.assignments; }

class RowDecoding : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    // The cases write values that the store itself would not write, so the triggers are removed
    // before the first row is planted.
    drop_triggers();
  }

  // Only the assignments go through expand, while the condition is used as given. SQL evaluates
  // the right-hand sides against the old row, so updated_ms=created_ms-1 on a row created at 1000
  // stores 999.
  void plant(const std::string& table, const std::string& assignments, const std::string& where) {
    unguarded("UPDATE " + table + " SET " + expand(assignments) + " WHERE " + where);
  }

  // The command's answer must be Corrupt with the label, or a success.
  void expect_decoding(const Expected<Reply>& reply, const char* label) {
    if (label) {
      // A fatal failure leaves only this helper. The loop that called it goes on with its next
      // case, and the error below is not asked of a reply that has none.
      ASSERT_FALSE(reply) << "decoded";
      // Compares the label as well as the kind, so a row that is refused by a different check than
      // the expected one fails the case too.
      EXPECT_EQ(reply.error(), RepositoryError::corrupt(label));
    } else {
      EXPECT_TRUE(reply) << reply.error().message();
    }
  }
};

// --- Workspaces ---------------------------------------------------------------

TEST_F(RowDecoding, WorkspaceRows) {
  // A complete set of observation columns, ending in a comma so that a case can add its own. It
  // observes generation 1. With the Workspace moved to generation 2 the row still decodes, as an
  // old observation, whereas observing generation 2 of a Workspace at 1 is refused as a future
  // one.
  const std::string observed = "observed_epoch='{epoch}',observed_generation=1,observed_ms=5,";
  // Sets the capabilities and leaves access_json alone. The Ready row and the Stopped row that use
  // it are both refused by validation.
  const std::string ready_columns =
      "capabilities_json='" +
      *records::to_json(core::WorkspaceCapabilities{true, true, true, true, true, true, true, true}) + "'";
  // The labels show how far a row got. A cpu_cores of 0 is read and then refused by validation,
  // while 70000 already fails as a column value. In the same way a UUID in another spelling is
  // answered with "canonical UUID", and the nil UUID or a text that is none with "UUID". Blanks
  // after a JSON text are accepted, a second value is not.
  const std::vector<Corruption> cases = {
      // identifiers
      {"project_id=upper(project_id)", "canonical UUID"},
      {"project_id=replace(project_id,'-','')", "canonical UUID"},
      {"project_id='{'||project_id||'}'", "canonical UUID"},
      {"project_id='urn:uuid:'||project_id", "canonical UUID"},
      {"project_id='00000000-0000-0000-0000-000000000000'", "UUID"},
      {"project_id='not a uuid'", "UUID"},
      // enumerations and generations
      {"observed_state='ready'", "enum"},
      {"desired_state='running'", "enum"},
      {"allocation_state='CONFIRMED'", "enum"},
      {"allocation_state=''", "enum"},
      {"allocation_state='confirmed'", nullptr},
      {"generation=0", "generation"},
      {"generation=9007199254740992", "generation"},
      // the WorkspaceSpec columns
      {"name='  '", "validation"},
      {"cpu_cores=0", "validation"},
      {"cpu_cores=70000", "column"},
      {"memory_mb=-1", "memory"},
      {"disk_gb=-1", "disk"},
      {"bootstrap_version=2", "validation"},
      {"user_keys_json='[1]'", "JSON"},
      {"user_keys_json=user_keys_json||' []'", "JSON"},
      {"user_keys_json=user_keys_json||'  '", nullptr},
      {"user_keys_json='[\"not a key\"]'", "validation"},
      {"source_json='{\"Git\":1}',source_required=1", "JSON"},
      {"spec_version=2", "specification"},
      {"image_kind='ubuntu'", "specification"},
      {"source_required=1", "specification"},
      {"containers_enabled=7", nullptr},
      // the observation
      {"error_json='{\"code\":\"x\"}'", "incomplete observation"},
      {"observed_state='Stopped'", "incomplete observation"},
      {"observed_ms=5", "incomplete observation"},
      {"observed_generation=1", "incomplete observation"},
      {"observed_epoch='{epoch}'", "observation generation"},
      {"observed_epoch='{epoch}',observed_generation=1", "observation time"},
      {"observed_epoch=upper('{epoch}'),observed_generation=1,observed_ms=5", "canonical UUID"},
      {"observed_epoch='{epoch}',observed_generation=0,observed_ms=5", "generation"},
      {observed + "observed_state='Created'", nullptr},
      {observed + "observed_state='Stopped'", nullptr},
      {observed + "observed_state='Stopped',generation=2", nullptr},
      {"observed_epoch='{epoch}',observed_generation=2,observed_ms=5,observed_state='Stopped'", "future observation"},
      {observed + "observed_state='Ready'," + ready_columns, "validation"},
      {observed + "observed_state='Stopped'," + ready_columns, "validation"},
      {observed + "observed_state='Ready',capabilities_json='[]',access_json='{}'", "JSON"},
      {observed + "observed_state='Failed'", "validation"},
      {observed + "observed_state='Failed',error_json='{\"code\":\"Bad Code\"}'", "validation"},
      {observed + "observed_state='Failed',error_json='{\"code\":1}'", "JSON"},
      {observed + "observed_state='Failed',error_json='{\"code\":\"boot_timeout\"}'", nullptr},
      {observed + "observed_state='Deleted'", "validation"},
      // times
      {"updated_ms=created_ms", nullptr},
      {"updated_ms=created_ms-1", "timestamp"},
      {"created_ms=-1,updated_ms=-1", "validation"},
  };
  // These change the Workspace's row in runtime_bindings but are read by the same GetWorkspace, so
  // damage to the binding makes the whole Workspace unreadable.
  const std::vector<Corruption> binding_cases = {
      {"backend='bad name'", "validation"},
      {"backend=''", "validation"},
      {"binding_version=2", "validation"},
      {"config_json='[]'", "validation"},
      {"config_json='{} {}'", "JSON"},
      {"request_sha256=upper(request_sha256)", "validation"},
      {"credential_id=upper(credential_id)", "canonical UUID"},
      {"backend='other-backend_2'", nullptr},
  };
  // Each case works on a new Workspace, so no damage carries over from the one before. The address
  // of the case table decides which of the two database tables is changed.
  for (const auto* table : {&cases, &binding_cases}) {
    for (const auto& c : *table) {
      SCOPED_TRACE(describe(c));
      core::WorkspaceId id;
      create_workspace(&id);
      if (table == &cases) {
        plant("workspaces", c.assignments, "id=" + literal(id.to_string()));
      } else {
        plant("runtime_bindings", c.assignments, "workspace_id=" + literal(id.to_string()));
      }
      expect_decoding(exec(Command::GetWorkspace{id}), c.label);
    }
  }
}

TEST_F(RowDecoding, AStoredObservationReadsBackAsWritten) {
  core::WorkspaceId id;
  create_workspace(&id);
  // Drawn here and not left to the placeholder, because the test has to compare the stored text
  // with what it reads back.
  const auto epoch_text = platform::Uuid::random_v4().to_string();
  plant("workspaces",
        "allocation_state='requested',observed_epoch='" + epoch_text +
            "',observed_generation=1,observed_ms=77,observed_state='Created'",
        "id=" + literal(id.to_string()));
  auto record = workspace(id);
  ASSERT_TRUE(record.observation);
  EXPECT_EQ(record.observation->phase, Phase::Created);
  EXPECT_EQ(record.observation->epoch.to_string(), epoch_text);
  // A value of 77 differs from the generation of 1, so a reader that mixed up the two columns
  // would be noticed.
  EXPECT_EQ(record.observation->observed_ms, 77);
  EXPECT_EQ(record.allocation, Allocation::Requested);
}

TEST_F(RowDecoding, AnUnreadableRowFailsTheWholeCommand) {
  auto project = create_project();
  auto good = add_workspace(project);
  auto bad = add_workspace(project);
  // An image kind that cannot be decoded, while the other Workspace of the same project stays
  // readable.
  plant("workspaces", "image_kind='ubuntu'", "id=" + literal(bad.to_string()));

  // A listing fails as a whole.
  EXPECT_EQ(error(Command::ListWorkspaces{project, 100, std::nullopt, false}),
            RepositoryError::corrupt("specification"));

  // A claim gives the unreadable Workspace's item up for good and claims the
  // next one; the Workspace itself still reads as corrupt.
  start_epoch(2000);
  // Makes the unreadable Workspace due at 100 and the other at 200. The claim at 2000 must come
  // upon the bad item first and get past it to reach the good one.
  sql("UPDATE work_items SET next_attempt_ms=CASE WHEN workspace_id=" + literal(bad.to_string()) +
      " THEN 100 ELSE 200 END");
  auto claimed = ok<Reply::Claimed>(Command::ClaimWork{epoch, AttemptId::generate(), 2000});
  ASSERT_TRUE(claimed.claim);
  EXPECT_EQ((*claimed.claim)->workspace.spec.id, good);
  EXPECT_EQ(work(bad).state, WorkState::Failed);
  EXPECT_EQ(error(Command::GetWorkspace{bad}), RepositoryError::corrupt("specification"));

  // So is an item whose Workspace moved to another generation.
  auto moved = add_workspace(project);
  // Changes the generation in the Workspace alone. Its work item keeps the one it was created
  // with, and the two no longer agree although each row can be read by itself.
  plant("workspaces", "generation=2", "id=" + literal(moved.to_string()));
  // Takes the item claimed above out of the queue and empties its attempt columns in the same
  // statement, so that the moved Workspace has the only item left to claim.
  sql("UPDATE work_items SET state='failed',attempt_epoch=NULL,attempt_id=NULL WHERE workspace_id=" +
      literal(good.to_string()));
  claimed = ok<Reply::Claimed>(Command::ClaimWork{epoch, AttemptId::generate(), 2000});
  // Giving up the last item ends in a successful reply without a claim, not in an error.
  EXPECT_FALSE(claimed.claim);
  auto given_up = work(moved);
  EXPECT_EQ(given_up.state, WorkState::Failed);
  EXPECT_EQ(operation(*given_up.operation_id).failure, Failure{"record_unreadable"});
}

// --- projects, credentials, operations and work items ---------------------------

TEST_F(RowDecoding, ProjectRows) {
  // The writer accepts a source of blanks, so this is well-formed JSON of the right shape. Only
  // the validation after decoding can refuse it.
  auto blank_source = records::to_json(*git_source("   "));
  ASSERT_TRUE(blank_source);
  const std::vector<Corruption> cases = {
      {"name='   '", "validation"},
      {"name=''", "validation"},
      {"source_json='{\"Git\":1}'", "JSON"},
      {"source_json='\"Git\"'", "JSON"},
      {"source_json=" + literal(*blank_source), "validation"},
      {"updated_ms=created_ms-1", "timestamp"},
      {"created_ms=-5,updated_ms=-5", "validation"},
      {"updated_ms=created_ms", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    auto id = create_project(git_source());
    plant("projects", c.assignments, "id=" + literal(id.to_string()));
    expect_decoding(exec(Command::GetProject{id}), c.label);
    // The listing decodes all the projects stored, so the one damaged row decides its answer. That
    // is also why the row has to be repaired at the end of each pass: left as it is, it would make
    // the listing of every later case fail.
    expect_decoding(exec(Command::ListProjects{100, std::nullopt}), c.label);
    // Restore a readable row for the next case's listing.
    plant("projects", "name='p',source_json=NULL,created_ms=1,updated_ms=1", "id=" + literal(id.to_string()));
  }
}

TEST_F(RowDecoding, CredentialRows) {
  const auto id = ensure_credential();
  // Carries the same identifier, key and time that the restoring statement writes, so the commands
  // below differ from the stored row only by the planted damage.
  const CredentialRecord stored{id, key_one, 1000};
  const std::vector<Corruption> cases = {
      {"public_key=public_key||' node@host'", "credential"},
      {"public_key=public_key||' '", "credential"},
      {"public_key='ssh-rsa AAAA'", "credential"},
      {"purpose='other'", "credential"},
      {"created_ms=-1", "validation"},
      {"id=upper(id)", "canonical UUID"},
  };
  // Writes all the columns that a case can change, the identifier included, because one of the
  // cases turns that to upper case.
  const std::string restore = "id=" + literal(id.to_string()) + ",purpose='workspace_probe',public_key=" +
                              literal(key_one) + ",created_ms=1000";
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    // The condition 1 matches the row whatever its identifier has become. A condition on id would
    // miss it after id=upper(id), and the restoring statement would change nothing.
    plant("credentials", c.assignments, "1");
    expect_decoding(exec(Command::EnsureCredential{stored}), c.label);
    plant("credentials", restore, "1");
  }
  // The same damage again for the two other ways to read a credential, by identifier and as the
  // probe credential.
  plant("credentials", "public_key=public_key||' node@host'", "1");
  EXPECT_EQ(error(Command::GetCredential{id}), RepositoryError::corrupt("credential"));
  EXPECT_EQ(error(Command::FindProbeCredential{}), RepositoryError::corrupt("credential"));
}

TEST_F(RowDecoding, OperationRows) {
  // A state is accepted with a capital first letter, but not in capitals throughout. A phase is
  // accepted only as "Readiness" and not in lower case.
  const std::vector<Corruption> cases = {
      {"state='Succeeded'", nullptr},
      {"state='SUCCEEDED'", "enum"},
      {"state=''", "enum"},
      {"state='done'", "enum"},
      {"phase='Readiness'", nullptr},
      {"phase='readiness'", "enum"},
      {"error_json='{\"code\":\"Bad\"}'", "validation"},
      {"error_json='{\"code\":\"x\",\"extra\":1}'", "JSON"},
      {"error_json='{\"code\":\"probe_failed\"}  '", nullptr},
      {"generation=0", "generation"},
      {"workspace_id=upper(workspace_id)", "canonical UUID"},
      {"updated_ms=created_ms-1", "timestamp"},
      {"created_ms=-1,updated_ms=-1", "validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    core::WorkspaceId ws;
    auto accepted = create_workspace(&ws);
    plant("operations", c.assignments, "id=" + literal(accepted.operation_id->to_string()));
    auto reply = exec(Command::GetOperation{*accepted.operation_id});
    expect_decoding(reply, c.label);
    // For this case a success alone says little, so the decoded value is compared too.
    if (reply && std::string_view(c.assignments) == "state='Succeeded'") {
      EXPECT_EQ(reply->get<Reply::Operation>()->operation.state, OperationState::Succeeded);
    }
  }
}

TEST_F(RowDecoding, WorkItemRows) {
  // A running item needs both the epoch and the attempt, and one without the other is refused as a
  // broken claim. An attempt_count of 8 is the highest that decodes: 9 is read and contradicts the
  // claim rules, while 300 and -1 are already refused as column values.
  const std::vector<Corruption> cases = {
      {"state='running'", "work claim"},
      {"state='running',attempt_epoch='{epoch}'", "work claim"},
      {"state='running',attempt_id='{epoch}'", "work claim"},
      {"state='running',attempt_epoch='{epoch}',attempt_id='{epoch}'", nullptr},
      {"attempt_count=8", nullptr},
      {"attempt_count=9", "work claim"},
      {"attempt_count=300", "column"},
      {"attempt_count=-1", "column"},
      {"next_attempt_ms=-1", "validation"},
      {"state='IDLE'", "enum"},
      {"state='waiting'", "enum"},
      {"generation=0", "generation"},
      {"operation_id=upper(operation_id)", "canonical UUID"},
      {"attempt_epoch='{'||'{epoch}'||'}'", "canonical UUID"},
      {"attempt_id='00000000-0000-0000-0000-000000000000'", "UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    core::WorkspaceId ws;
    create_workspace(&ws);
    plant("work_items", c.assignments, "workspace_id=" + literal(ws.to_string()));
    expect_decoding(exec(Command::GetWork{ws}), c.label);
  }
}

TEST_F(RowDecoding, ReplayRows) {
  core::WorkspaceId ws;
  create_workspace(&ws);
  // The key of a project deletion is stored in a table of its own. One such request is enough,
  // since a single case damages that table.
  auto project_key = replay_key("DELETE /v1/projects/x");
  auto project = create_project();
  ok<Reply::Accepted>(Command::DeleteProject{project_key, project, 2000});

  struct Case {
    const char* table;
    std::string assignments;
    RepositoryError expected;
  };
  const Case cases[] = {
      {"idempotency", "http_status=203", RepositoryError::corrupt("replay status")},
      {"idempotency", "http_status=500", RepositoryError::corrupt("replay status")},
      {"idempotency", "accepted_generation=0", RepositoryError::corrupt("accepted generation")},
      {"idempotency", "accepted_generation=9007199254740992", RepositoryError::corrupt("accepted generation")},
      {"idempotency", "operation_id=upper(operation_id)", RepositoryError::corrupt("canonical UUID")},
      {"idempotency", "workspace_id='00000000-0000-0000-0000-000000000000'", RepositoryError::corrupt("UUID")},
      {"project_delete_idempotency", "project_id=upper(project_id)", RepositoryError::corrupt("canonical UUID")},
  };
  // Each case corrupts the row of its own Workspace request.
  auto workspace_request = [&] {
    // Reads the Workspace again for each request, because the one before changed it. The
    // generation has to be the current one, and the desired state is turned from running to
    // stopped or back, so that every request is a real change and leaves a row under its own key.
    auto current = workspace(ws);
    auto change = Command::SetWorkspaceDesired{replay_key("POST /state"), ws, current.generation,
                                               OperationId::generate(), 3000, false,
                                               current.desired_state == core::WorkspaceDesiredState::Stopped
                                                   ? core::WorkspaceDesiredState::Running
                                                   : core::WorkspaceDesiredState::Stopped};
    ok<Reply::Accepted>(change);
    return change.key;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignments);
    // A Workspace case makes its request just before the damage, so the damaged row of an earlier
    // case plays no part.
    auto key = std::string_view(c.table) == "idempotency" ? workspace_request() : project_key;
    plant(c.table, c.assignments, "key=" + literal(key.id.to_string()));
    // Sends the same key again. The stored answer must be refused as corrupt and not repeated with
    // the damaged value.
    EXPECT_EQ(error(Command::Replay{key}), c.expected);
  }
}

// --- the readers and writers themselves ------------------------------------------

TEST_F(RowDecoding, ColumnsAreReadByNameAndType) {
  // The queries below select constants and touch no table, so each column gets exactly the type
  // that the case needs, whatever a table would allow or convert.
  auto& c = db->connection();
  // Used as a valid identifier in the cases, so that only the column a case is about can be
  // refused. The order of the columns and an additional one make no difference. A missing column,
  // a NULL name or number, and a number stored as a fraction or as text all give the label
  // "column".
  const std::string id = literal(platform::Uuid::random_v4().to_string());
  // A null label: the row decodes.
  const std::pair<std::string, const char*> cases[] = {
      {"SELECT " + id + " AS id,'p' AS name,NULL AS source_json,1 AS created_ms,1 AS updated_ms", nullptr},
      {"SELECT 5 AS updated_ms,1 AS created_ms,'p' AS name," + id + " AS id,NULL AS source_json,'x' AS more",
       nullptr},
      {"SELECT " + id + " AS id,'p' AS name,NULL AS source_json,1 AS created_ms", "column"},
      {"SELECT 7 AS id,'p' AS name,NULL AS source_json,1 AS created_ms,1 AS updated_ms", "column"},
      {"SELECT NULL AS id,'p' AS name,NULL AS source_json,1 AS created_ms,1 AS updated_ms", "column"},
      {"SELECT " + id + " AS id,'p' AS name,NULL AS source_json,1.5 AS created_ms,2 AS updated_ms", "column"},
      {"SELECT " + id + " AS id,'p' AS name,NULL AS source_json,'1' AS created_ms,1 AS updated_ms", "column"},
      {"SELECT " + id + " AS id,'p' AS name,1 AS source_json,1 AS created_ms,1 AS updated_ms", "column"},
  };
  for (const auto& [query, label] : cases) {
    SCOPED_TRACE(query);
    auto record = records::one(c, query, records::project);
    if (!label) {
      EXPECT_TRUE(record) << record.error().message();
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), RepositoryError::corrupt(label));
    }
  }
  // The condition 0 selects nothing. No row is a different answer from a row that cannot be read:
  // NotFound, not Corrupt.
  auto none = records::one(c, "SELECT * FROM projects WHERE 0", records::project);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), RepositoryError(Kind::NotFound));
}

TEST_F(RowDecoding, OneDecodesOnlyTheFirstRow) {
  auto first = create_project();
  auto second = create_project();
  // The identifiers need not come in the order of creation, so the two are sorted here. The damage
  // then goes to the row that the query returns second.
  auto smaller = std::min(first, second);
  auto larger = std::max(first, second);
  plant("projects", "name=''", "id=" + literal(larger.to_string()));
  auto record = records::one(db->connection(), "SELECT * FROM projects ORDER BY id", records::project);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->id, smaller);
  // The same query through many reaches the second row as well, and its damage fails the whole
  // list instead of shortening it.
  auto all = records::many(db->connection(), "SELECT * FROM projects ORDER BY id", records::project);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), RepositoryError::corrupt("validation"));
}

TEST(RecordValues, IdentifierTexts) {
  const std::string canonical = platform::Uuid::random_v4().to_string();
  std::string upper = canonical;
  // The cast is needed because toupper is undefined for a negative value, which a plain char can
  // hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string simple = canonical;
  std::erase(simple, '-');
  // "canonical UUID" answers a text that names a UUID in another form, such as capitals, no
  // hyphens, braces or a URN. "UUID" answers one that gives no usable UUID at all: the nil UUID, a
  // text cut short and the empty text.
  const std::pair<std::string, const char*> cases[] = {
      {canonical, nullptr},
      {upper, "canonical UUID"},
      {simple, "canonical UUID"},
      {"{" + canonical + "}", "canonical UUID"},
      {"urn:uuid:" + canonical, "canonical UUID"},
      {"00000000-0000-0000-0000-000000000000", "UUID"},
      {canonical.substr(1), "UUID"},
      {"", "UUID"},
  };
  for (const auto& [text, label] : cases) {
    auto parsed = records::uuid(text);
    if (label) {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error(), RepositoryError::corrupt(label)) << text;
    } else {
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(parsed->to_string(), canonical);
    }
  }
  // Together with the check after the loop this pins the range to 1 up to Generation::max, both
  // included. The explicit types are needed because the values of a braced list in such a loop
  // must all have one type.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, Generation::max + 1}) {
    EXPECT_EQ(error_of(records::generation(value)), RepositoryError::corrupt("generation")) << value;
  }
  EXPECT_EQ(records::generation(Generation::max)->value(), Generation::max);
}

TEST(RecordValues, EnumerationTextsRoundTrip) {
  for (auto phase : platform::json::EnumNames<Phase>::names) {
    auto value = records::enumeration<Phase>(phase);
    ASSERT_TRUE(value) << phase;
    // The writer gives a result that may be an error, so the comparison holds only when there is a
    // text and it equals the name.
    EXPECT_EQ(records::tag(*value), std::string(phase));
  }
  for (auto name : platform::json::EnumNames<OperationPhase>::names) {
    auto value = records::enumeration<OperationPhase>(name);
    ASSERT_TRUE(value) << name;
    EXPECT_EQ(records::tag(*value), std::string(name));
  }
  // These enumerations are stored in lower case, with a writer and a reader of their own. sql_text
  // gives the same text a second way, so the pair cannot agree on a wrong spelling unnoticed.
  for (auto allocation : {Allocation::Unrequested, Allocation::Requested, Allocation::Confirmed}) {
    auto text = records::lower(allocation);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, sql_text(allocation));
    EXPECT_EQ(records::enum_lower<Allocation>(*text), allocation);
  }
  for (auto state : {OperationState::Pending, OperationState::Running, OperationState::Succeeded,
                     OperationState::Failed, OperationState::Superseded}) {
    auto text = records::lower(state);
    ASSERT_TRUE(text);
    EXPECT_EQ(records::enum_lower<OperationState>(*text), state);
  }
  // The name must match exactly: neither another case, nor the quotes of a JSON string, nor a
  // blank at the end is overlooked.
  for (const char* refused : {"", "ready", "READY", "\"Ready\"", "Ready "}) {
    EXPECT_EQ(error_of(records::enumeration<Phase>(refused)), RepositoryError::corrupt("enum")) << refused;
  }

  // A variant that carries data has no column text.
  auto failed = records::tag(core::DeploymentState::failed(core::DeploymentFailureKind::Timeout));
  ASSERT_FALSE(failed);
  // The failure comes while writing, so it is reported as an invalid request. Corrupt is the
  // answer for values that were read.
  EXPECT_EQ(failed.error(), RepositoryError::invalid_request("enum"));
  EXPECT_EQ(records::tag(core::DeploymentState(core::DeploymentState::Kind::Stopped)), std::string("Stopped"));
}

TEST(RecordValues, JsonTextsHoldExactlyOneValue) {
  // Blanks, tabs and line breaks are allowed around the value. Anything else after it is refused,
  // be it a second value or a single letter, and so are an empty text, one that breaks off and an
  // array where an object belongs.
  const std::pair<const char*, bool> cases[] = {
      {"{\"code\":\"x\"}", true},   {"{\"code\":\"x\"} \n\t", true},   {" {\"code\":\"x\"}", true},
      {"{\"code\":\"x\"} {}", false}, {"{\"code\":\"x\"}x", false},     {"", false},
      {"{\"code\":\"x\"", false},     {"[\"x\"]", false},
  };
  for (const auto& [text, readable] : cases) {
    auto value = records::decode<Failure>(text);
    EXPECT_EQ(value.has_value(), readable) << text;
    if (!readable) {
      EXPECT_EQ(error_of(value), RepositoryError::corrupt("JSON")) << text;
    }
  }
  // What the writer produces, the reader takes back.
  auto text = records::to_json(*git_source());
  ASSERT_TRUE(text);
  // git_source() is called a second time, so the comparison is by value against a source that was
  // never written out.
  EXPECT_EQ(records::decode<core::ProjectSource>(*text), *git_source());
}

}  // namespace
}  // namespace calderix::testing
