#include "docker/checkout.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/event_loops.hpp"

namespace calderix::docker::build {

namespace fs = std::filesystem;

namespace {

// Taken by every creation for its whole job. While a creation holds it and
// finds its attempt still on, that attempt holds the builder lock, so no
// newer attempt of the build can have made a checkout yet; and a newer
// attempt's creation waits here until the sweep is over.
std::mutex& creation_order() {
  static std::mutex order;
  return order;
}

// Removes the checkouts of earlier attempts of a build that ended with the
// daemon (killed, the machine lost) before they could remove their own. An
// attempt of this process that was abandoned may still be removing its own,
// which is why failures are ignored.
void remove_left_behind(const fs::path& build_dir) {
  std::error_code ignored;
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(build_dir, ignored)) {
    if (entry.path().filename().native().starts_with("checkout-")) left.push_back(entry.path());
  }
  for (const auto& path : left) fs::remove_all(path, ignored);
}

}  // namespace

Checkout::Checkout() : state_(std::make_shared<State>()) {}

Checkout::~Checkout() {
  fs::path path;
  {
    std::lock_guard guard(state_->mutex);
    state_->gone = true;
    path = std::exchange(state_->path, {});
  }
  if (path.empty()) return;
  platform::BlockingPool::current().post([path = std::move(path)] {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  });
}

platform::Task<std::expected<fs::path, DockerError>> Checkout::create(fs::path build_dir) {
  auto job = [state = state_, build_dir]() -> std::expected<fs::path, DockerError> {
    std::lock_guard order(creation_order());
    {
      std::lock_guard guard(state->mutex);
      if (state->gone) return std::unexpected(DockerError::invalid_output("checkout directory"));
    }
    remove_left_behind(build_dir);
    std::string pattern = (build_dir / "checkout-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(DockerError::io(std::error_code(errno, std::generic_category())));
    }
    std::lock_guard guard(state->mutex);
    if (state->gone) {
      std::error_code ignored;
      fs::remove_all(pattern, ignored);
      return std::unexpected(DockerError::invalid_output("checkout directory"));
    }
    state->path = pattern;
    return fs::path(pattern);
  };
  auto call = platform::run_blocking(std::move(job));
  auto made = co_await std::move(call);
  if (!made) co_return std::unexpected(DockerError::invalid_output("checkout directory"));
  co_return std::move(*made);
}

platform::Task<std::expected<void, DockerError>> Checkout::remove() {
  fs::path path;
  {
    std::lock_guard guard(state_->mutex);
    state_->gone = true;
    path = std::exchange(state_->path, {});
  }
  if (path.empty()) co_return std::expected<void, DockerError>{};
  auto job = [path] {
    std::error_code error;
    fs::remove_all(path, error);
    return error;
  };
  auto call = platform::run_blocking(std::move(job));
  auto removed = co_await std::move(call);
  if (!removed) co_return std::unexpected(DockerError::invalid_output("checkout removal"));
  if (*removed) co_return std::unexpected(DockerError::io(*removed));
  co_return std::expected<void, DockerError>{};
}

}  // namespace calderix::docker::build
