// A daemon killed at random moments while a client creates Projects and
// Workspaces through the API, and started again on the same state
// directory: whatever it answered with success is there afterwards, and
// sending any request again under its key gives the first answer and
// creates nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/api_client.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;
using namespace std::chrono_literals;

// One request of the stream as sent, and what came back.
struct Sent {
  std::string target;
  std::string key;
  std::string body;
  HttpAnswer answer;
  bool workspace = false;
};

// Per client. The work queues hold 64 items, which the held reconciler
// never drains: the clients together stay below that.
constexpr int max_workspaces = 20;
constexpr int max_projects = 300;
constexpr int clients = 2;

// Sends creations until `stop` rises or both caps are reached: Projects,
// and Workspaces in the Projects the daemon has confirmed. Each request has
// its own key; a connection the daemon never took sends nothing. Counts the
// confirmed ones in `confirmed`.
std::vector<Sent> stream(const std::filesystem::path& socket, std::uint32_t seed, const std::atomic<bool>& stop,
                         std::atomic<int>& confirmed) {
  std::mt19937 random(seed);
  std::vector<Sent> sent;
  std::vector<std::string> projects;
  int workspaces = 0;
  int counter = 0;
  while (!stop.load()) {
    const int project_count = static_cast<int>(sent.size()) - workspaces;
    const bool workspace = !projects.empty() && workspaces < max_workspaces &&
                           (project_count >= max_projects || random() % 3 == 0);
    if (!workspace && project_count >= max_projects) {
      if (workspaces >= max_workspaces || projects.empty()) break;
    }
    Sent request;
    request.workspace = workspace;
    request.key = new_key();
    const std::string name = "n" + std::to_string(counter++);
    if (workspace) {
      request.target = "/v1/projects/" + projects[random() % projects.size()] + "/workspaces";
      request.body = workspace_body(name);
    } else {
      request.target = "/v1/projects";
      request.body = project_body(name);
    }
    request.answer = round_trip(socket, request_text("POST", request.target, json_headers(request.key), request.body));
    if (!request.answer.connected) {
      // Down between a kill and its restart: nothing was sent.
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (workspace) ++workspaces;
    if (!workspace && request.answer.status == 201) projects.push_back(id_of(request.answer, "project_id"));
    if (request.answer.status >= 200 && request.answer.status < 300) ++confirmed;
    sent.push_back(std::move(request));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
  }
  return sent;
}

// Every identifier of a list, page by page.
std::set<std::string> all_ids(const ServedNode& node, const std::string& target) {
  std::set<std::string> ids;
  std::string after;
  for (int page = 0; page < 100; ++page) {
    const auto answer = node.get(target + "?limit=100" + (after.empty() ? "" : "&after=" + after));
    EXPECT_EQ(answer.status, 200) << answer.describe();
    const auto document = answer.json();
    if (!document) return ids;
    const auto* items = member(*document, "items");
    const auto* cursor = member(*document, "next_cursor");
    if (items == nullptr || cursor == nullptr || !items->is_array()) return ids;
    for (const auto& item : *items->if_array()) ids.insert(HttpAnswer::text_of(item, "id"));
    if (cursor->is_null()) return ids;
    after = *cursor->if_string();
  }
  return ids;
}

TEST(ApiRestart, WhatWasAnsweredSurvivesKillsAndReplaysCreateNothing) {
  // Printed, and taken from CALDERIX_RESTART_SEED when set, to run the same
  // kill moments and request mix again.
  const char* given = std::getenv("CALDERIX_RESTART_SEED");
  const auto seed = given ? static_cast<std::uint32_t>(std::stoul(given))
                          : static_cast<std::uint32_t>(std::random_device{}());
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  TempDir tmp;
  IncusStandin incus;
  ServedNode node(tmp.path(), incus);
  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;

  // Two clients, so that a kill finds requests in flight more often.
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::vector<std::vector<Sent>> streams(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back(
        [&, c] { streams[c] = stream(node.socket(), seed + static_cast<std::uint32_t>(c), stop, answered); });
  }

  // Each daemon serves until it has confirmed a request (however long a
  // loaded machine makes that), and then for a random while.
  const auto confirms_one = [&] {
    const int before = answered.load();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (answered.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  };
  int kills = 0;
  bool restarted = true;
  for (int round = 0; round < 8 && restarted; ++round) {
    confirms_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 600));
    node.kill();
    ++kills;
    restarted = node.start(&why);
  }
  if (restarted) confirms_one();
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(restarted) << "the daemon did not start again\n" << why;
  std::vector<Sent> sent;
  for (auto& one : streams) sent.insert(sent.end(), one.begin(), one.end());

  // Sorted by what the daemon said.
  std::vector<const Sent*> confirmed;
  std::vector<const Sent*> uncertain;
  for (const auto& request : sent) {
    const int status = request.answer.status;
    if (status >= 200 && status < 300) {
      confirmed.push_back(&request);
    } else if (status == 0 || status >= 500) {
      uncertain.push_back(&request);
    } else {
      ADD_FAILURE() << request.target << " " << request.body << "\n" << request.answer.describe();
    }
  }
  std::cout << sent.size() << " requests, " << confirmed.size() << " confirmed, " << uncertain.size()
            << " without a definite answer, " << kills << " kills" << std::endl;
  ASSERT_FALSE(confirmed.empty());

  // Every confirmed creation is there, as it was asked for.
  std::set<std::string> projects;
  std::set<std::string> workspaces;
  for (const Sent* request : confirmed) {
    SCOPED_TRACE(request->target + " " + request->body);
    const std::string key = request->workspace ? "workspace_id" : "project_id";
    const std::string id = id_of(request->answer, key);
    ASSERT_FALSE(id.empty()) << request->answer.describe();
    EXPECT_EQ(request->answer.status, request->workspace ? 202 : 201);
    if (request->workspace) {
      EXPECT_EQ(request->target, "/v1/projects/" + id_of(request->answer, "project_id") + "/workspaces");
    }
    (request->workspace ? workspaces : projects).insert(id);
    const auto read = node.get((request->workspace ? "/v1/workspaces/" : "/v1/projects/") + id);
    EXPECT_EQ(read.status, 200) << read.describe();
    const auto document = read.json();
    ASSERT_TRUE(document.has_value()) << read.describe();
    const auto asked = platform::json::parse(request->body);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(HttpAnswer::text_of(*document, "name"), HttpAnswer::text_of(*asked, "name"));
  }

  // Sent again under its key, each request gives its first answer; one
  // that had none is decided now, once.
  const auto resend = [&](const Sent& request) {
    return node.send(request_text("POST", request.target, json_headers(request.key), request.body));
  };
  for (const Sent* request : confirmed) {
    SCOPED_TRACE(request->target + " " + request->body);
    EXPECT_EQ(resend(*request).replayable(), request->answer.replayable());
  }
  std::vector<HttpAnswer> decided;
  for (const Sent* request : uncertain) {
    SCOPED_TRACE(request->target + " " + request->body);
    const auto answer = resend(*request);
    EXPECT_EQ(answer.status, request->workspace ? 202 : 201) << answer.describe();
    (request->workspace ? workspaces : projects).insert(id_of(answer, request->workspace ? "workspace_id" : "project_id"));
    EXPECT_EQ(resend(*request).replayable(), answer.replayable());
  }

  // Exactly the answered resources exist: a request carried out before a
  // kill but never answered was not carried out a second time.
  EXPECT_EQ(all_ids(node, "/v1/projects"), projects);
  std::set<std::string> listed;
  for (const auto& project : projects) {
    const auto ids = all_ids(node, "/v1/projects/" + project + "/workspaces");
    listed.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(listed, workspaces);
}

}  // namespace
}  // namespace calderix::testing
