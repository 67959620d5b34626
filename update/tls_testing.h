// Tests of the release check and the download: a test certificate authority and an HTTPS reply
// server on 127.0.0.1 whose certificate it signed.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"

namespace vantorell_update::testing {

// A certificate authority and a server certificate for 127.0.0.1, made once per test program.
struct TestCa {
    vantorell_testing::TempDir dir;
    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path cert() const { return dir / "cert.pem"; }
    std::filesystem::path key() const { return dir / "key.pem"; }

    static const TestCa& get() {
        static const auto made = [] {
            auto ca = std::make_unique<TestCa>();
            const auto q = [&](const char* name) { return vantorell_testing::quote((ca->dir / name).string()); };
            vantorell_testing::write_file(ca->dir / "leaf.ext", "subjectAltName=IP:127.0.0.1\n");
            vantorell_testing::must(fmt::format(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} "
                "-days 2 -subj '/CN=Vantorell Test CA' 2>/dev/null && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} "
                "-subj /CN=127.0.0.1 2>/dev/null && "
                "openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {} 2>/dev/null",
                q("ca.key"), q("ca.pem"), q("key.pem"), q("leaf.csr"), q("leaf.csr"), q("ca.pem"), q("ca.key"),
                q("cert.pem"), q("leaf.ext")));
            return ca;
        }();
        return *made;
    }
};

// An HTTPS reply server signed by the test authority.
class TlsServer : public vantorell_online::testing::ReplyServer {
public:
    explicit TlsServer(const nlohmann::json& replies)
        : ReplyServer(replies, std::pair{TestCa::get().cert(), TestCa::get().key()}) {}
    // "127.0.0.1:{port}", the host part of its addresses.
    std::string host() const {
        const std::string u = url("https");
        return u.substr(8, u.size() - 9);
    }
};

}  // namespace vantorell_update::testing
