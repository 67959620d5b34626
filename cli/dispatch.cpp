/*
 * Takes the program from raw arguments to an exit status. A parse either ends the run itself, with
 * its own text, stream and status, or yields a Cli whose command variant selects the handler by
 * type. Handlers that work with the library receive the path resolved here, and the others are
 * called without it.
 */
#include "cli/dispatch.h"

#include "cli/console.h"
#include "library/location.h"

namespace vantorell_cli {
namespace {

// Joins the lambdas' call operators into one overload set for std::visit. There is no catch-all
// lambda, so a type added to Command without a handler here stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace

std::filesystem::path library_path(const Cli& cli) {
    return cli.db ? *cli.db : vantorell_library::default_library_path();
}

CommandResult run(const Cli& cli) {
    // Resolved for every subcommand, also those that never open the library: it only reads the
    // environment and tests for files, and cannot fail.
    const std::filesystem::path library = library_path(cli);
    return std::visit(Overloaded{
                          [](const Devices&) { return list_devices(); },
                          [&](const Record& a) { return record_set(a, library); },
                          [&](const Index& a) { return index_music(a, library); },
                          [&](const Status&) { return library_status(library); },
                          [](const Normalize& a) { return normalize(a); },
                          [&](const Tracklist& a) { return tracklist(a, library); },
                          [&](const Process& a) { return process(a, library); },
                          [](const Identify& a) { return identify_released(a); },
                          [](const MixcloudCheck& a) { return check_mixcloud_rules(a); },
                      },
                      cli.command);
}

int main(std::span<const std::string> args) {
    auto cli = parse_command_line(args);
    if (!cli) {
        write_to(cli.error().to_stdout ? stdout : stderr, cli.error().text);
        return cli.error().status;
    }
    auto result = run(*cli);
    if (!result) {
        // Handlers return failures as values and this is where they are printed, so one failure
        // gives one message.
        err("error: {}\n", result.error().text());
        return 1;
    }
    return 0;
}

} // namespace vantorell_cli
