/*
 * Each command passes through execute in a fixed order: it is recorded, a matching hook is
 * awaited, it waits at a gate if the store was held when it was recorded, and only then is a rule
 * from rules_ chosen to answer it or edit the reply. A rule added while a command is held can
 * therefore still answer it. Rules, hooks, the log and the gate list share one mutex, which is
 * never kept across an await.
 */
#include "support/recording_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace calderix::testing {

struct RecordingStore::Gate {
  boost::asio::steady_timer timer;
};

namespace {

// Finds the rule that applies to `command` and uses one of its turns; rules
// still skipping count the command and let it pass on to the next rule.
template <class Rule>
const Rule* take(std::vector<Rule>& rules, const service::Command& command) {
  // With skip 1 and times 2, the first match only lowers skip and is offered to later rules, the
  // second and third return this rule, and the fourth finds times at 0. A negative times is never
  // lowered, so the rule stays in force.
  for (auto& rule : rules) {
    if (rule.times == 0 || !rule.match(command)) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times > 0) --rule.times;
    return &rule;
  }
  return nullptr;
}

}  // namespace

void RecordingStore::set_inner(std::shared_ptr<service::StateRepository> inner) {
  std::lock_guard lock(mutex_);
  inner_ = std::move(inner);
}

RecordingStore::Match RecordingStore::named(std::string_view name) {
  return [name = std::string(name)](const service::Command& c) { return c.name() == name; };
}

void RecordingStore::add(Match match, int skip, int times, std::optional<service::Expected<service::Reply>> answer,
                         Edit edit) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(match), skip, times, std::move(answer), std::move(edit), {}});
}

void RecordingStore::add_hook(Match match, int skip, int times, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(Rule{std::move(match), skip, times, std::nullopt, {}, std::move(hook)});
}

void RecordingStore::otherwise(service::Expected<service::Reply> reply) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(reply);
}

void RecordingStore::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RecordingStore::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  for (auto* gate : gates_) gate->timer.cancel();
}

platform::Task<service::Expected<service::Reply>> RecordingStore::execute(service::Command command) {
  Hook hook;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(command);
    // The hook is copied because the pointer into hooks_ holds only under the lock; the copy also
    // keeps a lambda's captures alive while its coroutine runs.
    if (const auto* rule = take(hooks_, command)) hook = rule->hook;
    held = held_;
  }
  if (hook) {
    auto run = hook();
    co_await std::move(run);
  }
  if (held) {
    auto executor = co_await boost::asio::this_coro::executor;
    Gate gate{boost::asio::steady_timer(executor, boost::asio::steady_timer::time_point::max())};
    {
      std::lock_guard lock(mutex_);
      gates_.push_back(&gate);
    }
    // as_tuple returns the cancellation as a value instead of throwing, so the erase below runs
    // before the gate leaves the frame.
    auto waiting = gate.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    std::erase(gates_, &gate);
  }

  std::optional<service::Expected<service::Reply>> answer;
  Edit edit;
  std::shared_ptr<service::StateRepository> inner;
  {
    std::lock_guard lock(mutex_);
    if (const auto* rule = take(rules_, command)) {
      answer = rule->answer;
      edit = rule->edit;
    }
    // A rewrite rule has no answer of its own, so a reply set by otherwise wins and the edit is
    // dropped, though the rule's turn is spent.
    if (!answer && otherwise_) answer = otherwise_;
    inner = inner_;
  }
  if (answer) co_return std::move(*answer);
  if (!inner) {
    service::Expected<service::Reply> done = service::Reply{service::Reply::Done{}};
    if (edit) edit(*done);
    co_return done;
  }
  auto call = inner->execute(std::move(command));
  auto reply = co_await std::move(call);
  if (reply && edit) edit(*reply);
  co_return reply;
}

std::vector<service::Command> RecordingStore::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> RecordingStore::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(sent_.size());
  for (const auto& c : sent_) out.emplace_back(c.name());
  return out;
}

std::string RecordingStore::names_text() const {
  std::string out;
  // No lock is taken here: names() locks the mutex itself, and it is not recursive.
  for (const auto& name : names()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

void RecordingStore::clear() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

}  // namespace calderix::testing
