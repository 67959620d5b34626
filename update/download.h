// Fetching and installing an update package. The package is downloaded into the user's own
// update folder under a private temporary name and renamed only once complete; before anything
// asks for a password it must carry a valid signature of the maker's key (debsig-verify); the
// root helper, started through pkexec, checks its own copy again and installs that copy with dpkg.
// After a successful install a detached shell reopens the program once this process has ended.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "online/http.h"

namespace vantorell_update {

// The largest package accepted: 256 MiB.
inline constexpr std::uint64_t max_package_bytes = 256ull << 20;

// $XDG_CACHE_HOME/vantorell/update, with ~/.cache in place of an unset or relative
// XDG_CACHE_HOME.
std::filesystem::path update_folder();

// Creates `folder` (and missing parents) with mode 0700 and refuses it when it is a symbolic link,
// not a folder, or not owned by this user. The error is the text for the status line.
std::expected<void, std::string> prepare_folder(const std::filesystem::path& folder);

struct DownloadOptions {
    std::string host;                      // the release host of the allow-list
    std::filesystem::path folder = update_folder();
    std::uint64_t max_bytes = max_package_bytes;
    std::filesystem::path ca_file;         // tests only
    // The whole download may take three minutes plus the time the package takes at 64 KiB a
    // second (512 kbit/s, slower than any broadband download line): a 20 MB package gets about
    // eight minutes, the largest one accepted about 70. A stall of a minute ends it sooner.
    vantorell_online::http::SizedLimit whole{std::chrono::minutes(3), 64 * 1024};
};

// Downloads the package at `address` into the folder; returns its path. Only a whole package
// is kept: a reply of status 200, of a package's type, whose end the server marked. Nothing is
// left under the final name otherwise, and the leftovers of downloads that were killed midway
// are removed first.
std::expected<std::filesystem::path, std::string> download_installer(std::string_view address,
                                                                      const DownloadOptions& options);

// Where the signature check looks; empty: debsig-verify's own root-owned folders.
struct VerifyFolders {
    std::filesystem::path policies;
    std::filesystem::path keyrings;
};

// True when debsig-verify accepts the package's signature.
bool signature_is_valid(const std::filesystem::path& package, const VerifyFolders& folders = {});

struct InstallOptions {
    std::filesystem::path folder = update_folder();
    std::string current;                                    // the running version; empty: this build's
    VerifyFolders verify;
    std::string pkexec = "pkexec";                          // found on PATH
    std::filesystem::path helper;                           // default: the installed helper
    pid_t pid = ::getpid();                                 // the process to outlive
    std::filesystem::path program;                          // default: the installed program
};

// Checks that `package` is a .deb inside the update folder with a valid signature, of the
// package vantorell at a version newer than the running one, then installs it through pkexec and
// the root helper (which asks for the password), and starts the relaunch shell.
std::expected<void, std::string> install_update(const std::filesystem::path& package,
                                                const InstallOptions& options = {});

// The relaunch shell's argument vector: waits until `pid` has ended, then starts `program`. Both
// are arguments of the script, never part of its text.
std::vector<std::string> relaunch_command(pid_t pid, const std::filesystem::path& program);

// Starts the relaunch shell detached, its standard streams on /dev/null.
std::expected<void, std::string> start_relaunch(pid_t pid, const std::filesystem::path& program);

}  // namespace vantorell_update
