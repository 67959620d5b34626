/*
 * Tests the update path from download to relaunch, using a local TLS server, real gpg, debsigs and
 * dpkg tools, and a scripted pkexec. The Download fixture gives each test a fresh folder and feeds
 * scripted replies, which the downloads use up in order. Signed builds one key and a set of
 * packages per suite and keeps them in static members, while the update folder and the PATH
 * override belong to the single test. Helper builds on Signed and runs the root script against a
 * scratch dpkg root.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/tls_testing.h"

namespace {

using nlohmann::json;
using vantorell_online::testing::EnvOverride;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;
using vantorell_update::DownloadOptions;
using vantorell_update::download_installer;
using vantorell_update::install_update;
using vantorell_update::InstallOptions;
using vantorell_update::signature_is_valid;
using vantorell_update::VerifyFolders;
using vantorell_update::testing::TestCa;
using vantorell_update::testing::TlsServer;

// These two repeat texts that download.cpp keeps in its unnamed namespace, so a change of wording
// there has to be made here as well.
const char* const not_ours = "the update file is not the one Vantorell downloaded";
const char* const not_verified = "The update could not be verified, so it was not installed.";
const char* const deb_type = "application/vnd.debian.binary-package";
// The running release as the packages under test see it (the signed update is 0.2.7).
const char* const current_release = "0.2.6";

// lstat reports on a link itself, not on its target. A missing path gives -1, which equals no
// mode, so a comparison with it fails.
int mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a missing folder yields an empty list instead of an exception; "no
    // folder" and "no files" therefore look the same to the callers.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::ranges::sort(out);
    return out;
}

// Polls a condition for up to a minute.
template <class F>
bool eventually(F condition) {
    // The steady clock keeps the limit independent of changes to the system time. The condition is
    // tested before the deadline, so it runs at least once.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Supplies options and addresses for a TLS test server. The update folder lies inside a temporary
// folder of the test and does not exist at first, so creating it is part of what a download has to
// do.
class Download : public ::testing::Test {
protected:
    DownloadOptions options(const TlsServer& server) const {
        DownloadOptions o;
        o.host = server.host();
        o.folder = home_ / "cache" / "vantorell" / "update";
        o.ca_file = TestCa::get().ca();
        return o;
    }
    // The name is appended as it is, so a test can also pass an empty name, a backslash or a "../"
    // step.
    static std::string link(const TlsServer& server, const std::string& name) {
        return server.url("https") + "vantorell/releases/" + name;
    }
    TempDir home_;
};

TEST_F(Download, StreamsALargePackageIntoThePrivateFolder) {
    // Large, but below the default limit of 256 MiB, which is 268,435,456 bytes.
    constexpr std::uint64_t size = 200'000'000;
    TlsServer server(json::array({{{"status", 200}, {"fill", "v"}, {"size", size}, {"content_type", deb_type}}}));
    const auto o = options(server);
    auto got = download_installer(link(server, "vantorell_0.2.7_amd64.deb"), o);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, o.folder / "vantorell_0.2.7_amd64.deb");
    EXPECT_EQ(std::filesystem::file_size(*got), size);
    // tr deletes each "v", so a count of 0 means that no other byte got in; together with the size
    // this proves the content without loading the file into the test.
    EXPECT_EQ(vantorell_testing::shell("tr -d v < " + quote(got->string()) + " | wc -c").out, "0\n");
    EXPECT_EQ(mode_of(o.folder), 0700);
    EXPECT_EQ(mode_of(*got), 0600);
    // The temporary file was renamed, not copied, so nothing else is left in the folder.
    EXPECT_EQ(names_in(o.folder), std::vector<std::string>{"vantorell_0.2.7_amd64.deb"});
    EXPECT_EQ(server.request(1)["path"], "/vantorell/releases/vantorell_0.2.7_amd64.deb");
}

TEST_F(Download, NothingStaysUnderTheFinalNameWhenItFails) {
    // The three downloads below take these replies in order: a body 1000 bytes short, one of 2000
    // bytes for the size limit, and a 404. The first two already fail inside http::send, so their
    // lack of a content type is not reached.
    TlsServer server(json::array({
        {{"status", 200}, {"body", "cut short"}, {"missing", 1000}},
        {{"status", 200}, {"fill", "x"}, {"size", 2000}},
        {{"status", 404}, {"body", "gone"}},
    }));
    auto o = options(server);
    const std::string address = link(server, "a.deb");
    // An earlier package of the same name is replaced only by a complete one.
    std::filesystem::create_directories(o.folder);
    // This content must survive all three failures; it would be lost if a download wrote straight
    // to the final name.
    write_file(o.folder / "a.deb", "earlier");

    auto cut = download_installer(address, o);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with(address + ": ")) << cut.error();

    // The options are read on each call, so the lower limit applies from here on: 2000 bytes
    // against 1000.
    o.max_bytes = 1000;
    auto capped = download_installer(address, o);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), address + ": the reply is larger than 1000 bytes");

    auto missing = download_installer(address, o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), address + ": status code 404");

    // Each failure returned before the commit, so the temporary files are gone and the earlier
    // package was not replaced.
    EXPECT_EQ(names_in(o.folder), std::vector<std::string>{"a.deb"});
    EXPECT_EQ(read_file(o.folder / "a.deb"), "earlier");
}

// Only a whole package is kept: each of these replies fails by name, and neither the final
// name nor a temporary file is left behind.
TEST_F(Download, OnlyACompletePackageReplyIsSaved) {
    struct Case {
        const char* what;
        json reply;
        std::string error;  // after "{address}: "
    };
    // The status is checked before the type, and the type before the end mark. The redirect
    // therefore fails with 302 although its type is wrong too, and the 204 fails although its type
    // is right. The last case passes both checks and fails only for the missing length.
    const Case cases[] = {
        {"a redirect with a page", {{"status", 302}, {"body", "<html>moved</html>"}, {"content_type", "text/html"},
                                    {"headers", json::array({json::array({"Location", "https://elsewhere.example/x.deb"})})}},
         "status code 302"},
        {"no content", {{"status", 204}, {"body", ""}, {"content_type", deb_type}}, "status code 204"},
        {"a web page", {{"status", 200}, {"body", "<html>release notes</html>"}, {"content_type", "text/html; charset=utf-8"}},
         "the server sent text/html; charset=utf-8 instead of a package"},
        {"no type", {{"status", 200}, {"body", "pkg"}, {"content_type", nullptr}}, "the server did not say what it sent"},
        {"a body cut at close without a length", {{"status", 200}, {"body", "half a package"}, {"content_type", deb_type},
                                                  {"no_length", true}},
         "the server did not say where the package ends, so it may be cut short"},
    };
    // The types release hosts serve a package as.
    const char* const types[] = {"application/vnd.debian.binary-package", "application/x-debian-package",
                                  "Application/Octet-Stream"};
    // One server holds the failing replies first and the good ones after them, so the two loops
    // below must run in this same order.
    json replies = json::array();
    for (const Case& c : cases) replies.push_back(c.reply);
    for (const char* type : types) replies.push_back({{"status", 200}, {"body", "pkg"}, {"content_type", type}});
    TlsServer server(replies);
    const auto o = options(server);
    const std::string address = link(server, "vantorell_0.2.7_amd64.deb");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = download_installer(address, o);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), address + ": " + c.error);
        // Checked after each case, so a leftover is reported under the case that caused it and not
        // under a later one.
        EXPECT_EQ(names_in(o.folder), std::vector<std::string>{});
    }
    // The mixed-case type passes because is_package_type lowercases it first. Each success
    // replaces the file of the one before under the same name.
    for (const char* type : types) {
        auto got = download_installer(address, o);
        ASSERT_TRUE(got) << type << ": " << got.error();
        EXPECT_EQ(read_file(*got), "pkg");
    }
}

// A server that sends steadily but too slowly never stalls outright; the download still ends
// once it has taken longer than its size allows, and the next one cleans up after a download
// that was killed midway.
TEST_F(Download, ATrickleEndsOnTimeAndAKilledDownloadLeavesNothingForLong) {
    // The rate of 1200 lies above the 1024 that download_installer sets as its stall limit, so the
    // stall check does not end this transfer.
    TlsServer server(json::array({
        {{"status", 200}, {"fill", "t"}, {"size", 60000}, {"rate", 1200}, {"content_type", deb_type}},
    }));
    auto o = options(server);
    // The allowance is 1 s plus 60,000 / 1,000,000 = 0.06 s for the size, which the error text
    // gives as 1 second.
    o.whole = {std::chrono::seconds(1), 1'000'000};
    const std::string address = link(server, "v.deb");
    auto slow = download_installer(address, o);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), address + ": the transfer took longer than the 1 seconds it was allowed");
    EXPECT_EQ(names_in(o.folder), std::vector<std::string>{});

    // A download killed midway: its temporary file stays until the next download.
    o.whole = {std::chrono::minutes(10), 0};
    // A separate process is needed because SIGKILL must end the download without running the
    // destructors that would remove its file. The kernel releases the folder lock with the
    // process.
    const pid_t child = ::fork();
    if (child == 0) {
        (void)download_installer(address, o);
        ::_exit(0);
    }
    // Waits until the temporary file holds some bytes, so the kill falls in the middle of the
    // transfer and not before the file exists.
    ASSERT_TRUE(eventually([&] {
        const auto names = names_in(o.folder);
        return names.size() == 1 && names[0].starts_with(".v.deb.") && std::filesystem::file_size(o.folder / names[0]) > 0;
    }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Proves that the kill did leave a file; otherwise the last check could pass with nothing to
    // clean up.
    ASSERT_EQ(names_in(o.folder).size(), 1u);

    TlsServer quick(json::array({{{"status", 200}, {"body", "whole"}, {"content_type", deb_type}}}));
    auto o2 = options(quick);
    o2.folder = o.folder;
    ASSERT_TRUE(download_installer(link(quick, "w.deb"), o2));
    EXPECT_EQ(names_in(o.folder), std::vector<std::string>{"w.deb"});
}

// The host check comes first, then the file name, and only then is the folder created, so these
// refusals must leave no trace on disk or on the server.
TEST_F(Download, RefusesBeforeAnythingIsWritten) {
    TlsServer server(json::array({{{"status", 200}, {"body", "pkg"}}}));
    const auto o = options(server);
    struct Case { std::string address, error; };
    // The first two addresses pass the host check and fail on the name: nothing follows the last
    // slash, or the name holds a backslash. The other three already fail the host check, by a
    // parent step, a foreign host and plain http.
    const Case cases[] = {
        {link(server, ""), "the update link has no file name"},
        {link(server, "a\\b.deb"), "the update link has no file name"},
        {link(server, "../a.deb"), "the update is not on " + server.host()},
        {"https://elsewhere.example/vantorell/releases/a.deb", "the update is not on " + server.host()},
        {"http://" + server.host() + "/vantorell/releases/a.deb", "the update is not on " + server.host()},
    };
    for (const Case& c : cases) {
        auto got = download_installer(c.address, o);
        ASSERT_FALSE(got) << c.address;
        EXPECT_EQ(got.error(), c.error) << c.address;
    }
    // The parent is looked at because prepare_folder creates it before the folder itself.
    EXPECT_FALSE(std::filesystem::exists(o.folder.parent_path()));
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(Download, RefusesAFolderThatIsALinkOrAFile) {
    TlsServer server(json::array({{{"status", 200}, {"body", "pkg"}, {"content_type", deb_type}}}));
    auto o = options(server);
    TempDir elsewhere;
    std::filesystem::create_directories(o.folder.parent_path());
    // With the link in place mkdir reports EEXIST, which prepare_folder accepts; it is the lstat
    // after it that tells a link from a real folder.
    std::filesystem::create_directory_symlink(elsewhere.path(), o.folder);
    auto linked = download_installer(link(server, "a.deb"), o);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), fmt::format("the update folder {} is a link", o.folder.string()));
    EXPECT_TRUE(names_in(elsewhere.path()).empty());

    // A plain file also makes mkdir report EEXIST, so this reaches the folder check behind the
    // link check.
    o.folder = home_ / "file";
    write_file(o.folder, "");
    auto file = download_installer(link(server, "a.deb"), o);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), fmt::format("the update folder {} is not a folder", o.folder.string()));
    // Neither refusal sent a request, so the server's one reply is still there for the download
    // below.
    EXPECT_EQ(server.requests(), 0);

    // A folder left open to others is closed again.
    o.folder = home_ / "open";
    // The mode is opened up separately after this, because the umask limits what a new folder
    // gets.
    std::filesystem::create_directory(o.folder);
    ::chmod(o.folder.c_str(), 0777);
    ASSERT_TRUE(download_installer(link(server, "a.deb"), o));
    EXPECT_EQ(mode_of(o.folder), 0700);
}

// Another local user's folder in the update folder's place is refused, left as it was, and
// nothing is asked of the server. Only root can hand a folder to another user.
TEST_F(Download, RefusesAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
    TlsServer server(json::array({{{"status", 200}, {"body", "pkg"}}}));
    const auto o = options(server);
    std::filesystem::create_directories(o.folder);
    ::chmod(o.folder.c_str(), 0777);
    // The owner only has to differ from the effective user, since prepare_folder compares the two
    // ids.
    ASSERT_EQ(::chown(o.folder.c_str(), 65534, 65534), 0);
    auto foreign = download_installer(link(server, "a.deb"), o);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), fmt::format("the update folder {} belongs to another user", o.folder.string()));
    EXPECT_TRUE(names_in(o.folder).empty());
    // The owner check comes before the chmod. Root could change the mode of a foreign folder, so
    // the wrong order would show here as 0700.
    EXPECT_EQ(mode_of(o.folder), 0777);
    EXPECT_EQ(server.requests(), 0);
}

TEST(UpdateFolder, InTheUsersCache) {
    // Set for the whole test, so the result does not depend on the real home folder.
    EnvOverride home("HOME", "/home/dj");
    {
        // An absolute path wins over HOME. The inner scope ends this override before the next one
        // begins.
        EnvOverride xdg("XDG_CACHE_HOME", "/var/cache/dj");
        EXPECT_EQ(vantorell_update::update_folder(), "/var/cache/dj/vantorell/update");
    }
    // The value does not start with a slash, so update_folder ignores it and uses .cache under
    // HOME.
    EnvOverride relative("XDG_CACHE_HOME", "cache");
    EXPECT_EQ(vantorell_update::update_folder(), "/home/dj/.cache/vantorell/update");
}

// A signing key, a debsig policy and keyring for it, and Vantorell packages built with dpkg-deb:
// one signed with debsigs, one unsigned, one signed with a byte of its data changed afterwards.
class Signed : public ::testing::Test {
protected:
    // Runs once per suite, and again for Helper, which inherits it. The steps build on each other:
    // the key id names the policy and keyring folders, and the signed packages are made from files
    // built earlier here.
    static void SetUpTestSuite() {
        kit_ = new TempDir;
        const auto& d = *kit_;
        const std::string gnupg = quote((d / "gnupg").string());
        // gpg warns about a home folder that others can open, hence the mode.
        must("mkdir -m 700 " + gnupg);
        // debsigs lets gpg pick the digest; modern gpg refuses SHA-1 signatures.
        write_file(d / "gnupg" / "gpg.conf", "digest-algo SHA256\n");
        // Batch mode and the empty passphrase keep gpg from asking anything, now and at each
        // signing.
        must("GNUPGHOME=" + gnupg + " gpg --batch --passphrase '' --quick-gen-key 'Vantorell Test <t@example.invalid>' "
             "ed25519 sign never 2>/dev/null");
        // In gpg's colon format the fifth field of a "pub" record is the long key id; the first
        // such record is enough for a home with one key.
        key_ = vantorell_testing::shell("GNUPGHOME=" + gnupg + " gpg --list-keys --with-colons | awk -F: '/^pub/{print $5; exit}'").out;
        while (!key_.empty() && key_.back() == '\n') key_.pop_back();
        // A long key id has 16 hex digits. Stopping here keeps an empty or garbled id out of the
        // paths and the policy below.
        ASSERT_EQ(key_.size(), 16u) << key_;
        // debsig-verify looks for policies and keyrings in subfolders named after the key id of
        // the signature.
        std::filesystem::create_directories(d / "policies" / key_);
        std::filesystem::create_directories(d / "keyrings" / key_);
        must("GNUPGHOME=" + gnupg + " gpg --export " + key_ + " > " + quote((d / "keyrings" / key_ / "debsig.gpg").string()));
        // The id must equal the folder's name, and the File entries must name the keyring exported
        // above, or no policy matches and even the good package is refused.
        write_file(d / "policies" / key_ / "vantorell.pol", fmt::format(R"(<?xml version="1.0"?>
<!DOCTYPE Policy SYSTEM "https://www.debian.org/debsig/1.0/policy.dtd">
<Policy xmlns="https://www.debian.org/debsig/1.0/">
  <Origin Name="Vantorell" id="{0}" Description="Vantorell releases"/>
  <Selection><Required Type="origin" File="debsig.gpg" id="{0}"/></Selection>
  <Verification MinOptional="0"><Required Type="origin" File="debsig.gpg" id="{0}"/></Verification>
</Policy>
)", key_));
        std::filesystem::create_directories(d / "pkg" / "DEBIAN");
        std::filesystem::create_directories(d / "pkg" / "usr" / "share" / "vantorell-test");
        write_file(d / "pkg" / "DEBIAN" / "control",
                   "Package: vantorell\nVersion: 0.2.7\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                   "Description: test package\n");
        // A long run of one letter is easy to find in the finished package when a byte of it is
        // changed below.
        write_file(d / "pkg" / "usr" / "share" / "vantorell-test" / "hello", std::string(20000, 'h'));
        // Without compression the file's bytes stand unchanged in the package, so the run of "h"
        // can be searched for. Root ownership is recorded whoever runs the tests.
        must("dpkg-deb --root-owner-group -Znone --build " + quote((d / "pkg").string()) + " " +
             quote(unsigned_deb().string()) + " >/dev/null");
        // debsigs signs the file in place, so a copy is signed and the unsigned package stays as
        // it is.
        must("cp " + quote(unsigned_deb().string()) + " " + quote(signed_deb().string()));
        must("GNUPGHOME=" + gnupg + " debsigs --sign=origin --default-key=" + key_ + " " + quote(signed_deb().string()) +
             " >/dev/null 2>&1");
        // Signed packages that are not the update: another package of the maker, and the
        // running release again.
        for (const auto& [name, version, deb] : {std::tuple{"vantorell-extras", "0.2.7", other_deb()},
                                                 std::tuple{"vantorell", current_release, same_deb()}}) {
            // Overwrites the control file in the shared package tree, so the 0.2.7 packages must
            // already be built at this point.
            write_file(d / "pkg" / "DEBIAN" / "control",
                       fmt::format("Package: {}\nVersion: {}\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                                   "Description: test package\n", name, version));
            must("dpkg-deb --root-owner-group -Znone --build " + quote((d / "pkg").string()) + " " + quote(deb.string()) +
                 " >/dev/null");
            must("GNUPGHOME=" + gnupg + " debsigs --sign=origin --default-key=" + key_ + " " + quote(deb.string()) +
                 " >/dev/null 2>&1");
        }
        // One byte inside the uncompressed data.tar member.
        std::string bytes = read_file(signed_deb());
        // Finds the start of the run in the payload. Swapping one letter for another keeps all
        // lengths, so the package stays well formed and only its signature no longer fits.
        const std::size_t at = bytes.find(std::string(64, 'h'));
        ASSERT_NE(at, std::string::npos);
        bytes[at] = 'H';
        write_file(flipped_deb(), bytes);
    }
    static void TearDownTestSuite() {
        // Signing starts a gpg-agent for this home that would outlive the tests, so it is stopped
        // before the folder goes.
        vantorell_testing::shell("GNUPGHOME=" + quote((*kit_ / "gnupg").string()) + " gpgconf --kill gpg-agent");
        delete kit_;
        // The pointer is shared with Helper's suite, whose own setup fills it again.
        kit_ = nullptr;
    }

    static std::filesystem::path signed_deb() { return *kit_ / "signed.deb"; }
    static std::filesystem::path unsigned_deb() { return *kit_ / "unsigned.deb"; }
    static std::filesystem::path flipped_deb() { return *kit_ / "flipped.deb"; }
    static std::filesystem::path other_deb() { return *kit_ / "other.deb"; }
    static std::filesystem::path same_deb() { return *kit_ / "same.deb"; }
    // The order follows the fields of VerifyFolders: policies first, then keyrings.
    static VerifyFolders folders() { return {*kit_ / "policies", *kit_ / "keyrings"}; }

    // An install that runs a pkexec stand-in from PATH, recording its arguments.
    InstallOptions options(int pkexec_exit, const std::string& pkexec_says = "") {
        // Each call rewrites the script, so one test can try several outcomes in turn.
        std::filesystem::create_directories(bin_.path());
        // The script writes its arguments one per line, then its message to standard error, the
        // stream install_update keeps. The message is a printf format: "\\n" in a test becomes a
        // line break, and a quote or percent sign would be misread.
        write_file(bin_ / "pkexec", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > {}\nprintf '{}' >&2\nexit {}\n",
                                                quote((bin_ / "pkexec.args").string()), pkexec_says, pkexec_exit));
        ::chmod((bin_ / "pkexec").c_str(), 0755);
        // PATH is extended once per test; later calls only change the script. The folder goes in
        // front so that this pkexec is found before an installed one.
        if (!path_) path_ = std::make_unique<EnvOverride>("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
        InstallOptions o;
        o.folder = folder_.path();
        o.verify = folders();
        // The file need not exist, because the script only records the path.
        o.helper = "/usr/libexec/vantorell/install-update";
        o.current = current_release;
        return o;
    }
    std::filesystem::path in_folder(const std::filesystem::path& package, const std::string& name = "vantorell.deb") {
        // Overwriting lets a test put another package under a path that was already checked.
        std::filesystem::copy_file(package, folder_ / name, std::filesystem::copy_options::overwrite_existing);
        return folder_ / name;
    }
    // The record stays once written, so this tells whether pkexec ran at any time in the test.
    bool pkexec_ran() const { return std::filesystem::exists(bin_ / "pkexec.args"); }

    static inline TempDir* kit_ = nullptr;
    static inline std::string key_;
    TempDir folder_, bin_;
    // Declared after bin_ and so destroyed before it: PATH no longer names the folder when the
    // folder is removed.
    std::unique_ptr<EnvOverride> path_;
};

TEST_F(Signed, DebsigVerifyDecides) {
    EXPECT_TRUE(signature_is_valid(signed_deb(), folders()));
    EXPECT_FALSE(signature_is_valid(unsigned_deb(), folders()));
    EXPECT_FALSE(signature_is_valid(flipped_deb(), folders()));
    // The independent tool's own verdicts: 0 valid, 10 no signature, 13 bad signature.
    const auto verdict = [](const std::filesystem::path& p) {
        // signature_is_valid turns each nonzero exit code into false. The raw codes show that the
        // two packages are refused for different reasons, not because the tool failed to run.
        return vantorell_testing::run({"debsig-verify", "--policies-dir", folders().policies.string(), "--keyrings-dir",
                                       folders().keyrings.string(), p.string()}).exit_code;
    };
    EXPECT_EQ(verdict(signed_deb()), 0);
    EXPECT_EQ(verdict(unsigned_deb()), 10);
    EXPECT_EQ(verdict(flipped_deb()), 13);
}

TEST_F(Signed, OnlyASignedDebFromTheFolderReachesPkexec) {
    // The scripted pkexec would succeed, so a package that slipped through would show both as a
    // success and in the record.
    auto o = options(0);
    TempDir outside;
    std::filesystem::copy_file(signed_deb(), outside / "vantorell.deb");
    // The link lies inside the folder, but canonical() resolves it to its target outside, which
    // inside() then rejects.
    std::filesystem::create_symlink(outside / "vantorell.deb", folder_ / "linked.deb");
    struct Case { std::filesystem::path package; const char* error; };
    // The missing file fails in canonical(), and the next three lie in the folder but lack a "deb"
    // extension: for "vantorell.deb?x=1" it is "deb?x=1". "flipped.DEB" gets as far as the
    // signature, which shows that case does not matter.
    const Case cases[] = {
        {outside / "vantorell.deb", not_ours},
        {folder_ / "linked.deb", not_ours},
        {folder_ / "missing.deb", not_ours},
        {in_folder(signed_deb(), "vantorell.pkg"), not_ours},
        {in_folder(signed_deb(), ".deb"), not_ours},
        {in_folder(signed_deb(), "vantorell.deb?x=1"), not_ours},
        {in_folder(unsigned_deb(), "unsigned.deb"), not_verified},
        {in_folder(flipped_deb(), "flipped.DEB"), not_verified},
    };
    for (const Case& c : cases) {
        auto got = install_update(c.package, o);
        ASSERT_FALSE(got) << c.package;
        EXPECT_EQ(got.error(), c.error) << c.package;
    }
    EXPECT_FALSE(pkexec_ran());
}

// A valid signature is not enough: the package must be Vantorell, at a newer version than the
// one running, before anything asks for the administrator's password.
TEST_F(Signed, AnotherPackageOrNoNewerReleaseNeverReachesPkexec) {
    auto o = options(0);
    // With both signatures accepted, the refusals below can only come from the package name and
    // version.
    ASSERT_TRUE(signature_is_valid(other_deb(), folders()));
    ASSERT_TRUE(signature_is_valid(same_deb(), folders()));
    // Its version 0.2.7 is newer than 0.2.6, so the name alone decides.
    auto other = install_update(in_folder(other_deb(), "other.deb"), o);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "The update is not a Vantorell package, so it was not installed.");
    // The comparison is strict: 0.2.6 is not greater than 0.2.6.
    auto same = install_update(in_folder(same_deb(), "same.deb"), o);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), fmt::format("The update is Vantorell {0}, not newer than this one ({0}), so it was not installed.",
                                        current_release));
    // A release from after the update is older still.
    o.current = "0.3.0";
    // The package that would install over 0.2.6 is refused here because only the running version
    // has changed.
    auto older = install_update(in_folder(signed_deb()), o);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "The update is Vantorell 0.2.7, not newer than this one (0.3.0), so it was not installed.");
    EXPECT_FALSE(pkexec_ran());
}

TEST_F(Signed, PkexecOutcomes) {
    const auto package = in_folder(signed_deb(), "vantorell_0.2.7_all.DEB");
    // pkexec exits with 126 when the user dismisses the password dialog, so this code gets its own
    // text.
    auto cancelled = install_update(package, options(126));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "The update was cancelled.");
    // The helper receives the canonical path, so this comparison holds only while the temporary
    // folder's own path contains no links.
    EXPECT_EQ(read_file(bin_ / "pkexec.args"), "/usr/libexec/vantorell/install-update\n" + package.string() + "\n");

    // Code 127 has no text of its own and takes the general branch: the blanks and the line break
    // around the message are trimmed and the rest is added to the sentence.
    auto refused = install_update(package, options(127, "  Not authorized.\\n"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update did not install. Not authorized.");

    // With nothing on standard error the sentence stands alone, without a trailing blank.
    auto silent = install_update(package, options(1));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "The update did not install.");
}

TEST_F(Signed, InstalledUpdateReopensOnceTheOldProcessIsGone) {
    auto o = options(0);
    // The "old process" and the "new program".
    const pid_t old = ::fork();
    // The child outlasts the test unless killed. Should exec fail, it leaves at once instead of
    // running the rest of the test a second time.
    if (old == 0) {
        ::execlp("sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    const auto marker = bin_ / "reopened";
    // The script writes a line when it starts, so a marker with content proves that the program
    // ran.
    write_file(bin_ / "vantorell-desktop", fmt::format("#!/bin/sh\necho \"$$\" > {}\n", quote(marker.string())));
    ::chmod((bin_ / "vantorell-desktop").c_str(), 0755);
    // The default would be the test's own process, which does not end while the test is waiting.
    o.pid = old;
    o.program = bin_ / "vantorell-desktop";

    auto got = install_update(in_folder(signed_deb()), o);
    // Success comes back while the old process still lives, because setsid forks and run() waits
    // only for the parent.
    ASSERT_TRUE(got) << got.error();
    // While the old process lives, nothing starts (it polls every 0.2 s).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One second covers several polls, so a shell that did not wait for the process would have
    // written the marker by now.
    EXPECT_FALSE(std::filesystem::exists(marker));
    ::kill(old, SIGTERM);
    ::waitpid(old, nullptr, 0);
    // The waitpid above matters: kill -0 still succeeds on a zombie, so without it the shell would
    // go on waiting. The shell then sleeps 0.4 s more before it starts the program.
    EXPECT_TRUE(eventually([&] { return !read_file(marker).empty(); }));
}

TEST(Relaunch, ArgumentsStayOutOfTheScript) {
    // The path holds a blank-free mix of single and double quotes that would break the script if
    // it were pasted into its text.
    const auto argv = vantorell_update::relaunch_command(4242, "/opt/it's \"here\"/vantorell-desktop");
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], "setsid");
    // The script is the same for all arguments. The "sh" at index 5 becomes $0, which puts the
    // process id into $1 and the program into $2.
    EXPECT_EQ(argv[4], "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; sleep 0.4; exec \"$2\"");
    EXPECT_EQ(argv[6], "4242");
    EXPECT_EQ(argv[7], "/opt/it's \"here\"/vantorell-desktop");
}

// The root helper as pkexec runs it, against a scratch dpkg root.
class Helper : public Signed {
protected:
    // Skipping in the setup keeps the test body from running. The two folders and the empty status
    // file form an empty package database for dpkg to work on.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
        std::filesystem::create_directories(root_ / "var" / "lib" / "dpkg" / "info");
        std::filesystem::create_directories(root_ / "var" / "lib" / "dpkg" / "updates");
        write_file(root_ / "var" / "lib" / "dpkg" / "status", "");
    }
    // Runs the script from the source tree through sh, so it needs no installation. The variables
    // point it at the test's keys and scratch root, away from the system's own.
    vantorell_testing::CommandResult helper(const std::filesystem::path& package) {
        const std::string script = std::string(VANTORELL_SOURCE_DIR) + "/update/install-update";
        return vantorell_testing::run({"env", "VANTORELL_TEST_POLICIES=" + folders().policies.string(),
                                       "VANTORELL_TEST_KEYRINGS=" + folders().keyrings.string(),
                                       "VANTORELL_TEST_ROOT=" + root_.path().string(), "sh", script, package.string()});
    }
    TempDir root_;
};

TEST_F(Helper, InstallsASignedPackage) {
    const auto r = helper(in_folder(signed_deb()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(root_ / "usr" / "share" / "vantorell-test" / "hello"), std::string(20000, 'h'));
    // dpkg's own record is checked as well as the file, since an unpacked but unconfigured package
    // would also have its files in place.
    EXPECT_NE(vantorell_testing::run({"dpkg", "--root=" + root_.path().string(), "-s", "vantorell"}).out.find("Status: install ok installed"),
              std::string::npos);
}

TEST_F(Helper, ChecksItsOwnCopyAgain) {
    // The program's check passes, then the file is swapped before the helper runs.
    const auto package = in_folder(signed_deb());
    ASSERT_TRUE(signature_is_valid(package, folders()));
    // Uses the same default name, so the file at the path just verified now holds the altered
    // package.
    in_folder(flipped_deb());
    const auto r = helper(package);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "The package's signature is not valid.\n");
    // The folder would come from unpacking the package, so its absence shows that the helper
    // stopped before that.
    EXPECT_FALSE(std::filesystem::exists(root_ / "usr"));
}

}  // namespace
