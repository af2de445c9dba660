// The checkout directory of one build attempt: "checkout-XXXXXX" in the
// build's directory, created on the blocking pool and removed before the
// attempt ends, or by the blocking pool when the attempt is abandoned.
//
// A creation first removes the checkouts of earlier attempts of the build
// that ended with the daemon before they could remove their own. An attempt
// that was abandoned while its creation waited on the blocking pool can see
// that creation run only after a newer attempt of the same build made its
// checkout; every creation therefore decides whether its attempt is still
// on, and sweeps, in one process-wide order, so a late creation never
// removes a checkout it did not make.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/task.hpp"
#include "docker/error.hpp"

namespace calderix::docker::build {

class Checkout {
 public:
  Checkout();
  // Without `remove`, the directory is left to the blocking pool, and a
  // creation still waiting there makes none.
  ~Checkout();
  Checkout(const Checkout&) = delete;
  Checkout& operator=(const Checkout&) = delete;

  // Creates "checkout-XXXXXX" in `build_dir`, which must exist: Io when it
  // cannot be made, InvalidOutput "checkout directory" when the blocking
  // task is lost or the attempt was given up before the job ran.
  platform::Task<std::expected<std::filesystem::path, DockerError>> create(std::filesystem::path build_dir);

  // Removes the directory and everything in it, if it was made.
  platform::Task<std::expected<void, DockerError>> remove();

 private:
  struct State {
    std::mutex mutex;
    std::filesystem::path path;  // made and not yet removed
    bool gone = false;           // the attempt is over: a late creation makes nothing
  };
  std::shared_ptr<State> state_;
};

}  // namespace calderix::docker::build
