// The guest scripts run by the host's python3 against a temporary directory
// standing in for a guest's root: real ssh-keygen, real git cloning a local
// repository that a test git maps to the plan's HTTPS URL, and a runuser
// that only checks its arguments.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "incus/development.hpp"
#include "incus/guest_scripts.hpp"
#include "incus/profile.hpp"
#include "support/host_python.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace calderix::incus {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string url = "https://example.test/repo.git";
const std::string workspace_id = "3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
const std::string project_id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// `text` with the one occurrence of `from` replaced.
std::string rewrite(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("expected exactly one " + from);
  }
  return text.replace(at, from.size(), to);
}

// Runs a program and waits for it; its exit code, or -1 when it did not exit.
int run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GuestScriptsTest : public ::testing::Test {
 protected:
  GuestScriptsTest() {
    fs::create_directories(root() / "etc/ssh");
    fs::create_directories(root() / "usr/bin");
    fs::create_directories(root() / "usr/sbin");
    fs::create_directories(tools());
    fs::create_symlink("/usr/bin/ssh-keygen", root() / "usr/bin/ssh-keygen");
    write_file(root() / "usr/bin/python3", "#!/bin/sh\nexec " + testing::host_python() + " \"$@\"\n", fs::perms(0755));
    write_file(root() / "usr/sbin/runuser",
               "#!/bin/sh\n[ \"$1\" = -u ] && [ \"$2\" = calderix ] && [ \"$3\" = -- ] || exit 99\nshift 3\n"
               "exec \"$@\"\n",
               fs::perms(0755));
    // The test git: the plan's URL is the local origin, which only the file
    // protocol reaches; what the scripts asked for is logged first, and a
    // clone of any other location fails without reaching a network.
    const std::string only_the_origin =
        "case \" $* \" in *\" clone \"*) case \" $* \" in *\" -- " + url + " \"*) ;; *) exit 128;; esac;; esac\n";
    write_file(tools() / "git",
               "#!/bin/sh\n"
               "echo \"$GIT_CONFIG_GLOBAL|$GIT_CONFIG_NOSYSTEM|$GIT_TERMINAL_PROMPT|$GIT_ALLOW_PROTOCOL|"
               "${GIT_DIR-unset}|$*\" >> " +
                   (dir / "git.log").string() + "\n[ -e " + (dir / "hang").string() + " ] && { echo $$ > " +
                   (dir / "hang.pid").string() + "; exec sleep 30; }\n" + only_the_origin +
                   "export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=url." + origin().string() +
                   ".insteadOf GIT_CONFIG_VALUE_0=" + url +
                   " GIT_ALLOW_PROTOCOL=https:file\nexec /usr/bin/git \"$@\"\n",
               fs::perms(0755));
    git({"init", "-q", "-b", "main", origin().string()});
    commit("first");
    git({"-C", origin().string(), "tag", "v1"});
    write_file(root() / "var/lib/calderix/base.json", json::to_json(identity(workspace_id)));
  }

  fs::path root() const { return dir / "root"; }
  fs::path tools() const { return dir / "tools"; }
  fs::path origin() const { return dir / "origin"; }
  fs::path state(const std::string& name) const { return root() / "var/lib/calderix" / name; }
  fs::path checkout() const { return root() / "home/calderix/workspace" / project_id; }

  static json::Value identity(const std::string& workspace) {
    return json::Object{{"containers", false},
                        {"project_id", project_id},
                        {"source_required", true},
                        {"version", 1},
                        {"workspace_id", workspace}};
  }

  json::Value plan(json::Value source = json::Object{{"reference", json::Array{"default", ""}}, {"url", url}},
                   const std::string& request = "ab") const {
    return json::Object{{"base", identity(workspace_id)},
                        {"path", checkout().string()},
                        {"request", request},
                        {"source", std::move(source)}};
  }

  static void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    ASSERT_EQ(run_process(argv, env), 0);
  }

  void commit(const std::string& text) {
    write_file(origin() / "file.txt", text);
    git({"-C", origin().string(), "add", "file.txt"});
    git({"-C", origin().string(), "commit", "-q", "-m", text});
  }

  std::string head_of(const fs::path& repo) {
    const auto out = dir / "head.txt";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    run_process({"/bin/sh", "-c", "/usr/bin/git -C " + repo.string() + " rev-parse HEAD > " + out.string()}, env);
    auto text = slurp(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The configure script run as the guest would, with the arguments the
  // daemon hands it for the plan (the prepare script replaced by `prepare`
  // when given); its exit code.
  int configure(const json::Value& the_plan, std::string prepare = std::string(guest::prepare_script)) {
    std::vector<std::string> argv = configure_command(the_plan);
    EXPECT_EQ(argv[0], "/usr/bin/python3");
    EXPECT_EQ(argv[2], guest::configure_script);
    EXPECT_EQ(argv[4], guest::prepare_script);
    std::string script =
        rewrite(std::string(guest::configure_script), "ROOT = \"\"", "ROOT = \"" + root().string() + "\"");
    script = rewrite(script, "PREPARE_LIMIT = 650", "PREPARE_LIMIT = " + prepare_limit);
    argv[0] = testing::host_python();
    argv[2] = script;
    // Only a Git that hangs meets its limit, however loaded the machine.
    argv[4] = rewrite(prepare, "GIT_LIMIT = 300", "GIT_LIMIT = 120");
    std::vector<std::string> env{"PATH=" + tools().string() + ":" + std::getenv("PATH"), "GIT_DIR=/nonexistent",
                                 "HOME=" + (dir / "home").string()};
    if (const char* pyenv = std::getenv("PYENV_ROOT")) env.push_back(std::string("PYENV_ROOT=") + pyenv);
    return run_process(argv, env);
  }

  json::Value record(const std::string& name) { return json::parse(slurp(state(name))).value(); }

  testing::TempDir dir;
  // Only a case whose Git hangs meets the limit; a checkout that ends by
  // itself gets all the time a loaded machine needs.
  std::string prepare_limit = "300";
};

TEST_F(GuestScriptsTest, ConfiguresOnceAndRepeatsWithoutTouchingTheCheckout) {
  const auto the_plan = plan();
  ASSERT_EQ(configure(the_plan), 0);
  const std::string revision = head_of(origin());
  EXPECT_EQ(record("configuration.json"), (json::Value(json::Object{{"plan", the_plan}, {"revision", revision}})));
  EXPECT_FALSE(fs::exists(state("pending.json")));
  EXPECT_FALSE(fs::exists(checkout().string() + ".calderix-staging"));
  EXPECT_EQ(head_of(checkout()), revision);
  EXPECT_EQ(slurp(checkout() / "file.txt"), "first");
  const json::Value source = json::Object{{"reference", json::Array{"default", ""}}, {"url", url}};
  EXPECT_EQ(json::parse(slurp(checkout() / ".git/calderix-source.json")).value(),
            (json::Value(json::Object{{"revision", revision}, {"source", source}})));
  EXPECT_EQ(fs::status(state("configuration.json")).permissions(), fs::perms(0600));
  // A host key pair was made, whole and with its modes.
  EXPECT_EQ(fs::status(root() / "etc/ssh/ssh_host_ed25519_key").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(root() / "etc/ssh/ssh_host_ed25519_key.pub").permissions(), fs::perms(0644));
  EXPECT_TRUE(slurp(root() / "etc/ssh/ssh_host_ed25519_key.pub").starts_with("ssh-ed25519 "));
  // Every Git command ran in the scrubbed environment with the fixed options.
  const std::string log = slurp(dir / "git.log");
  EXPECT_NE(log.find("/dev/null|1|0|https|unset|-c core.hooksPath=/dev/null -c credential.helper= "
                     "-c maintenance.auto=false -c gc.auto=0 clone --no-checkout --no-hardlinks -- " +
                     url),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("/nonexistent"), std::string::npos);

  // Repeated: the recorded configuration holds, no Git command runs, and the
  // host key is kept.
  const std::string host_key = slurp(root() / "etc/ssh/ssh_host_ed25519_key.pub");
  fs::remove(dir / "git.log");
  ASSERT_EQ(configure(the_plan), 0);
  EXPECT_FALSE(fs::exists(dir / "git.log"));
  EXPECT_EQ(slurp(root() / "etc/ssh/ssh_host_ed25519_key.pub"), host_key);

  // The developer's own commit moves HEAD: the checkout is theirs, so the
  // configuration still holds and their work is untouched.
  write_file(checkout() / "file.txt", "mine");
  git({"-C", checkout().string(), "commit", "-q", "-a", "-m", "mine"});
  ASSERT_EQ(configure(the_plan), 0);
  EXPECT_EQ(slurp(checkout() / "file.txt"), "mine");
  EXPECT_EQ(record("configuration.json"), (json::Value(json::Object{{"plan", the_plan}, {"revision", revision}})));
}

// The daemon checked the location as the URL Standard reads it, which is
// lenient where git is not ("https:h/r" is ssh to the host "https" for git);
// the guest's git fetches that URL written out again, while the plan, the
// records and the checkout's marker keep the location as stored.
TEST_F(GuestScriptsTest, GitFetchesTheUrlTheDaemonChecked) {
  const std::string locations[] = {
      url,
      "https:example.test/repo.git",
      "https:/\\example.test/repo.git",
      "https://example.test\\repo.git",
      "HTTPS://Example.TEST:443/repo.git",
      "https://example.test/team/../repo.git",
      // Stored before such locations were refused at creation.
      " https://example.test/re\tpo.git\n",
  };
  const std::string revision = head_of(origin());
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    fs::remove_all(root() / "home");
    fs::remove(state("configuration.json"));
    fs::remove(dir / "git.log");
    const auto source = source_plan(std::optional<core::GitSource>(core::GitSource{location, {}, {}}));
    ASSERT_TRUE(source) << source.error().message();
    const auto the_plan = plan(*source);
    ASSERT_EQ(configure(the_plan), 0);
    const std::string log = slurp(dir / "git.log");
    EXPECT_NE(log.find(" clone --no-checkout --no-hardlinks -- " + url + " "), std::string::npos) << log;
    EXPECT_EQ(record("configuration.json"), (json::Value(json::Object{{"plan", the_plan}, {"revision", revision}})));
    EXPECT_EQ(json::parse(slurp(checkout() / ".git/calderix-source.json")).value(),
              (json::Value(json::Object{{"revision", revision}, {"source", *source}})));
  }
}

