// The asynchronous side of the device-key registry: its lock and the hand-off
// of the file work to the blocking pool.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "api/devices.hpp"
#include "core/ssh.hpp"
#include "platform/event_loops.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"

namespace calderix::api {
namespace {

namespace fs = std::filesystem;

// Runs the job on the blocking pool under the lock. The job itself owns the
// lock's guard, so the lock is released when the job has ended (or was
// dropped unstarted), not when the caller stops waiting: a request given up
// midway never lets another read-modify-write of the file start beside one
// still running. A failed job, a cancelled wait and a lock that could not be
// taken are all Unavailable. The file work logs its own refusals; a job
// that failed and a lock that broke are logged here. A caller that gave up
// waiting is not the registry's fault and is not logged.
template <class T, class Job>
platform::Task<DeviceResult<T>> run_locked(platform::AsyncMutex lock, fs::path path, Job job) {
  const auto failed = [&path](std::string_view cause) {
    platform::log::error("calderixd", "device-key registry unavailable",
                         {platform::log::field("path", path.string()), platform::log::field("error", cause)});
    return std::unexpected(DeviceRegistryError::Unavailable);
  };
  std::optional<platform::AsyncMutex::Guard> guard;
  try {
    auto locking = lock.lock();
    guard.emplace(co_await std::move(locking));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      co_return std::unexpected(DeviceRegistryError::Unavailable);
    }
    co_return failed(std::string("registry lock not taken: ") + error.code().message());
  }
  auto locked = [held = std::move(*guard), job = std::move(job)]() mutable -> DeviceResult<T> {
    const platform::AsyncMutex::Guard releasing = std::move(held);
    return job();
  };
  auto outcome = co_await platform::run_blocking(std::move(locked));
  if (outcome) co_return std::move(*outcome);
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::unexpected(DeviceRegistryError::Unavailable);
  }
  co_return failed("the file work failed on the blocking pool");
}

}  // namespace

DeviceRegistry::DeviceRegistry(const fs::path& state_dir, platform::files::DirectorySync sync)
    : dir_(state_dir), path_(state_dir / registry_file_name), sync_(sync) {}

platform::Task<DeviceResult<std::vector<DeviceKey>>> DeviceRegistry::list() const {
  auto job = [dir = dir_, path = path_]() -> DeviceResult<std::vector<DeviceKey>> {
    CALDERIX_TRY(registry, read_registry(dir, path));
    return std::move(registry.devices);
  };
  auto listing = run_locked<std::vector<DeviceKey>>(lock_, path_, std::move(job));
  auto result = co_await std::move(listing);
  co_return result;
}

platform::Task<DeviceResult<DeviceKey>> DeviceRegistry::register_key(DeviceKey key) const {
  if (key.id.is_nil() || !valid_device_name(key.name) || key.public_key.size() > device_key_limit) {
    co_return std::unexpected(DeviceRegistryError::Invalid);
  }
  auto canonical = core::canonical_ssh_public_key(key.public_key);
  if (!canonical) co_return std::unexpected(DeviceRegistryError::Invalid);
  key.public_key = std::move(*canonical);

  auto job = [dir = dir_, path = path_, sync = sync_, key = std::move(key)] {
    return register_in_file(dir, path, key, sync);
  };
  auto registering = run_locked<DeviceKey>(lock_, path_, std::move(job));
  auto result = co_await std::move(registering);
  co_return result;
}

platform::Task<DeviceResult<void>> DeviceRegistry::remove(platform::Uuid id) const {
  if (id.is_nil()) co_return std::unexpected(DeviceRegistryError::Invalid);
  auto job = [dir = dir_, path = path_, sync = sync_, id] { return remove_from_file(dir, path, id, sync); };
  auto removing = run_locked<void>(lock_, path_, std::move(job));
  auto result = co_await std::move(removing);
  co_return result;
}

}  // namespace calderix::api
