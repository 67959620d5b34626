// The online tests' scripted HTTP server (online/reply_server.py) as a child process of a
// benchmark, on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace vantorell_bench {

class ReplyServerProcess {
public:
    // Serves `replies` (the JSON text of reply_server.py's list) from `folder`, which it also
    // records the requests in; returns once the server listens.
    ReplyServerProcess(const std::filesystem::path& folder, const std::string& replies) {
        vantorell_testing::write_file(folder / "replies.json", replies);
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(VANTORELL_SOURCE_DIR) + "/online/reply_server.py";
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        while (!std::filesystem::exists(folder / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        url_ = "http://127.0.0.1:" + vantorell_testing::read_file(folder / "port");
    }
    ~ReplyServerProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ReplyServerProcess(const ReplyServerProcess&) = delete;
    ReplyServerProcess& operator=(const ReplyServerProcess&) = delete;

    // "http://127.0.0.1:{port}", without a closing slash.
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

}  // namespace vantorell_bench
