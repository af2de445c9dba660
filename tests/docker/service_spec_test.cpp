// The managed Service container as the node creates and recognises it: the
// create body, the digest, the Redis configuration archive and the three
// ownership checks. The archive and the digest are checked against Python's
// own tar reader and JSON writer, not against this code's idea of them.
#include "docker/service_spec.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>

#include "docker/objects.hpp"
#include "docker/service_request.hpp"
#include "support/host_python.hpp"
#include "support/temp_dir.hpp"

namespace calderix::docker {
namespace {

namespace json = platform::json;
using runtime::ManagedServiceRequest;

using service_fixture::make_request;
using service_fixture::node;
// The tests below build their expected environment entries from this value, so they hold for
// whatever password the fixture puts into its default request.
const std::string& password = service_fixture::default_password;

// Runs a Python script once over several input files (its arguments); its
// standard output.
std::string python(const testing::TempDir& dir, const std::string& script, const std::vector<std::string>& inputs) {
  // The single quotes keep a path with spaces one shell word, so the temporary directory's path
  // must not contain a single quote itself.
  std::string command = testing::host_python() + " '" + (dir / "script.py").string() + "'";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before Python is started on it.
  std::ofstream(dir / "script.py") << script;
  // The inputs go through files, not arguments, because an archive holds zero bytes and a name
  // holds control characters that a command line could not carry unchanged.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto path = dir / ("input" + std::to_string(i));
    std::ofstream(path, std::ios::binary) << inputs[i];
    command += " '" + path.string() + "'";
  }
  // Only standard output is captured. A Python traceback goes to the test's own standard error and
  // shows up beside the failed comparison.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A failing script does not throw here. Its status is appended to the output, so the caller's
  // comparison with the wanted text fails and shows why.
  const int status = pclose(pipe);
  if (status != 0) out += "\n(python exited " + std::to_string(status) + ")";
  return out;
}

// The result points into the body passed in, so that body must outlive it, and a temporary must
// not be passed if the pointer is kept.
const json::Value* labels_of(const json::Value& body) { return member(body, "Labels"); }

// The body with its label map taken out (label order is not significant).
std::string without_labels(json::Value body) {
  // The body is taken by value, so the caller can still read the labels from its own copy
  // afterwards. A body that is not an object makes std::get throw.
  auto& members = std::get<json::Object>(body.data);
  std::erase_if(members, [](const json::Member& m) { return m.key == "Labels"; });
  return json::to_json(body);
}

// The body is compared in two ways: everything but the labels as exact JSON text, which also pins
// the member order and rules out extra members, and the labels as a sorted map, where order does
// not count.
TEST(ManagedServiceSpec, CreateBodiesOfBothKinds) {
  // The numbers follow from the fixture's 256 MB and 500 CPU millis: 256 * 1024 * 1024 = 268435456
  // bytes, and 500/1000 of the 100000 period gives the quota 50000. MemorySwap equals Memory,
  // which to Docker means no swap at all. The network name carries the project id without hyphens,
  // the volume name the project id and then the volume id.
  const std::string host_tail =
      R"("Memory":268435456,"MemorySwap":268435456,"CpuPeriod":100000,"CpuQuota":50000,"PidsLimit":256,)"
      R"("NetworkMode":"calderix-p7a8b9c0d1e2f4a3b8c4d5e6f7a8b9c0d","Mounts":[{"Type":"volume",)"
      R"("Source":"calderix-v7a8b9c0d1e2f4a3b8c4d5e6f7a8b9c0d-9e8d7c6b5a4f4e3d9c2b1a0f9e8d7c6b","Target":"TARGET",)"
      R"("ReadOnly":false}],"CapDrop":["ALL"],"CapAdd":["CHOWN","DAC_OVERRIDE","FOWNER","SETGID","SETUID"],)"
      R"("SecurityOpt":["no-new-privileges:true"],"Privileged":false})";
  // Docker takes these durations in nanoseconds: a probe every 2 s with 5 s to answer, and within
  // the 20 s start period a probe every second.
  const std::string durations =
      R"("Interval":2000000000,"Timeout":5000000000,"Retries":30,"StartPeriod":20000000000,"StartInterval":1000000000)";
  // The parts of the body that depend on the kind. The expected text is put together as head,
  // health test, durations and host settings, in that order.
  struct Case {
    core::ManagedServiceKind kind;
    std::string head;
    std::string test;
    std::string target;
    std::string kind_label;
  };
  // Both health commands read the password from the container's environment, so it does not appear
  // in the command text. For Redis the status of the pipe is that of grep, and -x wants the whole
  // line to be PONG, so an error reply counts as a failed probe. PostgreSQL has no Cmd and keeps
  // the image's own.
  const Case cases[] = {
      {core::ManagedServiceKind::Postgres,
       R"({"Image":"postgres:18-alpine","Env":["POSTGRES_USER=app","POSTGRES_PASSWORD=)" + password +
           R"(","POSTGRES_DB=appdb","PGDATA=/var/lib/postgresql/18/docker"],)",
       R"(["CMD-SHELL","PGPASSWORD=\"$POSTGRES_PASSWORD\" psql -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" -c 'SELECT 1' >/dev/null"])",
       "/var/lib/postgresql", "postgres"},
      {core::ManagedServiceKind::Redis,
       R"({"Image":"redis:8-alpine","Env":["CALDERIX_REDIS_PASSWORD=)" + password +
           R"("],"Cmd":["redis-server","/run/calderix.conf"],)",
       R"(["CMD-SHELL","REDISCLI_AUTH=\"$CALDERIX_REDIS_PASSWORD\" redis-cli PING | grep -qx PONG"])", "/data",
       "redis"},
  };
  const ManagedServiceSpec spec(node);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind_label);
    const auto request = make_request(c.kind);
    auto body = spec.create_body(request);
    ASSERT_TRUE(body);
    // A fresh copy for each kind, because the replacement below uses up the placeholder. The
    // search is case-sensitive and so passes over the key "Target" and finds the value.
    std::string host = host_tail;
    host.replace(host.find("TARGET"), 6, c.target);
    EXPECT_EQ(without_labels(*body),
              c.head + R"("Healthcheck":{"Test":)" + c.test + "," + durations + R"(},"HostConfig":{)" + host + "}");

    // This test only wants the label to carry the same digest the free function returns. Whether
    // that digest is right is checked against Python in the next test.
    const auto digest = managed_service_digest(request);
    ASSERT_TRUE(digest);
    const std::map<std::string, std::string> want{
        {"io.calderix.node-id", node.to_string()},
        {"io.calderix.project-id", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
        {"io.calderix.service-id", "5f0c6a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"io.calderix.role", "managed-service"},
        {"io.calderix.kind", c.kind_label},
        {"io.calderix.request-sha256", *digest},
    };
    std::map<std::string, std::string> got;
    // Label values must be strings: if_string gives a null pointer for anything else, and it is
    // dereferenced here. Comparing the whole maps also catches a label that is not expected.
    for (const auto& m : std::get<json::Object>(labels_of(*body)->data)) got[m.key] = *m.value.if_string();
    EXPECT_EQ(got, want);
  }
}

