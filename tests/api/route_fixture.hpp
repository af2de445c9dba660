// The API's routes over a real store in a temporary state directory, driven
// request by request, for tests of what each route answers and records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "platform/uuid.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/fake_workspace_runtime.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

// A body read whole, as the socket server would hand it over.
class TextBody final : public api::BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  platform::Task<std::expected<std::string, api::BodyError>> read(std::size_t limit,
                                                              std::chrono::steady_clock::duration) override {
    if (text_.size() > limit) co_return std::unexpected(api::BodyError::TooLarge);
    co_return text_;
  }

 private:
  std::string text_;
};

class RouteTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(state_dir());
    std::filesystem::permissions(state_dir(), std::filesystem::perms::owner_all);
    auto opened = run_task(store::SqliteStore::open(state_dir()));
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    auto clock = service::Clock::create();
    ASSERT_TRUE(clock);
    context.store = store;
    // No route test checks the dispatch limit: only a store that never
    // answers meets it, however slow a loaded machine makes the disk.
    context.dispatch_timeout = std::chrono::seconds(60);
    context.schema_version = store->info().user_version;
    context.clock = *clock;
    context.boot_id = service::BootId::generate();
    context.freshness = std::make_shared<service::Freshness>();
    context.runtime_factory = factory;
    context.devices.emplace(state_dir());
    context.ensure_credential = [this]() -> platform::Task<std::expected<service::CredentialRecord, service::ExecutionError>> {
      ++credential_calls;
      if (credential_failure) co_return std::unexpected(*credential_failure);
      co_return credential;
    };
  }

  void TearDown() override {
    router.reset();
    if (store) {
      auto closed = run_task(store->shutdown());
      EXPECT_TRUE(closed);
    }
  }

  std::filesystem::path state_dir() const { return dir.path() / "state"; }

  // The router over the context as it stands; made at the first request, so
  // a test may change the context before it.
  api::Router& api() {
    if (!router) router = api::api_router(context);
    return *router;
  }

  api::Response send(std::string method, std::string target, std::vector<api::Header> headers = {},
                     std::optional<std::string> body = std::nullopt) {
    std::optional<TextBody> source;
    if (body) source.emplace(*body);
    api::Request request{std::move(method), std::move(target), std::move(headers), source ? &*source : nullptr};
    auto handling = api().handle(std::move(request));
    return run_task(std::move(handling));
  }

  // A JSON mutation with a fresh idempotency key unless one is given.
  api::Response send_json(std::string method, std::string target, std::string body,
                          std::vector<api::Header> extra = {}) {
    std::vector<api::Header> headers{{"content-type", "application/json"}};
    bool keyed = false;
    for (const auto& h : extra) keyed = keyed || h.name == "idempotency-key";
    if (!keyed) headers.push_back({"idempotency-key", platform::Uuid::random_v4().to_string()});
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send(std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  static std::optional<std::string> header(const api::Response& response, std::string_view name) {
    for (const auto& h : response.headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }

  // The envelope's "code", or "" for a body without one.
  static std::string code(const api::Response& response) {
    std::smatch m;
    if (std::regex_search(response.body, m, std::regex("\"code\":\"([a-z_]+)\""))) return m[1];
    return "";
  }

  TempDir dir;
  std::shared_ptr<store::SqliteStore> store;
  std::shared_ptr<FakeWorkspaceRuntime> runtime = std::make_shared<FakeWorkspaceRuntime>();
  std::shared_ptr<FakeRuntimeFactory> factory = std::make_shared<FakeRuntimeFactory>(runtime);
  api::ApiContext context;
  std::shared_ptr<api::Router> router;
  // What ensure_credential answers.
  service::CredentialRecord credential{service::CredentialId::generate(),
                                       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4",
                                       1000};
  std::optional<service::ExecutionError> credential_failure;
  int credential_calls = 0;
};

}  // namespace calderix::testing
