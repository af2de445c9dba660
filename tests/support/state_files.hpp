// What a node's state directory shows of its database once nobody holds it:
// closed in order, SQLite folds its write-ahead log back into the database
// and removes it with its index, and the owner lock is free.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace calderix::testing {

// Whether another process could take the state directory's lock now.
inline bool lock_is_free(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The database of `state` is closed: no side file of an open database is
// left, and the lock is free.
inline void expect_database_closed(const std::filesystem::path& state) {
  for (const char* file : {"state.sqlite3-wal", "state.sqlite3-shm", "state.sqlite3-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state / file))) << file;
  }
  EXPECT_TRUE(lock_is_free(state / "daemon.lock"));
}

}  // namespace calderix::testing
