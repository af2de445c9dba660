// The node's probe credential: recorded once, immutable after.
#include "core/ssh.hpp"
#include "platform/try.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

Expected<Reply> handle(sqlite::Connection& c, Command::EnsureCredential& p) {
  const CredentialRecord& given = p.credential;
  if (given.id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(given.created_ms));
  auto canonical = core::canonical_ssh_public_key(given.public_key);
  if (!canonical || *canonical != given.public_key) return invalid("canonical credential key");
  CALDERIX_TRY(stored, rec::many(c, "SELECT * FROM credentials", rec::credential));
  if (stored.empty()) {
    CALDERIX_CHECK(rec::run(c, "INSERT INTO credentials VALUES(?1,'workspace_probe',?2,?3)", given.id.to_string(),
                            given.public_key, given.created_ms));
    return Reply(Reply::Credential{given});
  }
  if (stored.front().id != given.id || stored.front().public_key != given.public_key) {
    return invalid("immutable node credential");
  }
  return Reply(Reply::Credential{std::move(stored.front())});
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetCredential& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(credential, rec::one(c, "SELECT * FROM credentials WHERE id=?1", rec::credential, p.id.to_string()));
  return Reply(Reply::Credential{std::move(credential)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::FindProbeCredential&) {
  CALDERIX_TRY(found, rec::many(c, "SELECT * FROM credentials WHERE purpose='workspace_probe'", rec::credential));
  if (found.empty()) return Reply(Reply::ProbeCredential{});
  // Every use reads the credential by its identifier (a Workspace's binding
  // names it): one that cannot be read so is no credential the node can
  // use, and finding it says so already.
  auto by_id = rec::one(c, "SELECT * FROM credentials WHERE id=?1", rec::credential, found.front().id.to_string());
  if (!by_id && by_id.error().kind() == RepositoryError::Kind::NotFound) return rec::corrupt("credential");
  CALDERIX_TRY(credential, std::move(by_id));
  return Reply(Reply::ProbeCredential{std::move(credential)});
}

}  // namespace calderix::store::commands
