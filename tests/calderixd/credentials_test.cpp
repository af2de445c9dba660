// The node's probe credential on real temporary files, with the real
// ssh-keygen; stand-in ssh-keygen scripts only where the real one cannot be
// made to misbehave (hanging, printing too much or printing non-UTF-8).
#include "calderixd/credentials.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/stop.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/held_pool.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;
using service::CredentialRecord;
using testing::run_task;

// An executable shell script in the directory; returns its path.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

void set_mode(const fs::path& file, mode_t mode) { ASSERT_EQ(::chmod(file.c_str(), mode), 0); }

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  return out;
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(dir_.path() / "state"); }
  void TearDown() override { close(); }

  // Opens a store on a fresh state directory, closing the one before.
  void open(const fs::path& state) {
    close();
    state_ = state;
    auto opened = run_task(store::SqliteStore::open(state_));
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
  }
  void close() {
    if (store_) run_task(store_->shutdown());
    store_.reset();
  }

  fs::path state() const { return state_; }
  fs::path credentials() const { return state() / "credentials"; }

  CredentialResult<CredentialRecord> ensure(const Credentials& handle) {
    return run_task(handle.ensure(*store_, clock_));
  }

  std::optional<CredentialRecord> recorded() {
    service::Command find = service::Command::FindProbeCredential{};
    return testing::expect_reply<service::Reply::ProbeCredential>("FindProbeCredential",
                                                                 run_task(store_->execute(std::move(find))))
        .credential;
  }

  // A second, valid Ed25519 key made by the real ssh-keygen.
  fs::path other_key() {
    const fs::path key = dir_.path() / "other";
    const std::string command = "ssh-keygen -q -t ed25519 -N '' -f " + key.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return key;
  }

  testing::TempDir dir_;
  fs::path state_;
  std::shared_ptr<store::SqliteStore> store_;
  service::Clock clock_{1'700'000'000'000, service::Clock::Monotonic::now()};
};

TEST_F(CredentialsTest, FirstCreationLeavesOnePrivateKeyAndRecordsItsPublicHalf) {
  const Credentials handle(state());
  auto created = ensure(handle);
  ASSERT_TRUE(created.has_value());

  struct stat dir_status {};
  ASSERT_EQ(::lstat(credentials().c_str(), &dir_status), 0);
  EXPECT_EQ(dir_status.st_mode & 07777, 0700u);
  // One file named by the identifier: no staging directory, no public key.
  EXPECT_EQ(entries(credentials()), std::vector<fs::path>{created->id.to_string()});
  struct stat key_status {};
  ASSERT_EQ(::lstat(handle.path(created->id).c_str(), &key_status), 0);
  EXPECT_TRUE(S_ISREG(key_status.st_mode));
  EXPECT_EQ(key_status.st_mode & 07777, 0600u);

  EXPECT_TRUE(created->public_key.starts_with("ssh-ed25519 "));
  EXPECT_EQ(created->public_key.find(' ', 12), std::string::npos) << "no comment";
  EXPECT_GE(created->created_ms, 1'700'000'000'000);
  EXPECT_EQ(recorded(), *created);
  auto derived = run_task(handle.public_key(created->id));
  EXPECT_EQ(derived, created->public_key);
}

TEST_F(CredentialsTest, LaterCallsReuseTheRecordedCredential) {
  const Credentials handle(state());
  auto first = ensure(handle);
  ASSERT_TRUE(first.has_value());
  // A key generation now would fail: only the "-y" check may run.
  const fs::path log = dir_.path() / "calls";
  const fs::path logging =
      script(dir_.path(), "logging-keygen",
             "echo \"$1\" >> " + log.string() + "\n[ \"$1\" = -y ] && exec ssh-keygen \"$@\"\nexit 1");
  const Credentials again(state(), KeygenOptions{logging.string()});
  auto second = ensure(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(entries(credentials()).size(), 1u);
  std::ifstream calls(log);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(calls, line)) seen.push_back(line);
  EXPECT_EQ(seen, std::vector<std::string>{"-y"});
}