TEST_F(GuestScriptsTest, AFreshCloneAtAnotherRevisionIsRefusedAndTheRecordsKept) {
  const auto the_plan = plan();
  ASSERT_EQ(configure(the_plan), 0);
  const std::string completed = slurp(state("configuration.json"));
  fs::remove_all(checkout());
  commit("second");
  EXPECT_EQ(configure(the_plan), 23);
  EXPECT_EQ(slurp(state("configuration.json")), completed);
  EXPECT_EQ(record("pending.json"), the_plan);
}

TEST_F(GuestScriptsTest, AnotherPlanIsRefusedBeforeAnyRecordIsWritten) {
  ASSERT_EQ(configure(plan()), 0);
  const std::string completed = slurp(state("configuration.json"));
  EXPECT_EQ(configure(plan(json::Value(nullptr), "cd")), 21);
  EXPECT_EQ(slurp(state("configuration.json")), completed);
  EXPECT_FALSE(fs::exists(state("pending.json")));

  fs::remove(state("configuration.json"));
  write_file(state("pending.json"), sorted_json(plan(json::Value(nullptr), "cd")).value());
  EXPECT_EQ(configure(plan()), 22);
  // The same plan, interrupted earlier, is carried on.
  write_file(state("pending.json"), sorted_json(plan()).value());
  EXPECT_EQ(configure(plan()), 0);
}