// One line of hex per name is collected here and from Python, and the two texts are compared
// whole. Python's array repeats the fixture's ids, version and resources as literals, so a change
// to the fixture's defaults must be made in the script too.
TEST(ManagedServiceSpec, DigestIsTheCompactJsonPythonWrites) {
  const testing::TempDir dir;
  // Python builds the array itself from the name alone.
  const std::string script = R"(import hashlib, json, sys
for path in sys.argv[1:]:
    name = open(path, encoding='utf-8', newline='').read()
    a = ['5f0c6a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b', '7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d',
         {'name': name, 'kind': 'postgres', 'major_version': 18, 'resources': {'cpu_millis': 500, 'memory_mb': 256},
          'data_volume': '9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b'}]
    print(hashlib.sha256(json.dumps(a, separators=(',', ':'), ensure_ascii=False).encode('utf-8')).hexdigest())
)";
  const std::vector<std::string> names{"orders", "quote \" back \\ slash / é 中 \x7f",
                                       "tab\tline\nfeed\r\x01\x1f\b\f"};
  std::string ours;
  for (const std::string& name : names) {
    auto request = make_request(core::ManagedServiceKind::Postgres);
    request.config.name = name;
    const auto digest = managed_service_digest(request);
    ASSERT_TRUE(digest) << name;
    // Python's print ends each digest with a newline, so this side must do the same.
    ours += *digest + "\n";
  }
  EXPECT_EQ(ours, python(dir, script, names));

  auto broken = make_request(core::ManagedServiceKind::Postgres);
  // The byte 0xFF cannot occur in UTF-8. Such a name has to be refused: replacing the byte before
  // hashing would give different names the same digest.
  broken.config.name = "not \xff UTF-8";
  const auto refused = managed_service_digest(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DockerError::Kind::InvalidOutput);
  EXPECT_EQ(refused.error().label(), "managed service digest");
}

