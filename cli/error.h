// The error a command ends with: a chain of texts, outermost first. The innermost entries come
// from a component error and its causes, or from a sentence of the command's own; outer entries
// are context sentences added on the way out ("leveling {input}").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantorell_cli {

class CliError {
public:
    // A sentence of the command's own; it has no cause.
    static CliError sentence(std::string text) {
        CliError e;
        e.entries_.push_back(std::move(text));
        return e;
    }

    // A component error with the chain of its causes, none said twice in a row.
    template <vantorell_base::ChainedError E>
    static CliError from(const E& error) {
        CliError e;
        e.entries_.push_back(error.text());
        for (const vantorell_base::IoError* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
            // A text that ends in its cause's ("could not open {path}: {why}") says it once.
            if (e.entries_.back().ends_with(cause->text())) continue;
            e.entries_.push_back(cause->text());
        }
        return e;
    }

    // Wraps this error in a context sentence.
    CliError context(std::string text) && {
        entries_.insert(entries_.begin(), std::move(text));
        return std::move(*this);
    }

    const std::vector<std::string>& entries() const { return entries_; }

    // The entries joined by ": ", outermost first.
    std::string text() const {
        std::string out;
        for (const std::string& entry : entries_) {
            if (!out.empty()) out += ": ";
            out += entry;
        }
        return out;
    }

private:
    std::vector<std::string> entries_;
};

} // namespace vantorell_cli
