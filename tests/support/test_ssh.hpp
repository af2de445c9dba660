// The test ssh (test_ssh.py) first on the search path while the object
// lives, logging in to the stand-in Incus's guests, together with a node
// probe key pair made by the real ssh-keygen. Construct it before any
// thread of the test starts: it changes PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

class TestSsh {
 public:
  explicit TestSsh(const IncusStandin& standin);
  ~TestSsh();
  TestSsh(const TestSsh&) = delete;
  TestSsh& operator=(const TestSsh&) = delete;

  // The probe private key (mode 0600) and its public key, one line with a
  // comment as ssh-keygen writes it.
  const std::filesystem::path& identity() const { return identity_; }
  const std::string& public_key() const { return public_key_; }

  // How the next runs end: a real login check (the default), a run that
  // never ends, or an exit with the status after the arguments were
  // checked.
  void login();
  void hang();
  void exit_with(int status);

  // Every run so far: "argv", "known_hosts" (path), "known_hosts_text",
  // "verdict" ("login" for a successful one), "pid".
  std::vector<platform::json::Value> runs() const;

 private:
  void configure(const std::string& mode, int status);

  TempDir dir_;
  std::filesystem::path control_;
  std::filesystem::path identity_;
  std::string public_key_;
  std::string saved_path_;
  bool had_path_ = false;
};

}  // namespace calderix::testing
