// Helpers for tests: temporary folders, running independent tools, making fixtures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorell_testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exit_code = -1;   // -1 when the command was killed by a signal
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs a program with an argument vector (no shell); standard input is empty.
CommandResult run(const std::vector<std::string>& argv);
// Runs a shell command line, for recipes such as "sox -n a.wav synth 1 sine 440".
CommandResult shell(const std::string& command);
// Quotes a value for a shell command line.
std::string quote(const std::string& value);

// Runs a shell command and fails the current test (ADD_FAILURE) when it exits non-zero.
void must(const std::string& command);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// The true peak of an audio file (linear, full scale 1.0) as the method of BS.1770's true-peak
// annex reads it with sox: four times the file's rate through sox's very-high-quality resampler,
// then the largest sample. The file is lowered by 6 dB first, so that sox's fixed-point samples
// hold overs of up to +6 dBTP unclipped. Fails the current test when sox does.
double sox_true_peak(const std::filesystem::path& path);

// Sets an environment variable, or unsets it with nullopt, for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace vantorell_testing