TEST_F(GuestScriptsTest, AGuestOfAnotherWorkspaceIsLeftAlone) {
  write_file(root() / "var/lib/calderix/base.json", json::to_json(identity("00000000-0000-4000-8000-000000000000")));
  EXPECT_EQ(configure(plan()), 20);
  EXPECT_TRUE(fs::is_empty(root() / "etc/ssh"));
  EXPECT_FALSE(fs::exists(checkout()));
  EXPECT_FALSE(fs::exists(state("pending.json")));
  // true is not 1 for the identity.
  const json::Value numeric = json::Object{{"containers", 0},
                                           {"project_id", project_id},
                                           {"source_required", true},
                                           {"version", 1},
                                           {"workspace_id", workspace_id}};
  write_file(root() / "var/lib/calderix/base.json", json::to_json(numeric));
  EXPECT_EQ(configure(plan()), 20);
  fs::remove(root() / "var/lib/calderix/base.json");
  EXPECT_EQ(configure(plan()), 28);
}

TEST_F(GuestScriptsTest, ARunningConfigurationHoldsTheLock) {
  const int fd = ::open(state("configure.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(configure(plan()), 24);
  ::close(fd);
  EXPECT_EQ(configure(plan()), 0);
}

TEST_F(GuestScriptsTest, HostKeyRepairs) {
  const fs::path ssh = root() / "etc/ssh";
  const fs::path private_key = ssh / "ssh_host_ed25519_key";
  const fs::path public_key = ssh / "ssh_host_ed25519_key.pub";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const auto keygen = [&](const fs::path& file) {
    ASSERT_EQ(run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file.string()}, env), 0);
  };
  keygen(private_key);
  const std::string original = slurp(public_key);

  // An empty public file is written again from the private key.
  write_file(public_key, "", fs::perms(0600));
  ASSERT_EQ(configure(plan(json::Value(nullptr))), 0);
  EXPECT_EQ(slurp(public_key).substr(0, 80), original.substr(0, 80));
  EXPECT_EQ(fs::status(public_key).permissions(), fs::perms(0644));

  // Unsafe or mismatched pairs are refused and left as they are.
  keygen(dir / "other");
  struct Case {
    std::string label;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"public key of another pair",
       [&] { fs::copy_file(dir / "other.pub", public_key, fs::copy_options::overwrite_existing); }},
      {"public key is a link",
       [&] {
         fs::remove(public_key);
         fs::create_symlink(dir / "other.pub", public_key);
       }},
      {"directory is a link",
       [&] {
         fs::rename(ssh, root() / "etc/ssh-real");
         fs::create_directory_symlink(root() / "etc/ssh-real", ssh);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    EXPECT_EQ(configure(plan(json::Value(nullptr))), 29);
  }
}

TEST_F(GuestScriptsTest, WithoutASourceTheDirectoryIsMadeAndTheRevisionIsNull) {
  const auto the_plan = plan(json::Value(nullptr));
  ASSERT_EQ(configure(the_plan), 0);
  EXPECT_TRUE(fs::is_directory(checkout()));
  EXPECT_EQ(record("configuration.json"), (json::Value(json::Object{{"plan", the_plan}, {"revision", nullptr}})));
}

TEST_F(GuestScriptsTest, ReferencesResolveToTheirCommits) {
  const std::string first = head_of(origin());
  git({"-C", origin().string(), "checkout", "-q", "-b", "topic"});
  commit("topic");
  const std::string topic = head_of(origin());
  git({"-C", origin().string(), "checkout", "-q", "main"});
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string kind;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {{"default", "", first},
                        {"branch", "topic", topic},
                        {"tag", "v1", first},
                        {"commit", topic, topic},
                        {"commit", upper, first}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.value);
    fs::remove_all(root() / "home");
    fs::remove_all(root() / "var/lib/calderix/configuration.json");
    ASSERT_EQ(configure(plan(json::Object{{"reference", json::Array{c.kind, c.value}}, {"url", url}})), 0);
    EXPECT_EQ(head_of(checkout()), c.expected);
  }
}

