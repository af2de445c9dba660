// Child process of the crash test: starts a daemon epoch, then creates
// Workspaces through the store as fast as it can and drives each due work
// item through a claim, an allocation and a final failure, printing one line
// per acknowledged change, until it is killed. Retiring the items keeps the
// work queues below their capacity, so every run keeps committing.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/crypto.hpp"
#include "store/worker.hpp"

using namespace calderix;
using service::Command;
using service::Reply;

namespace {

// Fixed identities, so that every run after a kill finds the same project
// and credential.
const core::ProjectId project = *core::ProjectId::parse("11111111-2222-4333-8444-555555555555");
const service::CredentialId credential = *service::CredentialId::parse("66666666-7777-4888-8999-aaaaaaaaaaaa");
const platform::Uuid project_key = *platform::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
constexpr const char* public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";

void say(const std::string& line) {
  std::string out = line + "\n";
  // One write per line: nothing is buffered when the kill comes.
  (void)!::write(1, out.data(), out.size());
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims the next due Workspace item, if any, and gives it up for good.
// Commands are named before they are awaited: GCC 12 mishandles temporaries
// inside a co_await expression.
platform::Task<void> retire_next_item(store::SqliteStore& store, const service::BootId& epoch) {
  Command claim_command = Command::ClaimWork{epoch, service::AttemptId::generate(), now_ms()};
  auto claimed = co_await store.execute(std::move(claim_command));
  if (!claimed) co_return;
  const auto* reply = claimed->get<Reply::Claimed>();
  if (!reply || !reply->claim) co_return;
  const service::Claim& claim = **reply->claim;
  const service::AttemptFence fence{claim.workspace.spec.id, claim.work.generation, *claim.work.attempt_epoch,
                                    *claim.work.attempt_id, claim.workspace.desired_state};
  Command allocate =
      Command::RecordAllocation{fence, service::Allocation::Requested, service::OperationPhase::Provision, now_ms()};
  auto allocated = co_await store.execute(std::move(allocate));
  (void)allocated;
  Command fail = Command::FailWork{fence, service::Failure{"crash_test"}, false, 0, now_ms()};
  auto failed = co_await store.execute(std::move(fail));
  if (!failed) co_return;
  const auto* applied = failed->get<Reply::Applied>();
  if (applied && applied->applied) say("failed " + fence.workspace_id.to_string());
}

platform::Task<int> run(const std::string& state_dir) {
  auto opened = co_await store::SqliteStore::open(state_dir);
  if (!opened) {
    say("open-failed " + std::string(opened.error().code()));
    co_return 1;
  }
  auto store = *opened;
  Command ensure = Command::EnsureCredential{service::CredentialRecord{credential, public_key, 1}};
  auto ensured = co_await store->execute(std::move(ensure));
  Command create_project = service::CreateProject{
      service::ReplayKey{"POST /v1/projects", platform::crypto::sha256_hex("project"), project_key}, project, "crash",
      std::nullopt, 1};
  auto created = co_await store->execute(std::move(create_project));
  if (!ensured || !created) {
    say("setup-failed");
    co_return 1;
  }
  const auto epoch = service::BootId::generate();
  Command start = Command::StartEpoch{epoch, now_ms()};
  auto started = co_await store->execute(std::move(start));
  if (!started) {
    say("setup-failed");
    co_return 1;
  }
  // Accepted as the daemon's start is, so that SQLite's own checkpoints
  // come among the commits that a kill may interrupt.
  auto accepting = store->accept();
  if (!co_await std::move(accepting)) {
    say("setup-failed");
    co_return 1;
  }
  say("ready");
  for (std::int64_t n = 0;; ++n) {
    auto retiring = retire_next_item(*store, epoch);
    co_await std::move(retiring);
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project;
    spec.name = "w" + std::to_string(n);
    spec.resources = core::WorkspaceResources{1, 512, 5};
    spec.user_keys = {public_key};
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = platform::json::Object{};
    binding.request_sha256 = std::string(64, 'b');
    binding.credential_id = credential;
    service::ReplayKey key{"POST /v1/projects/" + project.to_string() + "/workspaces",
                           platform::crypto::sha256_hex(spec.name), platform::Uuid::random_v4()};
    auto operation = service::OperationId::generate();
    Command command = Command::CreateWorkspace{spec, key, binding, operation, now_ms()};
    auto reply = co_await store->execute(std::move(command));
    if (!reply) {
      // Back-pressure or a transient failure: nothing was acknowledged.
      continue;
    }
    const auto* accepted = reply->get<Reply::Accepted>();
    if (!accepted) co_return 1;
    say("ack " + key.id.to_string() + " " + key.scope + " " + key.digest + " " + spec.id.to_string() + " " +
        operation.to_string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  boost::asio::io_context io;
  int status = 0;
  const std::string state_dir = argv[1];
  boost::asio::co_spawn(
      io, [&]() -> platform::Task<void> { status = co_await run(state_dir); }, boost::asio::detached);
  io.run();
  return status;
}
