/*
 * Checks the version, manifest and address rules with tables of inputs, then runs the whole check
 * over TLS against a server scripted with replies. Each scripted test builds its JSON array of
 * replies in the order in which it later sends requests, so the two orders must stay in step. The
 * certificate authority file from TestCa goes into the options so that the client accepts the
 * server. The manifest address is tested by overriding its environment variable.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/tls_testing.h"

namespace {

using nlohmann::json;
using vantorell_online::testing::EnvOverride;
using vantorell_update::CheckOptions;
using vantorell_update::download_is_allowed;
using vantorell_update::newer_release;
using vantorell_update::parse_manifest;
using vantorell_update::parse_version;
using vantorell_update::Version;
using vantorell_update::testing::TestCa;
using vantorell_update::testing::TlsServer;

TEST(Version, ThreeUnsignedParts) {
    struct Case { const char* text; std::optional<Version> v; };
    // The two long numbers sit on either side of the 64-bit limit: 2^64 - 1 is accepted and 2^64
    // is refused. "V1.2.3" fails because just the lower-case letter is stripped, and "1. 2.3"
    // because trimming reaches the ends of the text, not the parts inside.
    const Case cases[] = {
        {"0.2.6", Version{0, 2, 6}},          {" v0.10.0\n", Version{0, 10, 0}},
        {"vv1.2.3", Version{1, 2, 3}},        {"+1.2.+3", Version{1, 2, 3}},
        {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
        {"V1.2.3", std::nullopt},             {"0.3", std::nullopt},
        {"0.3.0.1", std::nullopt},            {"1.2.3.", std::nullopt},
        {"1.2.3-beta", std::nullopt},         {"1..3", std::nullopt},
        {"1.-2.3", std::nullopt},             {"1. 2.3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt}, {"++1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.v) << '"' << c.text << '"';
    // This ties the test to the build's version setting, so raising the version means changing
    // this line too.
    EXPECT_EQ(vantorell_update::current_version(), "0.2.6");
}

TEST(Manifest, ReadStrictly) {
    struct Case { const char* text; bool readable; };
    // Rows with "p" as the page are readable because parsing checks types, not addresses;
    // newer_release filters the page later. The second row shows that null systems and an unknown
    // member do no harm.
    const Case cases[] = {
        {R"({"version":"0.2.7","notes":"n","page":"https://p/"})", true},
        {R"({"version":"0.2.7","notes":"n","page":"p","linux":null,"macos":"m","windows":null,"x":[1]})", true},
        {R"( {"version":"0.2.7","notes":"n","page":"p"} )", true},
        {R"({"version":"0.2.7","version":"0.2.8","notes":"n","page":"p"})", false},
        {R"({"version":27,"notes":"n","page":"p"})", false},
        {R"({"version":"0.2.7","notes":"n"})", false},
        {R"({"version":"0.2.7","notes":"n","page":"p"} x)", false},
        {R"({"version":"0.2.7","notes":"n","page":"p","linux":5})", false},
        {R"({"version":"0.2.7","notes":null,"page":"p"})", false},
        {R"(["0.2.7","n","p"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.readable) << c.text;
    // The spaces around "l" survive, as trimming the link is left to newer_release. The version
    // "1" passes as well, since its form is not examined at this stage.
    EXPECT_EQ(parse_manifest(R"({"version":"1","notes":"n","page":"p","linux":" l "})")->linux, " l ");
}

TEST(AllowList, OnlyTheReleaseHostsReleaseFolders) {
    const char* host = "rel.example.org";
    struct Case { const char* address; bool allowed; };
    // The comparison is by bytes, so an upper-case scheme or host is refused although it would
    // name the same place, and so is ":443", the default https port. A query or fragment passes
    // because the path is checked for its folder and for "..", nothing else. That second check is
    // a plain text search, which is why "a..deb" fails without climbing out of a folder.
    const Case cases[] = {
        {"https://rel.example.org/vantorell/releases/vantorell_0.2.7_amd64.deb", true},
        {"https://www.rel.example.org/dunrif/releases/a.deb", true},
        {"https://rel.example.org/vantorell/releases/a.deb?x=1#f", true},
        {"http://rel.example.org/vantorell/releases/a.deb", false},
        {"HTTPS://rel.example.org/vantorell/releases/a.deb", false},
        {"https://REL.example.org/vantorell/releases/a.deb", false},
        {"https://rel.example.org:443/vantorell/releases/a.deb", false},
        {"https://user@rel.example.org/vantorell/releases/a.deb", false},
        {"https://rel.example.org.evil.net/vantorell/releases/a.deb", false},
        {"https://evil.net/vantorell/releases/a.deb", false},
        {"https://rel.example.org/vantorell/other/a.deb", false},
        {"https://rel.example.org/vantorell/releases/../../a.deb", false},
        {"https://rel.example.org/vantorell/releases/a..deb", false},
        {"https://rel.example.org", false},
        {"https://", false},
    };
    for (const Case& c : cases) EXPECT_EQ(download_is_allowed(c.address, host), c.allowed) << c.address;
    EXPECT_FALSE(download_is_allowed("https:///vantorell/releases/a.deb", ""));
}

TEST(PageOpening, OnlyWebAddresses) {
    EXPECT_TRUE(vantorell_update::page_can_open("https://vantorell.app/releases/0.2.7"));
    EXPECT_TRUE(vantorell_update::page_can_open("http://vantorell.app/"));
    // The empty string belongs here because newer_release uses an empty page to say that there is
    // none to open.
    for (const char* page : {"file:///etc/passwd", "javascript:alert(1)", "--help", "smb://host/share", ""}) {
        EXPECT_FALSE(vantorell_update::page_can_open(page)) << page;
    }
}

TEST(Check, NewerReleasesOverHttps) {
    struct Case { std::string version; bool newer; };
    // The last three versions do not parse, and the loop expects them to be a successful check
    // without a release, not an error. "v0.3.0" is compared as 0.3.0 but must be shown with its
    // "v".
    const Case cases[] = {
        {"0.2.6", false}, {"0.2.5", false}, {"0.2.7", true}, {"v0.3.0", true}, {"1.0.0", true},
        {"0.3", false},   {"0.3.0.1", false}, {"1.2.3-beta", false},
    };
    json replies = json::array();
    for (const Case& c : cases) {
        replies.push_back({{"status", 200},
                           {"body", json{{"version", c.version}, {"notes", "Faster meters."}, {"page", "https://p/"}}.dump()}});
    }
    TlsServer server(replies);
    CheckOptions options;
    options.ca_file = TestCa::get().ca();
    for (const Case& c : cases) {
        auto got = newer_release("0.2.6", server.url("https") + "vantorell/manifest.json", options);
        // This tests the outer result, that the check ran; the next line tests the inner one, that
        // a release was found.
        ASSERT_TRUE(got) << c.version << ": " << got.error();
        ASSERT_EQ(got->has_value(), c.newer) << c.version;
        if (c.newer) {
            EXPECT_EQ((*got)->version, c.version);
            EXPECT_EQ((*got)->notes, "Faster meters.");
            EXPECT_EQ((*got)->page, "https://p/");
            // These manifests have no "linux" member, so the outcome does not depend on what is
            // installed on the test machine.
            EXPECT_FALSE((*got)->download);
        }
    }
    // All requests in this test ask for the same path, so it does not matter which of them is
    // examined.
    EXPECT_EQ(server.request(1)["path"], "/vantorell/manifest.json");
}

// The page is handed to the system's opener and shown in the status line: only a web address,
// trimmed, escaped where a byte would act on a terminal or reorder text, and not of megabytes.
TEST(Check, ThePageIsAWebAddressEscapedAndShort) {
    struct Case { std::string page; std::string kept; };
    const Case cases[] = {
        {"  https://p/a \n", "https://p/a"},
        {"https://p/\x1b]0;x\x07\x1b[31m", "https://p/%1B]0;x%07%1B[31m"},
        {"https://p/\u202Etxt", "https://p/%E2%80%AEtxt"},
        {"javascript:alert(1)", ""},
        {"file:///etc/passwd", ""},
        {"https://p/" + std::string(3000, 'a'), ""},
        {"https://p/" + std::string(2000, 'a'), "https://p/" + std::string(2000, 'a')},
    };
    json replies = json::array();
    for (const Case& c : cases) {
        replies.push_back({{"status", 200}, {"body", json{{"version", "0.2.7"}, {"notes", "n"}, {"page", c.page}}.dump()}});
    }
    TlsServer server(replies);
    CheckOptions options;
    options.ca_file = TestCa::get().ca();
    for (const Case& c : cases) {
        auto got = newer_release("0.2.6", server.url("https"), options);
        // The message takes the first 40 bytes of the page, which keeps a failure on the long rows
        // readable.
        ASSERT_TRUE(got && got->has_value()) << c.page.substr(0, 40);
        EXPECT_EQ((*got)->page, c.kept) << c.page.substr(0, 40);
        // An address that was kept must still pass the opener's test after escaping, and a dropped
        // one must not.
        EXPECT_EQ(vantorell_update::page_can_open((*got)->page), !c.kept.empty());
    }
}

TEST(Check, DownloadOnlyWhenAllowedAndInstallable) {
    const std::string host = "rel.example.org";
    const std::string good = "https://" + host + "/vantorell/releases/vantorell_0.2.7_amd64.deb";
    struct Case { std::string linux; bool installable; std::optional<std::string> download; };
    const Case cases[] = {
        {"  " + good + "\n", true, good},
        {good, false, std::nullopt},
        {"http://" + host + "/vantorell/releases/a.deb", true, std::nullopt},
        {"https://" + host + "/vantorell/other/a.deb", true, std::nullopt},
        {"   ", true, std::nullopt},
    };
    json replies = json::array();
    for (const Case& c : cases) {
        replies.push_back({{"status", 200},
                           {"body", json{{"version", "0.2.7"}, {"notes", "n"}, {"page", "https://p/"}, {"linux", c.linux}}.dump()}});
    }
    TlsServer server(replies);
    for (const Case& c : cases) {
        CheckOptions options;
        options.ca_file = TestCa::get().ca();
        // Setting the host and can_install by hand frees the result from the build's release host
        // and signing key and from whether the helper is installed.
        options.host = host;
        options.can_install = c.installable;
        auto got = newer_release("0.2.6", server.url("https"), options);
        // A refused link must not hide the release itself, so this holds for all rows.
        ASSERT_TRUE(got && got->has_value()) << c.linux;
        EXPECT_EQ((*got)->download, c.download) << c.linux;
    }
}

TEST(Check, FailuresAreQuiet) {
    // The first body is a valid, newer manifest, so the 404 status alone must cause the failure.
    // The second has status 200 but a number as its version, so it must fail in parse_manifest.
    TlsServer server(json::array({
        {{"status", 404}, {"body", R"({"version":"9.9.9","notes":"n","page":"p"})"}},
        {{"status", 200}, {"body", R"({"version":9,"notes":"n","page":"p"})"}},
        // A newer manifest, but only after 9 seconds: the check has given up by then.
        {{"status", 200},
         {"delay", 9},
         {"body", R"({"version":"0.2.7","notes":"n","page":"https://p/"})"}},
    }));
    CheckOptions system_roots;  // the test authority is not trusted by the system
    // This call fails before a request is answered, so it uses up none of the scripted replies;
    // the calls below depend on that to meet theirs in order.
    EXPECT_FALSE(newer_release("0.2.6", server.url("https"), system_roots));

    CheckOptions options;
    options.ca_file = TestCa::get().ca();
    EXPECT_FALSE(newer_release("0.2.6", server.url("https"), options));  // an error status
    EXPECT_FALSE(newer_release("0.2.6", server.url("https"), options));  // not a manifest
    // The default timeout of 8000 ms applies, so this call makes the test wait about 8 seconds.
    auto late = newer_release("0.2.6", server.url("https"), options);
    ASSERT_FALSE(late) << "a release from an answer after the 8 s limit";
    // The three are the 404, the bad manifest and the late answer; the call without the test
    // authority is not counted.
    EXPECT_EQ(server.requests(), 3) << late.error();  // asked, and no answer taken

    EnvOverride empty("DUNRIF_UPDATE_URL", "");
    EXPECT_EQ(vantorell_update::manifest_url(), "");
    // An empty variable does not bring back the default address: it is passed on as it is, and the
    // check must report an error.
    EXPECT_FALSE(newer_release("0.2.6", vantorell_update::manifest_url(), options));
}

TEST(Check, ManifestAddress) {
    {
        // The inner block ends this override before the next one is set on the same variable.
        EnvOverride set("DUNRIF_UPDATE_URL", "http://127.0.0.1:9/m.json");
        EXPECT_EQ(vantorell_update::manifest_url(), "http://127.0.0.1:9/m.json");
    }
    // The byte FF never occurs in valid UTF-8, so the variable is ignored and the built-in address
    // is used.
    EnvOverride bad("DUNRIF_UPDATE_URL", "http://\xFF/");
    EXPECT_EQ(vantorell_update::manifest_url(),
              fmt::format("https://{}/vantorell/manifest.json", vantorell_update::release_host()));
}

}  // namespace