// Each change is applied alone to a copy of one base request, so a digest that does or does not
// move can be put down to that single field.
TEST(ManagedServiceSpec, DigestFollowsTheConfigurationButNotTheCredentials) {
  const auto base = make_request(core::ManagedServiceKind::Postgres);
  const auto digest = *managed_service_digest(base);
  const ManagedServiceSpec spec(node);
  // Two calls for one request must agree, so nothing random or taken from the clock may enter the
  // labels. Otherwise a container would not be recognised later.
  EXPECT_EQ(*spec.labels(base), *spec.labels(base));

  // These three values stay out of the digest, which is stored as a readable label. A changed
  // password is still noticed, but through the container's environment, as the "another password"
  // case of the container check shows.
  const std::pair<const char*, std::function<void(ManagedServiceRequest&)>> same[] = {
      {"password", [](ManagedServiceRequest& r) { r.password = *runtime::ServiceSecret::create(std::string(64, 'F')); }},
      {"username", [](ManagedServiceRequest& r) { r.username = "other"; }},
      {"database", [](ManagedServiceRequest& r) { r.database = "other"; }},
  };
  for (const auto& [what, change] : same) {
    // Starting again from base keeps the changes from adding up from one row to the next.
    auto r = base;
    change(r);
    EXPECT_EQ(*managed_service_digest(r), digest) << what;
  }
  // The numeric changes are the smallest possible, one unit each, so rounding a resource before
  // hashing would be noticed. The ids are newly generated and so differ from the fixture's.
  const std::pair<const char*, std::function<void(ManagedServiceRequest&)>> differ[] = {
      {"name", [](ManagedServiceRequest& r) { r.config.name = "orders2"; }},
      {"memory", [](ManagedServiceRequest& r) { r.config.resources.memory_mb += 1; }},
      {"cpu", [](ManagedServiceRequest& r) { r.config.resources.cpu_millis += 1; }},
      {"data volume", [](ManagedServiceRequest& r) { r.config.data_volume = core::VolumeId::generate(); }},
      {"service", [](ManagedServiceRequest& r) { r.service_id = core::ServiceId::generate(); }},
      {"project", [](ManagedServiceRequest& r) { r.project_id = core::ProjectId::generate(); }},
  };
  for (const auto& [what, change] : differ) {
    auto r = base;
    change(r);
    EXPECT_NE(*managed_service_digest(r), digest) << what;
  }
}

// Comparing vectors makes the order count. PGDATA lies below /var/lib/postgresql, where the volume
// is mounted, so the database files end up on the volume.
TEST(ManagedServiceSpec, EnvironmentInItsFixedOrder) {
  const ManagedServiceSpec spec(node);
  EXPECT_EQ(spec.environment(make_request(core::ManagedServiceKind::Postgres)),
            (std::vector<std::string>{"POSTGRES_USER=app", "POSTGRES_PASSWORD=" + password, "POSTGRES_DB=appdb",
                                      "PGDATA=/var/lib/postgresql/18/docker"}));
  EXPECT_EQ(spec.environment(make_request(core::ManagedServiceKind::Redis)),
            (std::vector<std::string>{"CALDERIX_REDIS_PASSWORD=" + password}));
}

