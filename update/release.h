// The release check: fetch the maker's release manifest, and when it names a release newer than
// the running one, describe it for the window's release notice. A newer release offers its
// package for download only when the package's address is on the release host and this build
// can install it (a signing key is configured and the root helper is installed); otherwise the
// notice offers the release page.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell_update {

// The running version, "0.2.6".
std::string_view current_version();

// The release server's host name (a build setting; no scheme, port or path).
std::string_view release_host();

// The manifest's address: $DUNRIF_UPDATE_URL when set and valid UTF-8 (even when empty), else
// "https://{release host}/vantorell/manifest.json".
std::string manifest_url();

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "1.2.3", "v1.2.3" or "+1.2.+3" with white space around; exactly three unsigned 64-bit parts.
std::optional<Version> parse_version(std::string_view text);

// The release manifest: one JSON object; `linux` names the package for this system.
struct Manifest {
    std::string version;
    std::string notes;
    std::string page;
    std::optional<std::string> linux;
};

// None when the text is not such an object: a member given twice, `version`, `notes` or `page`
// missing or not text, `linux` neither text nor null, or anything but white space after it.
std::optional<Manifest> parse_manifest(std::string_view text);

// True when `address` is "https://{host}/" or "https://www.{host}/" followed by a path under
// "vantorell/releases/" or "dunrif/releases/" holding no "..".
bool download_is_allowed(std::string_view address, std::string_view host);

// A newer release, for the notice.
struct Release {
    std::string version;  // as the manifest writes it, made one line of at most 24 characters
    std::string notes;    // the same, at most 100 characters
    std::string page;     // an http or https address of at most 2048 bytes, escaped; empty when it was none
    std::optional<std::string> download;  // the package's address, when it can be installed
};

struct CheckOptions {
    std::string host{release_host()};
    // Whether this build can install a package at all; the default asks the installation.
    std::optional<bool> can_install;
    std::chrono::milliseconds timeout{8000};
    std::filesystem::path ca_file;  // tests only
};

// True when a signing key is configured in the build and the root helper is installed.
bool can_install_updates();

// Fetches the manifest at `address` (at most 8 seconds in all) and compares its version with
// `current`. The error text says what failed; nothing shows it.
std::expected<std::optional<Release>, std::string> newer_release(std::string_view current, std::string_view address,
                                                                 const CheckOptions& options = {});

// Whether `page` may be handed to the system's opener: an http or https address.
bool page_can_open(std::string_view page);

}  // namespace vantorell_update