// Whatever happens to the key file, its directory or ssh-keygen after the
// credential was made, the next call fails and nothing is replaced.
TEST_F(CredentialsTest, AnyTamperingMakesTheCredentialUnavailable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& key, const fs::path& scratch)> tamper;
    // The ssh-keygen body for the verification run, when not the real one.
    std::optional<std::string> keygen = std::nullopt;
    // A run that ends by itself gets all the time a loaded machine may
    // need, so that it fails for its own fault; only the run that never
    // ends is cut short by the limit.
    std::chrono::milliseconds limit = std::chrono::milliseconds(60000);
  };
  const std::vector<Case> cases = {
      {"key file replaced by a symbolic link to a valid key",
       [](const fs::path& key, const fs::path& scratch) {
         fs::rename(key, scratch / "moved");
         fs::create_symlink(scratch / "moved", key);
       }},
      {"key file mode 0640", [](const fs::path& key, const fs::path&) { set_mode(key, 0640); }},
      {"key file mode 0400", [](const fs::path& key, const fs::path&) { set_mode(key, 0400); }},
      {"key file grown beyond 16384 bytes",
       [](const fs::path& key, const fs::path&) { std::ofstream(key, std::ios::app) << std::string(16384, '\n'); }},
      {"key file missing", [](const fs::path& key, const fs::path&) { fs::remove(key); }},
      {"key file replaced by a directory",
       [](const fs::path& key, const fs::path&) {
         fs::remove(key);
         fs::create_directory(key);
         set_mode(key, 0600);
       }},
      {"credentials directory mode 0755",
       [](const fs::path& key, const fs::path&) { set_mode(key.parent_path(), 0755); }},
      {"credentials directory replaced by a symbolic link",
       [](const fs::path& key, const fs::path& scratch) {
         fs::rename(key.parent_path(), scratch / "moved-dir");
         fs::create_directory_symlink(scratch / "moved-dir", key.parent_path());
       }},
      {"ssh-keygen hangs", [](const fs::path&, const fs::path&) {}, "sleep 30", std::chrono::milliseconds(300)},
      {"ssh-keygen prints 2049 bytes", [](const fs::path&, const fs::path&) {},
       "head -c 2049 /dev/zero | tr '\\0' a"},
      {"ssh-keygen prints non-UTF-8", [](const fs::path&, const fs::path&) {},
       "ssh-keygen \"$@\" | tr -d '\\n'; printf '\\377\\n'"},
      {"ssh-keygen exits 1", [](const fs::path&, const fs::path&) {}, "ssh-keygen \"$@\"; exit 1"},
      {"ssh-keygen missing", [](const fs::path&, const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = dir_.path() / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directory(scratch);
    open(scratch / "state");
    const Credentials handle(state());
    auto created = ensure(handle);
    ASSERT_TRUE(created.has_value());
    const fs::path key = handle.path(created->id);
    c.tamper(key, scratch);

    KeygenOptions options;
    options.limit = c.limit;
    if (c.keygen) {
      options.program = c.keygen->empty() ? (scratch / "absent").string()
                                          : script(scratch, "fake-keygen", *c.keygen).string();
    }
    const Credentials checking(state(), options);
    auto outcome = ensure(checking);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code(), "credential_unavailable");
    EXPECT_FALSE(outcome.error().retryable());
    EXPECT_EQ(recorded(), *created) << "the recorded credential is never replaced";
  }
}