TEST(ManagedServiceSpec, RedisConfigurationArchiveAsTarReadsIt) {
  const testing::TempDir dir;
  // The mode 'r:' opens the file as plain tar without trying any compression. The script prints
  // the header fields on one line and then the file's content, so a single text comparison covers
  // both. The eight bytes at offset 257 are the magic and version as GNU tar writes them.
  const std::string script = R"(import sys, tarfile
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    with tarfile.open(path, 'r:') as t:
        members = t.getmembers()
        m = members[0]
        content = t.extractfile(m).read().decode()
        print(len(data), len(members), m.name, oct(m.mode), m.uid, m.gid, m.uname or '-', m.gname or '-',
              m.mtime, m.isreg(), m.size, data[257:265] == b'ustar  \0')
        print(content, end='')
)";
  std::vector<std::string> archives;
  std::string want;
  // Even the longest secret keeps the file inside one tar block: 56 + 256 = 312 bytes of 512. That
  // is why all three archives have the same size.
  for (std::size_t length : {32u, 100u, 256u}) {
    const std::string secret(length, 'c');
    auto archive = redis_config(*runtime::ServiceSecret::create(secret));
    ASSERT_TRUE(archive) << length;
    // Four blocks of 512 bytes: the header, the padded content and the two zero blocks that end an
    // archive. There is no further padding to tar's usual 10240-byte record.
    EXPECT_EQ(archive->size(), 2048u) << length;
    const std::string file = "requirepass " + secret + "\nappendonly yes\nappenddirname appendonlydir\n";
    // The fixed text is 12 bytes for "requirepass " and 44 for the newline and the two lines after
    // it, so a secret of 32 gives a file of 88 bytes.
    EXPECT_EQ(file.size(), 56 + length);
    // Owner 0 with mode 0444 lets a server process that is not root read the file without being
    // able to change it. The modification time 0 keeps the archive free of the clock.
    want += "2048 1 calderix.conf 0o444 0 0 - - 0 True " + std::to_string(file.size()) + " True\n" + file;
    archives.push_back(std::move(*archive));
  }
  EXPECT_EQ(python(dir, script, archives), want);
}

// --- the checks ------------------------------------------------------------

// What the Engine reports for a container made from the create body.
json::Value inspected(const ManagedServiceRequest& request) {
  const ManagedServiceSpec spec(node);
  // Built with the product's own create_body, so the checks are tried on what the node really
  // sends. The body's format is pinned separately by the first test.
  json::Value body = *spec.create_body(request);
  auto& members = std::get<json::Object>(body.data);
  json::Value host;
  json::Object config;
  // The create body is flat with HostConfig inside it, while an inspect answer has Config and
  // HostConfig side by side. The members are moved out, so body must not be read after this loop.
  for (auto& m : members) {
    if (m.key == "HostConfig") {
      host = std::move(m.value);
    } else {
      // The order is kept, and the step below relies on it: Image is config[0] and Env is
      // config[1].
      config.push_back(std::move(m));
    }
  }
  // What the image adds to the environment.
  std::get<json::Array>(config[1].value.data).emplace_back("PATH=/usr/bin");
  const std::string network = network_name(request.project_id);
  // The Engine puts a slash before the container's name. The outer Image is the image's id, while
  // the reference that was asked for stays in Config.Image, which is the one the "another image"
  // case changes.
  return json::Object{
      {"Name", json::Value("/" + service_container_name(request.service_id))},
      {"Image", json::Value("sha256:" + std::string(64, '1'))},
      {"State", json::Object{{"Status", json::Value("created")}, {"Running", json::Value(false)}}},
      {"Config", json::Value(std::move(config))},
      {"HostConfig", std::move(host)},
      {"NetworkSettings", json::Object{{"Networks", json::Object{{network, json::Object{}}}}}},
  };
}

// Walks down to a member for writing and creates what is missing on the way: an absent key is
// added as null, and a null that has to be entered becomes an object. So {"HostConfig",
// "PortBindings", "5432/tcp"} works although the body has no PortBindings. A step into a string or
// an array throws.
json::Value& at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* at = &v;
  for (auto key : path) {
    if (at->is_null()) *at = json::Object{};
    auto& members = std::get<json::Object>(at->data);
    auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
    if (it == members.end()) {
      members.push_back({std::string(key), json::Value()});
      // push_back may have moved the members, so the iterator is taken anew. For the same reason a
      // reference returned earlier must not be used after another member was added to the same
      // object.
      it = members.end() - 1;
    }
    at = &it->value;
  }
  return *at;
}

// An empty parent path means v itself. A key that is not there is no error, but a missing parent
// is created by at() on the way.
void drop(json::Value& v, std::initializer_list<std::string_view> parent, std::string_view key) {
  json::Value& p = parent.size() ? at(v, parent) : v;
  std::erase_if(std::get<json::Object>(p.data), [&](const json::Member& m) { return m.key == key; });
}

