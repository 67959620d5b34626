// A scripted HTTP server on 127.0.0.1 for tests of the online clients: reply_server.py beside
// this file, run as a child process with its replies given up front; every request it received
// can be read back, with multipart forms parsed by Python's own email parser.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_online::testing {

class ReplyServer {
public:
    // `replies`: the JSON list that reply_server.py serves in order. With `tls`, the server
    // speaks HTTPS with the given certificate and key.
    explicit ReplyServer(const nlohmann::json& replies,
                         std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = {}) {
        vantorell_testing::write_file(dir_ / "replies.json", replies.dump());
        const std::string script = (folder() / "reply_server.py").string();
        std::vector<std::string> args{"python3", script, dir_.path().string()};
        if (tls) {
            args.insert(args.end(), {"--tls", tls->first.string(), tls->second.string()});
        }
        // The server writes its port under another name and renames it: the file is whole once it exists.
        const auto port = server_.start({args, {}, -1, {}}) ? server_.wait_for_file(dir_ / "port") : std::nullopt;
        if (port) port_ = *port;
        else ADD_FAILURE() << "the reply server did not start: " << server_.failure();
    }

    // This folder: from the build, since __FILE__ may be relative to the compiler's folder.
    static std::filesystem::path folder() {
#ifdef VANTORELL_SOURCE_DIR
        return std::filesystem::path(VANTORELL_SOURCE_DIR) / "online";
#else
        return std::filesystem::path(__FILE__).parent_path();
#endif
    }

    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    std::string url(const char* scheme = "http") const { return std::string(scheme) + "://127.0.0.1:" + port_ + "/"; }

    // Requests received so far.
    int requests() const {
        int n = 0;
        while (std::filesystem::exists(dir_ / ("request-" + std::to_string(n + 1) + ".json"))) ++n;
        return n;
    }
    // Request n (from 1): method, path, headers ([name, value] pairs) and the parsed form.
    nlohmann::json request(int n) const {
        return nlohmann::json::parse(vantorell_testing::read_file(dir_ / ("request-" + std::to_string(n) + ".json")));
    }
    std::string body(int n) const { return vantorell_testing::read_file(dir_ / ("request-" + std::to_string(n) + ".body")); }
    std::filesystem::path file(int n) const { return dir_ / ("request-" + std::to_string(n) + ".file"); }

private:
    vantorell_testing::TempDir dir_;
    vantorell_testing::Helper server_;  // stopped before the folder goes
    std::string port_;
};

using vantorell_testing::EnvOverride;

// Points the recognition client at `url` while alive.
class EndpointOverride {
public:
    explicit EndpointOverride(const std::string& url) : env_("VANTORELL_AUDD_URL", url) {}

private:
    EnvOverride env_;
};

// The JSON object `object` ("{...}") with one more member, "pad": an array of empty objects that
// brings the text to about `size` bytes. A reading that scans the enclosing array at every
// closing brace takes the square of that size.
inline std::string padded_with_empty_objects(std::string_view object, std::size_t size) {
    std::string text(object.substr(0, object.rfind('}')));
    text += R"(,"pad":[{})";
    while (text.size() + 5 < size) text += ",{}";
    text += "]}";
    return text;
}

// An address on 127.0.0.1 where nothing listens: a port bound once, then let go.
inline std::string closed_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

}  // namespace vantorell_online::testing
