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
  std::optional<CredentialRecord> first;
  if (!found.empty()) first = std::move(found.front());
  return Reply(Reply::ProbeCredential{std::move(first)});
}

}  // namespace calderix::store::commands
