/*
 * Builds I/O errors from errno values or given messages, and renders errors and paths as text.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_base {

IoError IoError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    // With the usual English messages, code 2 reads "No such file or directory (os error 2)".
    return IoError(code, fmt::format("{} (os error {})", message, code));
}

IoError IoError::last() { return from_errno(errno); }

IoError IoError::with_message(std::string text, int code) { return IoError(code, std::move(text)); }

std::string IoError::debug() const {
    // The code alone decides the form: a with_message error that carries an errno value also
    // prints as Os.
    return code_ != 0 ? fmt::format("Os {{ code: {}, message: \"{}\" }}", code_, text_)
                      : fmt::format("Custom {{ message: \"{}\" }}", text_);
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

} // namespace vantorell_base