TEST_F(CredentialsTest, ARefusalNamesTheFileAndTheRuleItBreaks) {
  // Worded as the start-up and the device-key registry word theirs, so that
  // the operator reads the same words for the same fault wherever it is met.
  struct Case {
    std::string name;
    std::function<void(const fs::path& key, const fs::path& scratch)> tamper;
    bool directory;     // the fault is the credentials directory's, else the key file's
    std::string error;  // what the refusal says is wrong there
    std::optional<std::string> keygen = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"key file mode 0644", [](const fs::path& key, const fs::path&) { set_mode(key, 0644); }, false,
       "mode 0644, want 0600"},
      {"key file replaced by a symbolic link",
       [](const fs::path& key, const fs::path& scratch) {
         fs::rename(key, scratch / "moved");
         fs::create_symlink(scratch / "moved", key);
       },
       false, "a symbolic link"},
      {"key file grown beyond 16384 bytes", [](const fs::path& key, const fs::path&) { fs::resize_file(key, 16385); },
       false, "16385 bytes, want at most 16384"},
      {"key file missing", [](const fs::path& key, const fs::path&) { fs::remove(key); }, false,
       "No such file or directory"},
      {"credentials directory mode 0755",
       [](const fs::path& key, const fs::path&) { set_mode(key.parent_path(), 0755); }, true, "mode 0755, want 0700"},
      {"credentials directory replaced by a symbolic link",
       [](const fs::path& key, const fs::path& scratch) {
         fs::rename(key.parent_path(), scratch / "moved-dir");
         fs::create_directory_symlink(scratch / "moved-dir", key.parent_path());
       },
       true, "a symbolic link"},
      {"another valid key in place",
       [this](const fs::path& key, const fs::path&) {
         fs::copy_file(other_key(), key, fs::copy_options::overwrite_existing);
         set_mode(key, 0600);
       },
       false, "not the key the store records"},
      {"ssh-keygen exits 1", [](const fs::path&, const fs::path&) {}, false, "ssh-keygen exited with status 1",
       "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = dir_.path() / ("named-" + std::to_string(&c - cases.data()));
    fs::create_directory(scratch);
    open(scratch / "state");
    auto created = ensure(Credentials(state()));
    ASSERT_TRUE(created.has_value());
    const fs::path key = Credentials(state()).path(created->id);
    c.tamper(key, scratch);

    KeygenOptions options;
    if (c.keygen) options.program = script(scratch, "fake-keygen", *c.keygen).string();
    auto outcome = ensure(Credentials(state(), options));
    ASSERT_FALSE(outcome.has_value());
    const auto& fault = outcome.error().credential_fault();
    ASSERT_TRUE(fault) << outcome.error().cause();
    EXPECT_EQ(fault->path.string(), (c.directory ? credentials() : key).string());
    EXPECT_EQ(fault->error, c.error);
    EXPECT_EQ(outcome.error().cause(), c.error + " (" + fault->path.string() + ")");
  }
}

TEST_F(CredentialsTest, AKeyFileOfAnotherOwnerIsNamedSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the file to another user";
  auto created = ensure(Credentials(state()));
  ASSERT_TRUE(created.has_value());
  const fs::path key = Credentials(state()).path(created->id);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  auto outcome = ensure(Credentials(state()));
  ASSERT_FALSE(outcome.has_value());
  const auto& fault = outcome.error().credential_fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->path.string(), key.string());
  EXPECT_EQ(fault->error, "owner uid 65534, want 0");
}

TEST_F(CredentialsTest, AStoreThatCannotAnswerIsTheCause) {
  // The store's own error, so that the request's log line can name it.
  const Credentials handle(state());
  ASSERT_TRUE(run_task(store_->shutdown()));
  auto outcome = ensure(handle);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code(), "credential_unavailable");
  ASSERT_TRUE(outcome.error().store_error());
  EXPECT_EQ(outcome.error().store_error()->kind(), service::RepositoryError::Kind::StoreUnavailable);
}

TEST_F(CredentialsTest, AnotherValidKeyInPlaceDoesNotMatch) {
  const Credentials handle(state());
  auto created = ensure(handle);
  ASSERT_TRUE(created.has_value());
  const fs::path key = handle.path(created->id);
  fs::copy_file(other_key(), key, fs::copy_options::overwrite_existing);
  set_mode(key, 0600);
  auto outcome = ensure(handle);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code(), "credential_unavailable");
}

TEST_F(CredentialsTest, ALostDirectoryIsRecreatedEmptyAndNoNewKeyIsMade) {
  const Credentials handle(state());
  ASSERT_TRUE(ensure(handle).has_value());
  fs::remove_all(credentials());
  EXPECT_FALSE(ensure(handle).has_value());
  ASSERT_TRUE(fs::is_directory(credentials()));
  EXPECT_TRUE(entries(credentials()).empty());
}

TEST_F(CredentialsTest, AFailedCreationLeavesNoStagingDirectoryAndRecordsNothing) {
  // Only the run that never ends is cut short by the limit; the others fail
  // for their own fault, however loaded the machine.
  struct Case {
    std::string name;
    std::string keygen;
    std::chrono::milliseconds limit = std::chrono::milliseconds(60000);
  };
  const std::vector<Case> cases = {
      {"hangs", "sleep 30", std::chrono::milliseconds(300)},
      {"writes no key", "exit 0"},
      {"writes a key that is not Ed25519", "echo 'ssh-rsa AAAA' > \"$9.pub\"; : > \"$9\"; chmod 600 \"$9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeygenOptions options{script(dir_.path(), "fake-" + std::to_string(&c - cases.data()), c.keygen).string(),
                          c.limit};
    const Credentials handle(state(), options);
    auto outcome = ensure(handle);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(entries(credentials()).empty());
    EXPECT_EQ(recorded(), std::nullopt);
  }
}