TEST_F(GuestScriptsTest, PrepareFailuresMapToTheirExitCodes) {
  struct Case {
    std::string label;
    json::Value source;
    std::string prepare;  // empty: the real one
    bool hang = false;
    int expected;
  };
  const json::Value bad_tag = json::Object{{"reference", json::Array{"tag", "bad..tag"}}, {"url", url}};
  const json::Value missing = json::Object{{"reference", json::Array{"branch", "nope"}}, {"url", url}};
  const json::Value fine = json::Object{{"reference", json::Array{"default", ""}}, {"url", url}};
  const Case cases[] = {
      {"refused tag name", bad_tag, "", false, 25},
      {"missing branch", missing, "", false, 25},
      {"too much output", fine, "print('x' * 1100)", false, 26},
      {"unreadable output", fine, "print('nope')", false, 28},
      {"over its limit", fine, "", true, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the hanging case meets the limit; the others end by themselves,
    // however long a loaded machine takes to run git.
    prepare_limit = c.hang ? "1" : "300";
    fs::remove_all(root() / "home");
    fs::remove_all(state("pending.json"));
    if (c.hang) write_file(dir / "hang", "");
    const std::string prepare =
        c.prepare.empty() ? std::string(guest::prepare_script) : c.prepare + "\nGIT_LIMIT = 300\n";
    EXPECT_EQ(configure(plan(c.source), prepare), c.expected);
    EXPECT_FALSE(fs::exists(state("configuration.json")));
    fs::remove(dir / "hang");
    if (c.hang) {
      // The Git command the prepare script ran in a group of its own went
      // with it.
      const std::string proc = "/proc/" + slurp(dir / "hang.pid").substr(0, slurp(dir / "hang.pid").find('\n'));
      bool gone = false;
      for (int i = 0; i < 6000 && !gone; ++i) {  // for a minute at most
        const std::string stat = slurp(proc + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) ::usleep(10000);
      }
      EXPECT_TRUE(gone);
    }
  }
}

}  // namespace
}  // namespace calderix::incus