// Each case starts from a container that would be accepted and changes one thing, in the container
// or in the request. The expected outcome also pins the order of the checks where one change
// offends several of them.
TEST(ManagedServiceSpec, VerifyContainerTellsForeignAndChangedContainersApart) {
  using Change = std::function<void(json::Value&, ManagedServiceRequest&)>;
  // The values serve as indexes into the want table at the end of the test, so both must keep the
  // same order.
  enum Outcome { Accepted, Identity, Isolation, NoConfig, NoHost, Image, Memory };
  struct Case {
    const char* what;
    Change change;
    Outcome outcome;
  };
  // The target must already be an array, since a null or missing list makes std::get throw.
  auto push = [](json::Value& list, const char* entry) { std::get<json::Array>(list.data).emplace_back(entry); };
  // Identity comes before isolation: the request with 600 CPU millis would also want a quota of
  // 60000, yet the differing digest label is what gets reported.
  const Case cases[] = {
      {"as created", [](json::Value&, ManagedServiceRequest&) {}, Accepted},
      {"extra label, env entry and security option",
       [&](json::Value& c, ManagedServiceRequest&) {
         // Additions to these three lists are tolerated, since images and the Engine may add to
         // them. An added capability, mount or network further down is not.
         at(c, {"Config", "Labels", "com.example.extra"}) = "x";
         push(at(c, {"Config", "Env"}), "EXTRA=1");
         push(at(c, {"HostConfig", "SecurityOpt"}), "label=disable");
       },
       Accepted},
      {"mount without ReadOnly", [](json::Value& c, ManagedServiceRequest&) {
         // An absent ReadOnly reads as false, which is what was asked for. An absent Privileged,
         // in contrast, is refused below.
         drop(std::get<json::Array>(at(c, {"HostConfig", "Mounts"}).data)[0], {}, "ReadOnly");
       }, Accepted},
      {"no Config", [](json::Value& c, ManagedServiceRequest&) { drop(c, {}, "Config"); }, NoConfig},
      {"another name", [](json::Value& c, ManagedServiceRequest&) { at(c, {"Name"}) = "/calderix-sother"; }, Identity},
      {"another image", [](json::Value& c, ManagedServiceRequest&) { at(c, {"Config", "Image"}) = "postgres:17"; },
       Identity},
      {"made by hand without labels", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"Config"}, "Labels"); },
       Identity},
      {"another node", [](json::Value& c, ManagedServiceRequest&) {
         at(c, {"Config", "Labels", "io.calderix.node-id"}) = platform::Uuid::random_v4().to_string();
       }, Identity},
      {"made for another configuration",
       [](json::Value&, ManagedServiceRequest& r) { r.config.resources.cpu_millis = 600; }, Identity},
      {"another password", [](json::Value&, ManagedServiceRequest& r) {
         // The digest does not cover the password, so this container's labels still match. It is
         // the POSTGRES_PASSWORD entry in the environment that differs.
         r.password = *runtime::ServiceSecret::create(std::string(40, 'b'));
       }, Identity},
      {"no environment", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"Config"}, "Env"); }, Identity},
      {"another health command", [](json::Value& c, ManagedServiceRequest&) {
         std::get<json::Array>(at(c, {"Config", "Healthcheck", "Test"}).data)[1] = "true";
       }, Identity},
      {"no health check", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"Config"}, "Healthcheck"); },
       Identity},
      {"no HostConfig", [](json::Value& c, ManagedServiceRequest&) { drop(c, {}, "HostConfig"); }, NoHost},
      {"memory one byte more", [](json::Value& c, ManagedServiceRequest&) {
         // The limits are compared exactly, so one byte above 268435456 is already a conflict.
         at(c, {"HostConfig", "Memory"}) = std::int64_t{268435457};
       }, Isolation},
      {"swap differs", [](json::Value& c, ManagedServiceRequest&) { at(c, {"HostConfig", "MemorySwap"}) = -1; },
       Isolation},
      {"CPU quota differs", [](json::Value& c, ManagedServiceRequest&) { at(c, {"HostConfig", "CpuQuota"}) = 0; },
       Isolation},
      {"no process limit", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"HostConfig"}, "PidsLimit"); },
       Isolation},
      {"privileged", [](json::Value& c, ManagedServiceRequest&) { at(c, {"HostConfig", "Privileged"}) = true; },
       Isolation},
      {"Privileged absent", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"HostConfig"}, "Privileged"); },
       Isolation},
      {"another network mode", [](json::Value& c, ManagedServiceRequest&) {
         at(c, {"HostConfig", "NetworkMode"}) = "bridge";
       }, Isolation},
      {"published port", [](json::Value& c, ManagedServiceRequest&) {
         // The key alone is enough to be refused, even with an empty list of host bindings.
         at(c, {"HostConfig", "PortBindings", "5432/tcp"}) = json::Array{};
       }, Isolation},
      {"publish all", [](json::Value& c, ManagedServiceRequest&) { at(c, {"HostConfig", "PublishAllPorts"}) = true; },
       Isolation},
      {"bind", [&](json::Value& c, ManagedServiceRequest&) {
         // Binds has to be made an array first, because at() would create it as null and push
         // could not add to that.
         at(c, {"HostConfig", "Binds"}) = json::Array{};
         push(at(c, {"HostConfig", "Binds"}), "/etc:/host-etc");
       }, Isolation},
      {"capabilities kept", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"HostConfig"}, "CapDrop"); },
       Isolation},
      {"a sixth capability", [&](json::Value& c, ManagedServiceRequest&) {
         push(at(c, {"HostConfig", "CapAdd"}), "NET_ADMIN");
       }, Isolation},
      {"a capability swapped", [](json::Value& c, ManagedServiceRequest&) {
         // The list still has five entries, so comparing the count alone would let this one pass.
         std::get<json::Array>(at(c, {"HostConfig", "CapAdd"}).data)[0] = "NET_ADMIN";
       }, Isolation},
      {"new privileges allowed", [](json::Value& c, ManagedServiceRequest&) {
         at(c, {"HostConfig", "SecurityOpt"}) = json::Array{};
       }, Isolation},
      {"a second network", [](json::Value& c, ManagedServiceRequest&) {
         at(c, {"NetworkSettings", "Networks", "bridge"}) = json::Object{};
       }, Isolation},
      {"no networks", [](json::Value& c, ManagedServiceRequest&) { drop(c, {}, "NetworkSettings"); }, Isolation},
      {"a second mount", [](json::Value& c, ManagedServiceRequest&) {
         auto& mounts = std::get<json::Array>(at(c, {"HostConfig", "Mounts"}).data);
         // The copy is identical to the accepted mount, so the check must count the mounts and not
         // just find a matching one.
         mounts.push_back(mounts[0]);
       }, Isolation},
      {"bind mount", [](json::Value& c, ManagedServiceRequest&) {
         at(std::get<json::Array>(at(c, {"HostConfig", "Mounts"}).data)[0], {"Type"}) = "bind";
       }, Isolation},
      {"target with trailing slash", [](json::Value& c, ManagedServiceRequest&) {
         // Targets are compared as text without tidying the path, so a trailing slash makes a
         // different target.
         at(std::get<json::Array>(at(c, {"HostConfig", "Mounts"}).data)[0], {"Target"}) = "/var/lib/postgresql/";
       }, Isolation},
      {"read-only mount", [](json::Value& c, ManagedServiceRequest&) {
         at(std::get<json::Array>(at(c, {"HostConfig", "Mounts"}).data)[0], {"ReadOnly"}) = true;
       }, Isolation},
      {"no mounts", [](json::Value& c, ManagedServiceRequest&) { drop(c, {"HostConfig"}, "Mounts"); }, Isolation},
      {"unsupported version", [](json::Value&, ManagedServiceRequest& r) { r.config.major_version = 17; }, Image},
      {"memory beyond 64 bits", [](json::Value& c, ManagedServiceRequest& r) {
         // 2^43 MB times 2^20 is 2^63 bytes, one more than a signed 64-bit integer can hold.
         r.config.resources.memory_mb = std::uint64_t{1} << 43;
         // The label is renewed to fit the changed request. Otherwise the digest would not match,
         // and the case would end as Identity before the memory is converted.
         at(c, {"Config", "Labels", "io.calderix.request-sha256"}) = *managed_service_digest(r);
       }, Memory},
  };
  const ManagedServiceSpec spec(node);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = make_request(core::ManagedServiceKind::Postgres);
    // The container is made before the change is applied, so a case that alters the request leaves
    // the container as it was made for the old one.
    json::Value container = inspected(request);
    c.change(container, request);
    const auto verdict = spec.verify_container(request, container);
    if (c.outcome == Accepted) {
      EXPECT_TRUE(verdict);
      continue;
    }
    ASSERT_FALSE(verdict);
    // Indexed by Outcome. The empty first entry stands for Accepted, which has left the loop body
    // before this point.
    const struct {
      DockerError::Kind kind;
      std::string_view label;
    } want[] = {
        {}, {DockerError::Kind::Conflict, "managed service container identity/configuration"},
        {DockerError::Kind::Conflict, "managed service isolation/limits/volume"},
        {DockerError::Kind::InvalidOutput, "managed service container config"},
        {DockerError::Kind::InvalidOutput, "managed service host config"},
        {DockerError::Kind::InvalidConfig, "unsupported managed service image"},
        {DockerError::Kind::InvalidConfig, "managed service memory"},
    };
    EXPECT_EQ(verdict.error().kind(), want[c.outcome].kind);
    EXPECT_EQ(verdict.error().label(), want[c.outcome].label);
  }
}