TEST_F(CredentialsTest, SimultaneousCallsMakeOneCredential) {
  const Credentials handle(state());
  const Credentials copy = handle;
  std::vector<CredentialResult<CredentialRecord>> results;
  boost::asio::io_context io;
  for (const Credentials* h : {&handle, &copy, &handle}) {
    boost::asio::co_spawn(
        io,
        [&, h]() -> platform::Task<void> {
          auto r = co_await h->ensure(*store_, clock_);
          results.push_back(std::move(r));
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *results.front());
  }
  EXPECT_EQ(entries(credentials()).size(), 1u);
}

// The store, counting the commands it has answered. On a runtime with one
// worker thread, a coroutine that sees the count go up runs only once the
// caller has gone on with the answer to its next wait.
class CountingStore final : public service::StateRepository {
 public:
  explicit CountingStore(service::StateRepository& store) : store_(store) {}
  platform::Task<service::Expected<service::Reply>> execute(service::Command command) override {
    auto executing = store_.execute(std::move(command));
    auto reply = co_await std::move(executing);
    ++answered;
    co_return reply;
  }
  std::atomic<int> answered = 0;

 private:
  service::StateRepository& store_;
};

// A creation given up half-way leaves its file-system work to the blocking
// pool, one job after another: nothing is removed on the runtime's own
// thread (while the pool is held, what the creation made is still there),
// and once the pool has run, no staging directory is left, whether the
// creation was given up while ssh-keygen ran or while its staging directory
// was still to be made.
TEST_F(CredentialsTest, AnAbandonedCreationLeavesItsCleanupToTheBlockingPool) {
  struct Case {
    const char* name;
    bool while_staging;  // given up before the staging directory is made
  };
  const Case cases[] = {{"while ssh-keygen runs", false}, {"while the staging directory is made", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(dir_.path() / ("state-" + std::to_string(&c - cases)));
    const fs::path seen = dir_.path() / ("staged-" + std::to_string(&c - cases));
    const fs::path program = script(dir_.path(), "keygen-" + std::to_string(&c - cases),
                                    "echo \"$9\" > '" + seen.string() + ".new'\nmv '" + seen.string() + ".new' '" +
                                        seen.string() + "'\nexec sleep 3600");
    const Credentials handle(state(), KeygenOptions{program.string(), std::chrono::seconds(3600)});
    CountingStore counting(*store_);

    auto runtime = platform::EventLoops::create(platform::EventLoopsOptions{.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime.has_value());
    std::optional<testing::HeldPool> held;
    if (c.while_staging) held.emplace((*runtime)->blocking_pool());
    boost::asio::cancellation_signal cancel;
    bool finished = false;
    const int ended = (*runtime)->block_on([&]() -> platform::Task<int> {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, handle.ensure(counting, clock_),
                            boost::asio::bind_cancellation_slot(
                                cancel.slot(), [&](std::exception_ptr, const CredentialResult<CredentialRecord>&) {
                                  finished = true;
                                }));
      // The store's answer is in, so the staging job is queued; or
      // ssh-keygen has started in the staging directory.
      auto reached = [&] { return c.while_staging ? counting.answered > 0 : fs::exists(seen); };
      for (int i = 0; i < 12000 && !reached() && !finished; ++i) {
        auto pause = platform::sleep_for(std::chrono::milliseconds(5));
        co_await std::move(pause);
      }
      if (!reached() || finished) co_return 0;
      if (!held) held.emplace(platform::BlockingPool::current());
      cancel.emit(boost::asio::cancellation_type::terminal);
      for (int i = 0; i < 12000 && !finished; ++i) {
        auto pause = platform::sleep_for(std::chrono::milliseconds(5));
        co_await std::move(pause);
      }
      co_return finished ? 1 : 0;
    }());
    ASSERT_EQ(ended, 1) << "the creation was not given up half-way";

    if (c.while_staging) {
      EXPECT_FALSE(fs::exists(credentials()));
    } else {
      std::string key;
      std::getline(std::ifstream(seen), key);
      EXPECT_TRUE(fs::is_directory(fs::path(key).parent_path())) << "removed outside the blocking pool";
    }
    held->release();
    if (fs::exists(credentials())) {
      EXPECT_TRUE(entries(credentials()).empty());
    }
    EXPECT_EQ(recorded(), std::nullopt);
  }
}

TEST(Keygen, OutputLimitsAndExitStatus) {
  testing::TempDir dir;
  // A run that ends by itself gets all the time a loaded machine may need;
  // only the runs that never end are cut short by the limit.
  const std::chrono::milliseconds ends(60000);
  const std::chrono::milliseconds hangs(300);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::size_t> length;  // none: refused
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"2048 bytes", "head -c 2048 /dev/zero | tr '\\0' a", 2048, ends},
      {"2049 bytes", "head -c 2049 /dev/zero | tr '\\0' a", std::nullopt, ends},
      {"large output", "head -c 1000000 /dev/zero | tr '\\0' a", std::nullopt, ends},
      {"non-UTF-8", "printf 'ok\\377'", std::nullopt, ends},
      {"empty output", "exit 0", 0, ends},
      {"non-zero exit", "echo fine; exit 3", std::nullopt, ends},
      {"killed by a signal", "kill -9 $$", std::nullopt, ends},
      {"hangs after printing", "echo started; exec sleep 30", std::nullopt, hangs},
      {"exits while a child holds the output open", "sleep 30 &\necho done", std::nullopt, hangs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = script(dir.path(), "keygen-" + std::to_string(&c - cases.data()), c.body);
    auto out = run_task(keygen({}, KeygenOptions{program.string(), c.limit}));
    if (c.length) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->size(), *c.length);
    } else {
      EXPECT_FALSE(out.has_value());
    }
  }
}