namespace calderix::incus {
namespace {

// The readiness scripts run by the host's python3 against a directory tree
// standing in for a guest, with the host's real tools and, first on the
// search path, stand-ins for the ones a case makes fail.
class ProbeScriptsTest : public ::testing::Test {
 protected:
  ProbeScriptsTest() {
    fs::create_directories(root() / "home/calderix");
    fs::create_directories(checkout());
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "usr/sbin");
    fs::create_directories(root() / "usr/lib/x86_64-linux-gnu");
    fs::create_directories(tools());
    fs::create_symlink("/bin/bash", root() / "bin/bash");
    fs::create_symlink("/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                       root() / "usr/lib/x86_64-linux-gnu/libstdc++.so.6");
    account("calderix", std::to_string(::geteuid()), "/home/calderix");
    write_file(root() / "etc/shadow", "root:*:19000:0:99999:7:::\ncalderix:!:19000:0:99999:7:::\n");
    // The SSH server's effective settings for the developer's connections,
    // printed only for the expected query.
    write_file(root() / "usr/sbin/sshd",
               "#!/bin/sh\n[ \"$*\" = \"-T -C user=calderix,host=localhost,addr=127.0.0.1\" ] || exit 2\n"
               "cat " + (dir / "sshd.out").string() + "\n",
               fs::perms(0755));
    sshd({});
    tool("docker", "exit 0");
    // The tools' own python3 is the host's interpreter, not a version
    // manager's slow shim.
    fs::create_directories(host());
    fs::create_symlink(testing::host_python(), host() / "python3");
  }

  fs::path root() const { return dir / "root"; }
  fs::path tools() const { return dir / "tools"; }
  fs::path host() const { return dir / "host"; }
  fs::path checkout() const { return root() / "home/calderix/workspace" / project_id; }

  // The account database: a system account and one more. (The tests may
  // run as root, whose entry is then the developer's.)
  void account(const std::string& name, const std::string& uid, const std::string& home) {
    const std::string system = uid == "0" ? "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                          : "root:x:0:0:root:/root:/bin/bash\n";
    write_file(root() / "etc/passwd", system + name + ":x:" + uid + ":" + uid + "::" + home + ":/bin/bash\n");
  }

