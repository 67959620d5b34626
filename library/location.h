// Where the user's library file lives.
#pragma once

#include <expected>
#include <filesystem>

#include "fingerprint/index.h"
#include "fingerprint/index_view.h"
#include "library/error.h"

namespace vantorell_library {

// The library file: $VANTORELL_LIBRARY, else $DUNRIF_LIBRARY (each only when set, valid UTF-8 and
// not empty, taken unchanged), else ~/.vantorell/library.vantorell, except that the legacy
// ~/.dunrif/library.dunrif is used when only that file exists. Never fails, creates nothing.
std::filesystem::path default_library_path();

// $HOME, else $USERPROFILE (each when set and not empty), else the current folder ".".
std::filesystem::path user_home();

// Loads the library file for one operation. A path whose metadata cannot be read gives the
// sentence "no library at {path} — index a folder of your music first"; a file that is no library
// of this version gives the fingerprint error. Only reads.
std::expected<vantorell_fingerprint::Index, LibraryError> open_index(const std::filesystem::path& path);

// Opens the library file read-only, for matching: read into memory of its own, its lists not
// sorted into tables. Fails as open_index fails.
std::expected<vantorell_fingerprint::IndexView, LibraryError> open_view(const std::filesystem::path& path);

// The library file's totals, read as open_view reads the file without keeping its lists. Fails as
// open_index fails.
std::expected<vantorell_fingerprint::LibraryTotals, LibraryError> read_totals(const std::filesystem::path& path);

} // namespace vantorell_library