TEST(Keygen, ARunWhoseCallerStopsWaitingIsKilled) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path program = script(dir.path(), "keygen", "echo $$ > " + pid_file.string() + ".part\nmv " +
                                                            pid_file.string() + ".part " + pid_file.string() +
                                                            "\nexec sleep 30");
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  boost::asio::co_spawn(io, keygen({}, KeygenOptions{program.string(), std::chrono::seconds(60)}),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, const CredentialResult<std::string>&) {
                              finished = true;
                            }));
  // The caller stops waiting once the run has started, however long a
  // loaded machine takes to get there; each wait is bounded.
  auto watch = [&]() -> platform::Task<void> {
    for (int i = 0; i < 12000 && !fs::exists(pid_file); ++i) {
      const std::chrono::steady_clock::duration step = std::chrono::milliseconds(5);
      auto pause = platform::sleep_for(step);
      co_await std::move(pause);
    }
    cancel.emit(boost::asio::cancellation_type::terminal);
  };
  boost::asio::co_spawn(io, watch(), boost::asio::detached);
  io.run_for(std::chrono::seconds(120));
  ASSERT_TRUE(finished);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Killed at once; reaped off the Asio threads, so shortly after.
  for (int i = 0; i < 12000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(pid, 0), 0) << "the child was killed and reaped";
}

TEST(PrivateFiles, DirectoryAndFileChecks) {
  testing::TempDir dir;
  const fs::path fresh = dir / "fresh";
  ASSERT_TRUE(private_directory(fresh).has_value());
  EXPECT_TRUE(private_directory(fresh).has_value()) << "an existing private directory is accepted";

  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  set_mode(wide, 0750);
  EXPECT_FALSE(private_directory(wide).has_value());
  fs::create_directory_symlink(fresh, dir / "link");
  EXPECT_FALSE(private_directory(dir / "link").has_value());
  EXPECT_FALSE(private_directory(dir / "missing" / "child").has_value()) << "parents are not created";
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(private_directory(dir / "plain").has_value());

  const fs::path key = fresh / "key";
  std::ofstream(key) << std::string(16384, 'k');
  set_mode(key, 0600);
  EXPECT_TRUE(check_file(key).has_value()) << "16384 bytes are accepted";
  std::ofstream(key, std::ios::app) << "k";
  EXPECT_FALSE(check_file(key).has_value());
  // A FIFO must be refused without blocking on its open.
  ASSERT_EQ(::mkfifo((fresh / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(check_file(fresh / "fifo").has_value());
}

}  // namespace
}  // namespace calderix::daemon
