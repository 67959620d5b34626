/*
 * Sends one HTTP request for a JSON manifest and turns the answer into text ready for display when
 * its version is strictly greater than the running one. newer_release drives the work: the reply
 * body goes through parse_manifest, both version strings through parse_version, and the page and
 * package addresses each through their own filter. A failed transfer or unreadable manifest comes
 * back as an error, while a version that does not parse counts as no news. No mutable state is
 * shared, so the calls need no set order; the environment and the file system are read afresh when
 * asked.
 */
#include "update/release.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "online/http.h"
#include "online/wire.h"

namespace vantorell_update {
namespace {

using nlohmann::json;

constexpr const char* helper_path = VANTORELL_HELPER;
constexpr const char* signing_key = VANTORELL_UPDATE_KEY;
constexpr std::size_t shown_version_limit = 24;
constexpr std::size_t shown_notes_limit = 100;

// One leading plus is dropped here because from_chars does not accept it; "++1" still holds a plus
// and fails the digit check, as do "-2", " 2" and "3-beta".
std::optional<std::uint64_t> part(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number of digits alone can still be too large: 18446744073709551616 gives an out-of-range
    // error and leaves value at 0, so without this test it would pass as 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A required text member; false when it is missing or of another type.
bool required_text(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string_view current_version() { return VANTORELL_VERSION; }
std::string_view release_host() { return VANTORELL_RELEASE_HOST; }

std::string manifest_url() {
    if (const char* set = std::getenv("DUNRIF_UPDATE_URL"); set != nullptr && vantorell_base::is_utf8(set)) {
        return set;
    }
    return fmt::format("https://{}/vantorell/manifest.json", release_host());
}

// White space goes before the "v", so "v 1.2.3" fails: the space left after the "v" ends up in the
// first part.
std::optional<Version> parse_version(std::string_view text) {
    text = vantorell_base::trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::optional<std::uint64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly two dots
        parts[i] = part(text.substr(0, dot));
        if (!parts[i]) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return Version{*parts[0], *parts[1], *parts[2]};
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    const auto value = vantorell_online::wire::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    Manifest m;
    if (!required_text(*value, "version", m.version) || !required_text(*value, "notes", m.notes) ||
        !required_text(*value, "page", m.page)) {
        return std::nullopt;
    }
    // The type check covers all three systems though one value is kept, so a number under
    // "windows" rejects the whole manifest here too. Null counts as absent, and members with other
    // names are ignored.
    for (const char* optional : {"macos", "windows", "linux"}) {
        const auto it = value->find(optional);
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        if (std::string_view(optional) == "linux") m.linux = it->get<std::string>();
    }
    return m;
}

bool download_is_allowed(std::string_view address, std::string_view host) {
    constexpr std::string_view scheme = "https://";
    if (host.empty() || !address.starts_with(scheme)) return false;
    const std::string_view rest = address.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // Port, user name and any longer host name stay in this piece, so "rel.example.org:443" fails
    // the exact, case-sensitive comparison.
    const std::string_view at = rest.substr(0, slash);
    if (at != host && at != fmt::format("www.{}", host)) return false;
    const std::string_view path = rest.substr(slash + 1);
    if (!path.starts_with("vantorell/releases/") && !path.starts_with("dunrif/releases/")) return false;
    return path.find("..") == std::string_view::npos;
}

bool can_install_updates() {
    return *signing_key != '\0' && ::access(helper_path, X_OK) == 0;
}

namespace {

// The longest page address kept: one longer is no release page.
constexpr std::size_t page_limit = 2048;

// The page as the notice keeps it: handed to the system's opener and shown in the status line, so
// only a web address, trimmed, not cut (an address cut short leads elsewhere) and escaped where a
// byte would act on a terminal or reorder text; otherwise none (empty).
std::string release_page(std::string_view page) {
    const std::string_view trimmed = vantorell_base::trim(page);
    // The limit counts bytes before escaping; an escaped byte grows to three characters, as \x1b
    // does to %1B.
    if (trimmed.size() > page_limit || !page_can_open(trimmed)) return {};
    return vantorell_base::address_escaped(trimmed);
}

} // namespace

bool page_can_open(std::string_view page) {
    return page.starts_with("https://") || page.starts_with("http://");
}

// The outer result tells whether the check worked, the inner optional whether there is something
// newer; callers must test both before reading the release.
std::expected<std::optional<Release>, std::string> newer_release(std::string_view current, std::string_view address,
                                                                 const CheckOptions& options) {
    namespace http = vantorell_online::http;
    http::Request request;
    request.url = std::string(address);
    request.timeout = options.timeout;
    request.ca_file = options.ca_file;
    auto reply = http::send(request);
    if (!reply) return std::unexpected(reply.error().text);
    if (reply->status >= 400) return std::unexpected(fmt::format("{}: status code {}", address, reply->status));
    const auto manifest = parse_manifest(reply->body);
    if (!manifest) return std::unexpected(fmt::format("{}: not a release manifest", address));

    const auto theirs = parse_version(manifest->version);
    const auto ours = parse_version(current);
    // Parts compare as numbers from major to patch, so 0.10.0 is newer than 0.9.9, and an equal
    // version is not newer.
    if (!theirs || !ours || !(*theirs > *ours)) return std::nullopt;

    // What the notice shows comes from the server: one line, short enough for the version row.
    Release release{vantorell_base::one_line(manifest->version, shown_version_limit),
                    vantorell_base::one_line(manifest->notes, shown_notes_limit), release_page(manifest->page),
                    std::nullopt};
    if (manifest->linux) {
        const std::string_view link = vantorell_base::trim(*manifest->linux);
        // value_or evaluates its argument first, so can_install_updates runs even when the option
        // is set; the option still decides.
        const bool installable = options.can_install.value_or(can_install_updates());
        // A link that fails one of these tests leaves download empty, and the release is still
        // reported with its page.
        if (!link.empty() && installable && download_is_allowed(link, options.host)) {
            release.download = std::string(link);
        }
    }
    return release;
}

}  // namespace vantorell_update
