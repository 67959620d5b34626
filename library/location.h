// Where the user's library file lives.
#pragma once

#include <filesystem>

namespace vantorell_library {

// The library file: $VANTORELL_LIBRARY, else $DUNRIF_LIBRARY (each only when set, valid UTF-8 and
// not empty, taken unchanged), else ~/.vantorell/library.vantorell, except that the legacy
// ~/.dunrif/library.dunrif is used when only that file exists. Never fails, creates nothing.
std::filesystem::path default_library_path();

// $HOME, else $USERPROFILE (each when set and not empty), else the current folder ".".
std::filesystem::path user_home();

} // namespace vantorell_library
