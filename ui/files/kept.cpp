/*
 * Moves files aside without replacing what is there. keep_aside tries one numbered name after
 * another and leaves the check for a free name to move_no_replace, where the system checks and
 * moves in one step. Looking first and renaming later would let another process take the name in
 * between.
 */
#include "ui/files/kept.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_ui::kept {

namespace fs = std::filesystem;
using vantorell_base::IoError;

namespace {

// Beyond this many kept copies of one file something else is wrong; the file is left where it is.
constexpr int MAX_KEPT = 9999;

} // namespace

int move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean that the no-replace rename isn't supported; other errors, a taken name
    // included, are final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file now has both names. If the old one can't be removed, the new one is taken back;
    // errno is saved first because that call may change it.
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

std::expected<fs::path, IoError> keep_aside(const fs::path& file) {
    for (int n = 1; n <= MAX_KEPT; ++n) {
        fs::path kept = file;
        kept += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
        const int error = move_no_replace(file, kept);
        if (error == 0) return kept;
        // A taken name leads to the next number; another error would only repeat, so it ends the
        // search.
        if (error != EEXIST && error != ENOTEMPTY && error != EISDIR) {
            return std::unexpected(IoError::with_message(
                fmt::format("could not keep {} aside: {}", vantorell_base::path_text(file), IoError::from_errno(error).text()),
                error));
        }
    }
    return std::unexpected(IoError::with_message(fmt::format(
        "could not keep {} aside: {} copies of it are kept already", vantorell_base::path_text(file), MAX_KEPT)));
}

} // namespace vantorell_ui::kept