  // A stand-in tool first on the search path, running the shell text.
  void tool(const std::string& name, const std::string& body) {
    write_file(tools() / name, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
  }

  // sshd -T output: the managed policy with some settings replaced.
  void sshd(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> settings{{"passwordauthentication", "no"},
                                                {"kbdinteractiveauthentication", "no"},
                                                {"permitrootlogin", "no"},
                                                {"pubkeyauthentication", "yes"},
                                                {"allowtcpforwarding", "yes"},
                                                {"allowusers", "calderix"},
                                                {"port", "22"}};
    for (const auto& [k, v] : changes) settings[k] = v;
    std::string out;
    for (const auto& [k, v] : settings) {
      if (!v.empty()) out += k + " " + v + "\n";
    }
    write_file(dir / "sshd.out", out);
  }

  std::string plan(bool source_required) const {
    return R"({"path":")" + checkout().string() + R"(","revision":null,"source_required":)" +
           (source_required ? "true" : "false") + "}";
  }

  // Runs a script with its arguments as the guest would, with the guest
  // root and short limits written in; its exit code. Whatever it prints is
  // kept in `printed`.
  int run_script(std::string script, std::vector<std::string> args) {
    script = rewrite(script, "ROOT = \"\"", "ROOT = \"" + root().string() + "\"");
    script = rewrite(script, "TOOL_LIMIT = 10", "TOOL_LIMIT = " + tool_limit);
    if (as_developer && script.find("\nROOT_UID = 0\n") != std::string::npos) {
      // The tests may run as root; the account in the tree is the developer.
      script = rewrite(script, "\nROOT_UID = 0\n", "\nROOT_UID = -1\n");
    }
    std::vector<std::string> argv{"/bin/sh", "-c", "exec " + testing::host_python() + " -c \"$0\" \"$@\" > " + (dir / "printed").string(),
                                  script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=" + tools().string() + ":" + host().string() + ":" + std::getenv("PATH"),
                                 "HOME=" + (root() / "home/calderix").string()};
    if (const char* pyenv = std::getenv("PYENV_ROOT")) env.push_back(std::string("PYENV_ROOT=") + pyenv);
    const int code = run_process(argv, env);
    printed += slurp(dir / "printed");
    return code;
  }

  int probe(const std::string& phase, bool source_required = true) {
    return run_script(std::string(guest::probe_script), {phase, plan(source_required)});
  }
  int account_check() { return run_script(std::string(guest::account_script), {}); }

  void git_in(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    ASSERT_EQ(run_process(argv, env), 0);
  }

  testing::TempDir dir;
  bool as_developer = true;
  // Only a case whose tool hangs meets the limit; tools that end by
  // themselves get all the time a loaded machine needs.
  std::string tool_limit = "300";
  std::string printed;
};

TEST_F(ProbeScriptsTest, EveryPhasePassesOnAWellConfiguredGuest) {
  git_in(checkout(), {"init", "-q"});
  write_file(checkout() / "f", "x");
  git_in(checkout(), {"add", "f"});
  git_in(checkout(), {"commit", "-q", "-m", "first"});
  for (const std::string phase : {"filesystem", "git", "development", "agent", "vscode", "docker"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(probe(phase), 0);
  }
  // The account check runs as root and reads the developer's entry.
  account("calderix", "1000", "/home/calderix");
  EXPECT_EQ(account_check(), 0);
  EXPECT_EQ(printed, "");
  // Nothing left behind by the writability tests.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "home/calderix"), fs::directory_iterator()), 1);
}

// Once configured, the checkout is the developer's: a commit of their own or
// another commit checked out still passes; only a HEAD that is no commit
// fails.
TEST_F(ProbeScriptsTest, GitPassesWheneverHeadIsACommit) {
  EXPECT_EQ(probe("git", /*source_required=*/false), 0);
  git_in(checkout(), {"init", "-q"});
  EXPECT_EQ(probe("git"), 1);
  write_file(checkout() / "f", "x");
  git_in(checkout(), {"add", "f"});
  git_in(checkout(), {"commit", "-q", "-m", "recorded"});
  EXPECT_EQ(probe("git"), 0);
  write_file(checkout() / "f", "mine");
  git_in(checkout(), {"commit", "-q", "-a", "-m", "the developer's own"});
  EXPECT_EQ(probe("git"), 0);
  git_in(checkout(), {"checkout", "-q", "--detach", "HEAD~1"});
  EXPECT_EQ(probe("git"), 0);
  EXPECT_EQ(printed, "");
}

TEST_F(ProbeScriptsTest, EachPhaseFailsOnWhatItChecks) {
  struct Case {
    std::string label;
    std::string phase;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"checkout is a link", "filesystem",
       [&] {
         fs::rename(checkout(), dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", checkout());
       }},
      {"no checkout", "filesystem", [&] { fs::remove_all(checkout()); }},
      {"no Git", "git", [&] { tool("git", "exit 127"); }},
      {"no make", "development", [&] { tool("make", "exit 2"); }},
      {"no OpenSSL development files", "development", [&] { tool("pkg-config", "exit 1"); }},
      {"a compiler that makes nothing", "development", [&] { tool("gcc", "exit 0"); }},
      {"no tmux", "agent", [&] { tool("tmux", "exit 1"); }},
      {"npm that hangs", "agent",
       [&] {
         tool("npm", "exec sleep 30");
         tool_limit = "1";
       }},
      {"an old C++ runtime", "vscode",
       [&] {
         fs::remove(root() / "usr/lib/x86_64-linux-gnu/libstdc++.so.6");
         write_file(root() / "usr/lib/x86_64-linux-gnu/libstdc++.so.6", "GLIBCXX_3.4.24");
       }},
      {"no tar", "vscode", [&] { tool("tar", "exit 1"); }},
      {"no container engine", "docker", [&] { tool("docker", "exit 1"); }},
      {"another account", "agent", [&] { account("ubuntu", std::to_string(::geteuid()), "/home/calderix"); }},
      {"another home", "agent", [&] { account("calderix", std::to_string(::geteuid()), "/home/other"); }},
      {"an unknown phase", "network", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    // (A hanging tool would pass once it ends: it must be cut at its limit.)
    EXPECT_EQ(probe(c.phase, /*source_required=*/false), 1);
    // Back to a well configured guest.
    tool_limit = "300";
    for (const auto& entry : fs::directory_iterator(tools())) fs::remove(entry.path());
    tool("docker", "exit 0");
    account("calderix", std::to_string(::geteuid()), "/home/calderix");
    if (fs::is_symlink(checkout())) fs::remove(checkout());
    fs::create_directories(checkout());
    fs::remove(root() / "usr/lib/x86_64-linux-gnu/libstdc++.so.6");
    fs::create_symlink("/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                       root() / "usr/lib/x86_64-linux-gnu/libstdc++.so.6");
  }
  EXPECT_EQ(printed, "");
  if (::geteuid() == 0) {
    // Root never passes, whatever its account entry says.
    account("calderix", "0", "/home/calderix");
    as_developer = false;
    EXPECT_EQ(probe("agent"), 1);
  }
}

TEST_F(ProbeScriptsTest, AccountCheckWantsALockedDeveloperAndTheManagedPolicy) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    int expected;
  };
  const Case cases[] = {
      {"as configured", [] {}, 0},
      {"password locked with *", [&] { write_file(root() / "etc/shadow", "calderix:*:19000::::::\n"); }, 0},
      {"forwarding allowed as all", [&] { sshd({{"allowtcpforwarding", "all"}}); }, 0},
      {"several allowed users", [&] { sshd({{"allowusers", "ops calderix"}}); }, 0},
      {"a configuration in progress", [&] { write_file(root() / "var/lib/calderix/pending.json", "{}"); }, 1},
      {"a password set", [&] { write_file(root() / "etc/shadow", "calderix:$6$salt$hash:19000::::::\n"); }, 1},
      {"no password entry", [&] { write_file(root() / "etc/shadow", "root:*:19000::::::\n"); }, 1},
      {"the account is root", [&] { account("calderix", "0", "/home/calderix"); }, 1},
      {"another home", [&] { account("calderix", "1000", "/srv/calderix"); }, 1},
      {"no account", [&] { account("ubuntu", "1000", "/home/calderix"); }, 1},
      {"password logins", [&] { sshd({{"passwordauthentication", "yes"}}); }, 1},
      {"keyboard-interactive logins", [&] { sshd({{"kbdinteractiveauthentication", "yes"}}); }, 1},
      {"root logins", [&] { sshd({{"permitrootlogin", "prohibit-password"}}); }, 1},
      {"no key logins", [&] { sshd({{"pubkeyauthentication", "no"}}); }, 1},
      {"no forwarding", [&] { sshd({{"allowtcpforwarding", "no"}}); }, 1},
      {"developer not allowed", [&] { sshd({{"allowusers", "ops"}}); }, 1},
      {"no allowed users listed", [&] { sshd({{"allowusers", ""}}); }, 1},
      {"server configuration broken",
       [&] { write_file(root() / "usr/sbin/sshd", "#!/bin/sh\nexit 255\n", fs::perms(0755)); }, 1},
  };
  account("calderix", "1000", "/home/calderix");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    EXPECT_EQ(account_check(), c.expected);
    // Back to a well configured guest.
    account("calderix", "1000", "/home/calderix");
    write_file(root() / "etc/shadow", "calderix:!:19000:0:99999:7:::\n");
    fs::remove(root() / "var/lib/calderix/pending.json");
    sshd({});
    write_file(root() / "usr/sbin/sshd",
               "#!/bin/sh\n[ \"$*\" = \"-T -C user=calderix,host=localhost,addr=127.0.0.1\" ] || exit 2\n"
               "cat " + (dir / "sshd.out").string() + "\n",
               fs::perms(0755));
  }
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace calderix::incus
