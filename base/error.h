// Errors as values. Every operation that can fail returns std::expected<T, E> where E is its
// component's error type. An error type shows the user's sentence through text() and may hand on
// one cause through cause(); the console prints the chain "text: cause: ...". A variant that
// wraps another component's error is see-through: it shows the wrapped text and hands on the
// wrapped cause, so nesting adds nothing to the chain.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>

namespace vantorell_base {

// An operating-system input/output error, or one that a library reported with a message of its
// own. An OS error reads "<system message> (os error N)". It hands on no cause.
class IoError {
public:
    static IoError from_errno(int code);
    // The calling thread's current errno.
    static IoError last();
    // An I/O failure described by a library (or by us) in words of its own, keeping the errno
    // value behind it when there is one.
    static IoError with_message(std::string text, int code = 0);

    // The errno value, or 0 for a message-only error.
    int code() const { return code_; }
    const std::string& text() const { return text_; }
    const IoError* cause() const { return nullptr; }
    std::string debug() const;

    bool operator==(const IoError&) const = default;

private:
    IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code_ = 0;
    std::string text_;
};

// What every component error type offers to the chain printer.
template <class E>
concept ChainedError = requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
    { e.cause() } -> std::convertible_to<const IoError*>;
};

// "text: cause" with every cause of the chain, outermost first.
template <ChainedError E>
std::string chain_text(const E& error) {
    std::string out = error.text();
    for (const IoError* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        out += ": ";
        out += cause->text();
    }
    return out;
}

// A path as it shows in messages: its bytes, with sequences that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

} // namespace vantorell_base
