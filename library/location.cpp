/*
 * Finds the path of the library file and opens it in three ways: loaded as an index, as a
 * read-only view, or for its totals alone. The path comes from the environment first, then from
 * fixed places under the home folder. Each opening function first checks that the path's metadata
 * can be read, then hands the path to the fingerprint code and wraps its error in a LibraryError.
 */
#include "library/location.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace vantorell_library {
namespace {

// The view points into the environment's own storage, so callers copy it into a std::string before
// the variable can change.
std::optional<std::string_view> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

// Metadata readable, following symbolic links; any failure counts as absent.
bool metadata_readable(const std::filesystem::path& path) {
    // With an error_code, status reports failure without throwing, so the search can move on to
    // the next place.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

} // namespace

std::filesystem::path user_home() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (auto value = non_empty_env(name)) return std::filesystem::path(std::string(*value));
    }
    return ".";
}

std::filesystem::path default_library_path() {
    for (const char* name : {"VANTORELL_LIBRARY", "DUNRIF_LIBRARY"}) {
        // A value that is not UTF-8 is passed over like an unset one, and the next variable gets
        // its turn.
        if (auto value = non_empty_env(name); value && vantorell_base::is_utf8(*value)) {
            return std::filesystem::path(std::string(*value));
        }
    }
    const std::filesystem::path home = user_home();
    std::filesystem::path primary = home / ".vantorell" / "library.vantorell";
    if (metadata_readable(primary)) return primary;
    std::filesystem::path legacy = home / ".dunrif" / "library.dunrif";
    if (metadata_readable(legacy)) return legacy;
    // With neither file there, the primary path is still returned, so open_index can name it in
    // its message.
    return primary;
}

namespace {

// Only metadata is looked at, so a folder passes here and is left to the fingerprint code to
// refuse.
std::expected<void, LibraryError> library_exists(const std::filesystem::path& path) {
    if (metadata_readable(path)) return {};
    return std::unexpected(LibraryError::message(
        fmt::format("no library at {} — index a folder of your music first", vantorell_base::path_text(path))));
}

} // namespace

std::expected<vantorell_fingerprint::Index, LibraryError> open_index(const std::filesystem::path& path) {
    if (auto there = library_exists(path); !there) return std::unexpected(std::move(there).error());
    auto index = vantorell_fingerprint::Index::load(path);
    if (!index) return std::unexpected(LibraryError(std::move(index).error()));
    // Dereferencing a named expected gives an lvalue, so the move is what avoids copying the
    // index.
    return std::move(*index);
}

std::expected<vantorell_fingerprint::IndexView, LibraryError> open_view(const std::filesystem::path& path) {
    if (auto there = library_exists(path); !there) return std::unexpected(std::move(there).error());
    auto view = vantorell_fingerprint::IndexView::open(path);
    if (!view) return std::unexpected(LibraryError(std::move(view).error()));
    return std::move(*view);
}

std::expected<vantorell_fingerprint::LibraryTotals, LibraryError> read_totals(const std::filesystem::path& path) {
    if (auto there = library_exists(path); !there) return std::unexpected(std::move(there).error());
    auto totals = vantorell_fingerprint::IndexView::totals(path);
    if (!totals) return std::unexpected(LibraryError(std::move(totals).error()));
    return *totals;
}

} // namespace vantorell_library
