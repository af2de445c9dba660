// Admission limits that never wait: a count of permits taken without
// waiting, each going back when its holder drops it, however the holder
// ends (a finished connection, an abandoned request). Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace calderix::platform {

class Permits : public std::enable_shared_from_this<Permits> {
 public:
  // One permit. It keeps its Permits alive, so it may outlive every other
  // holder of them.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<Permits> owner);
    std::shared_ptr<Permits> owner_;
  };

  // Shared only: every permit holds on to its Permits.
  static std::shared_ptr<Permits> create(std::size_t count);

  // A permit, or none at once when all are taken.
  std::optional<Permit> try_take();

  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

 private:
  explicit Permits(std::size_t count);
  std::atomic<std::size_t> available_;
};

}  // namespace calderix::platform