TEST(ManagedServiceSpec, LargestMemoryFitsAndRedisMatchesItsOwnMount) {
  const ManagedServiceSpec spec(node);
  auto request = make_request(core::ManagedServiceKind::Redis);
  // 1048576 MB is 2^20 * 2^20 = 2^40 bytes, the 1099511627776 expected below. The comparison of
  // the variants also requires an integer, so a value that had become a double would fail.
  request.config.resources.memory_mb = 1048576;
  const json::Value container = inspected(request);
  EXPECT_EQ(member(container, {"HostConfig", "Memory"})->data, json::Value(std::int64_t{1099511627776}).data);
  EXPECT_TRUE(spec.verify_container(request, container));
  // The same container is not a PostgreSQL server's.
  auto postgres = make_request(core::ManagedServiceKind::Postgres);
  // The memory is set to the same value so that the refusal cannot come from the limit alone.
  postgres.config.resources.memory_mb = 1048576;
  EXPECT_FALSE(spec.verify_container(postgres, container));
}

TEST(ManagedServiceSpec, VolumeAndNetworkChecksCarryTheirOwnTexts) {
  const ManagedServiceSpec spec(node);
  const auto request = make_request(core::ManagedServiceKind::Redis);
  const json::Value volume = volume_create_body(node, request.project_id, request.config.data_volume);
  const json::Value null_value;
  // The options are passed separately because the create body serves as the inspected volume and
  // the tests vary just this part. Name, Driver and Labels must be present, as they are
  // dereferenced.
  auto verify_volume = [&](const json::Value& v, const json::Value& options) {
    return spec.verify_volume(request, *member(v, "Name"), *member(v, "Driver"), options, *member(v, "Labels"));
  };
  EXPECT_TRUE(verify_volume(volume, null_value));
  EXPECT_TRUE(verify_volume(volume, json::Object{}));
  // The volume's name, driver and labels are all right here. With this option the local driver
  // would keep the data in memory, so it has to be refused on the options alone.
  const auto with_option = verify_volume(volume, json::Object{{"type", json::Value("tmpfs")}});
  ASSERT_FALSE(with_option);
  EXPECT_EQ(with_option.error().kind(), DockerError::Kind::Conflict);
  EXPECT_EQ(with_option.error().label(), "managed service data volume ownership/configuration");
  // A volume's name is made of the project and volume ids without the node, so this one has the
  // expected name and differs in its labels.
  const json::Value other_node = volume_create_body(platform::Uuid::random_v4(), request.project_id,
                                                    request.config.data_volume);
  EXPECT_FALSE(verify_volume(other_node, null_value));

  json::Value network = network_create_body(node, request.project_id);
  EXPECT_TRUE(spec.verify_network(network, request.project_id));
  // A missing Internal is not read as a default, unlike the mount's ReadOnly: the network is
  // refused with its own text.
  drop(network, {}, "Internal");
  const auto without_internal = spec.verify_network(network, request.project_id);
  ASSERT_FALSE(without_internal);
  EXPECT_EQ(without_internal.error().kind(), DockerError::Kind::Conflict);
  EXPECT_EQ(without_internal.error().label(), "managed service Project network ownership/configuration");
}

}  // namespace
}  // namespace calderix::docker
