#include <exception>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
    try {
        return vantorell_cli::main(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        // Nothing should get here; a stray exception still ends with an error line, not an abort.
        vantorell_cli::err("error: {}\n", e.what());
        return 1;
    }
}
