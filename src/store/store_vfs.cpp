/*
 * Screens the names SQLite passes to open, delete and access, and sends the rest on to the default
 * layer. store_vfs() builds the layer from these calls, swaps in its own sleep and registers it
 * once. That sleep follows a per-thread pointer, which WatchedPauses sets and restores.
 */
#include "store/store_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "store/vfs_base.hpp"

namespace calderix::store::sqlite {

namespace {

bool names_super_journal(const char* name) { return name != nullptr && super_journal_shaped(name); }

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0 || names_super_journal(name)) {
    // SQLite closes a file even after a failed open if its methods are set.
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  return default_vfs()->xOpen(default_vfs(), name, file, flags, out_flags);
}
int delete_file(sqlite3_vfs*, const char* name, int sync_directory) {
  if (names_super_journal(name)) return SQLITE_IOERR_DELETE;
  return default_vfs()->xDelete(default_vfs(), name, sync_directory);
}
int access_file(sqlite3_vfs*, const char* name, int flags, int* result) {
  if (names_super_journal(name)) {
    *result = 0;
    return SQLITE_OK;
  }
  return default_vfs()->xAccess(default_vfs(), name, flags, result);
}

constexpr const char* vfs_name = "calderix-store";

thread_local const WatchedPauses::Pause* watched = nullptr;

int sleep_for(sqlite3_vfs*, int microseconds) {
  if (watched != nullptr) return (*watched)(microseconds);
  return default_vfs()->xSleep(default_vfs(), microseconds);
}

}  // namespace

WatchedPauses::WatchedPauses(Pause pause) : pause_(std::move(pause)), outer_(watched) { watched = &pause_; }

// Objects on one thread must end in reverse order of their making, or `watched` is left pointing
// at a destroyed pause.
WatchedPauses::~WatchedPauses() { watched = outer_; }

bool super_journal_shaped(std::string_view name) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // In "a.db-mj0A1B2C9D3" the last 12 characters are "-mj", "0A1B2C", "9" and "D3". The size is
  // tested first, since the offsets would wrap on a shorter name.
  return name.size() >= 12 && name.substr(name.size() - 12, 3) == "-mj" && name[name.size() - 3] == '9' &&
         std::all_of(name.end() - 9, name.end(), hex);
}

const char* store_vfs() {
  // The files are the default layer's own, opened by it with its own
  // methods: this layer only stands between SQLite and the names.
  static sqlite3_vfs vfs = [] {
    // The default layer's open fills the buffer SQLite allocates, so the size must be that
    // layer's.
    sqlite3_vfs layer = layer_over_default(vfs_name, default_vfs()->szOsFile, {open_file, delete_file, access_file});
    layer.xSleep = sleep_for;
    return layer;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
  return vfs_name;
}

}  // namespace calderix::store::sqlite
