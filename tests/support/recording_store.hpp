// A store double: records every command it is sent and passes it on to an
// inner repository (with none, every command is answered `Done`). Chosen
// commands can be answered without reaching the inner store, have their
// replies rewritten, run a hook first, or be held until released. Safe to
// drive and inspect from several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/repository.hpp"

namespace calderix::testing {

class RecordingStore final : public service::StateRepository {
 public:
  using Edit = std::function<void(service::Reply&)>;
  using Hook = std::function<platform::Task<void>()>;
  using Match = std::function<bool(const service::Command&)>;

  // A rule lets the first `skip` commands it matches pass, then applies to
  // the next `times` of them; with `always`, to every one after.
  static constexpr int always = -1;

  RecordingStore() = default;
  explicit RecordingStore(std::shared_ptr<service::StateRepository> inner) : inner_(std::move(inner)) {}

  void set_inner(std::shared_ptr<service::StateRepository> inner);

  // --- scripting -----------------------------------------------------------
  // Rules are tried in the order they were added; the first that applies to
  // a command answers it or rewrites its reply.

  // The command is answered with `answer` without reaching the inner store.
  template <class C>
  void answer(service::Expected<service::Reply> reply, int skip = 0, int times = 1) {
    add(of<C>(), skip, times, std::move(reply), {});
  }
  void answer(std::string_view name, service::Expected<service::Reply> reply, int skip = 0, int times = 1) {
    add(named(name), skip, times, std::move(reply), {});
  }

  template <class C>
  void fail(service::RepositoryError error, int skip = 0, int times = 1) {
    answer<C>(std::unexpected(std::move(error)), skip, times);
  }
  void fail(std::string_view name, service::RepositoryError error, int skip = 0, int times = 1) {
    answer(name, std::unexpected(std::move(error)), skip, times);
  }

  // A successful reply of the inner store (or the `Done` without one)
  // passes through `edit`.
  template <class C>
  void rewrite(Edit edit, int skip = 0, int times = 1) {
    add(of<C>(), skip, times, std::nullopt, std::move(edit));
  }
  void rewrite(std::string_view name, Edit edit, int skip = 0, int times = 1) {
    add(named(name), skip, times, std::nullopt, std::move(edit));
  }

  // The hook runs, and is awaited, before the command is answered.
  template <class C>
  void before(Hook hook, int skip = 0, int times = 1) {
    add_hook(of<C>(), skip, times, std::move(hook));
  }
  void before(std::string_view name, Hook hook, int skip = 0, int times = 1) {
    add_hook(named(name), skip, times, std::move(hook));
  }

  // What a command no rule answers gets instead of reaching the inner store;
  // a later call replaces an earlier one.
  void otherwise(service::Expected<service::Reply> reply);

  // Commands wait, once recorded, until `release` (called on the thread that
  // runs them).
  void hold();
  void release();

  platform::Task<service::Expected<service::Reply>> execute(service::Command command) override;

  // --- what was sent -------------------------------------------------------

  std::vector<service::Command> sent() const;

  template <class C>
  std::vector<C> sent_of() const {
    std::vector<C> out;
    for (const auto& c : sent()) {
      if (const auto* p = std::get_if<C>(&c.payload)) out.push_back(*p);
    }
    return out;
  }

  template <class C>
  std::size_t count() const {
    return sent_of<C>().size();
  }

  // The names of the commands sent, e.g. "ClaimWork".
  std::vector<std::string> names() const;
  // The same joined for a message: "ClaimWork, GetCredential, ...".
  std::string names_text() const;

  // Forgets what was sent; the rules stay.
  void clear();

 private:
  struct Rule {
    Match match;
    int skip = 0;
    int times = 1;
    std::optional<service::Expected<service::Reply>> answer;
    Edit edit;
    Hook hook;
  };
  struct Gate;

  template <class C>
  static Match of() {
    return [](const service::Command& c) { return std::holds_alternative<C>(c.payload); };
  }
  static Match named(std::string_view name);

  void add(Match match, int skip, int times, std::optional<service::Expected<service::Reply>> answer, Edit edit);
  void add_hook(Match match, int skip, int times, Hook hook);

  mutable std::mutex mutex_;
  std::shared_ptr<service::StateRepository> inner_;
  std::optional<service::Expected<service::Reply>> otherwise_;
  std::vector<service::Command> sent_;
  std::vector<Rule> rules_;
  std::vector<Rule> hooks_;
  bool held_ = false;
  std::vector<Gate*> gates_;
};

}  // namespace calderix::testing
