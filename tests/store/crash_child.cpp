// Child process of the crash test: creates Workspaces through the store as
// fast as it can and prints one line per acknowledged creation, until it is
// killed.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "core/crypto.hpp"
#include "store/worker.hpp"

using namespace calderix;
using service::Command;
using service::Reply;

namespace {

// Fixed identities, so that every run after a kill finds the same project
// and credential.
const core::ProjectId project = *core::ProjectId::parse("11111111-2222-4333-8444-555555555555");
const service::CredentialId credential = *service::CredentialId::parse("66666666-7777-4888-8999-aaaaaaaaaaaa");
const core::Uuid project_key = *core::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
constexpr const char* public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";

void say(const std::string& line) {
  std::string out = line + "\n";
  // One write per line: nothing is buffered when the kill comes.
  (void)!::write(1, out.data(), out.size());
}

core::Task<int> run(const std::string& state_dir) {
  auto opened = co_await store::SqliteStore::open(state_dir);
  if (!opened) {
    say("open-failed " + std::string(opened.error().code()));
    co_return 1;
  }
  auto store = *opened;
  Command ensure = Command::EnsureCredential{service::CredentialRecord{credential, public_key, 1}};
  auto ensured = co_await store->execute(std::move(ensure));
  Command create_project = service::CreateProject{
      service::ReplayKey{"POST /v1/projects", core::crypto::sha256_hex("project"), project_key}, project, "crash",
      std::nullopt, 1};
  auto created = co_await store->execute(std::move(create_project));
  if (!ensured || !created) {
    say("setup-failed");
    co_return 1;
  }
  say("ready");
  for (std::int64_t n = 0;; ++n) {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project;
    spec.name = "w" + std::to_string(n);
    spec.resources = core::WorkspaceResources{1, 512, 5};
    spec.user_keys = {public_key};
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = core::json::Object{};
    binding.request_sha256 = std::string(64, 'b');
    binding.credential_id = credential;
    service::ReplayKey key{"POST /v1/projects/" + project.to_string() + "/workspaces",
                           core::crypto::sha256_hex(spec.name), core::Uuid::random_v4()};
    auto operation = service::OperationId::generate();
    Command command = Command::CreateWorkspace{spec, key, binding, operation, 1000 + n};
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
      io, [&]() -> core::Task<void> { status = co_await run(state_dir); }, boost::asio::detached);
  io.run();
  return status;
}
