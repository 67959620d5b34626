// The rekordbox XML export: the collection's TRACK elements (with TrackID) and the TRACK keys
// of the history playlists, resolved in the order the playlists list them.
#include <charconv>
#include <map>
#include <unordered_map>

#include "base/numeric.h"
#include "base/text.h"
#include "library/history.h"
#include "library/xml.h"

namespace vantorell_library::history {
namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

// The usable attributes of the current tag: malformed ones, repeats of an earlier name (the
// first one counts), names that are not UTF-8 and values that cannot be unescaped are left out.
Attributes attrs(const xml::PullReader& reader) {
    Attributes out;
    for (const xml::Attribute& a : reader.attributes()) {
        if (a.status != xml::Attribute::Status::Ok || !vantorell_base::is_utf8(a.name)) continue;
        auto value = xml::unescape(a.raw_value);
        if (!value) continue;
        out.emplace(std::string(a.name), std::move(*value));
    }
    return out;
}

std::string attribute(const Attributes& attributes, std::string_view name) {
    const auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
}

// TotalTime: whole seconds, an optional "+" and digits only, within 64 bits.
std::optional<std::uint64_t> total_time_ms(const Attributes& attributes) {
    const auto it = attributes.find("TotalTime");
    if (it == attributes.end()) return std::nullopt;
    std::string_view text = it->second;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t seconds = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return vantorell_base::saturating_mul<std::uint64_t>(seconds, 1000);
}

bool is_node_name(std::string_view name) {
    return vantorell_base::ascii_iequal(name, "node");
}

bool names_history(const Attributes& attributes) {
    const auto it = attributes.find("Name");
    if (it == attributes.end()) return false;
    return vantorell_base::ascii_lower(it->second).find("history") != std::string::npos;
}

} // namespace

std::expected<std::vector<Played>, LibraryError> parse_rekordbox_xml(std::string_view bytes) {
    std::vector<Played> collection;
    // Each TrackID resolves to its first entry in the collection.
    std::unordered_map<std::string, std::size_t> first_by_id;
    std::vector<std::string> keys;
    bool in_history = false;

    std::string converted;
    const auto document = xml::as_utf8(bytes, converted);
    if (!document) return std::unexpected(LibraryError::message(document.error()));
    xml::PullReader reader(*document);
    for (;;) {
        const auto event = reader.next();
        if (!event) return std::unexpected(LibraryError::message(event.error()));
        if (event->kind == xml::PullReader::Kind::Eof) break;
        if (event->kind == xml::PullReader::Kind::End) {
            if (event->name == "NODE") in_history = false;
            continue;
        }
        // A start or an empty-element tag. A name that is not UTF-8 cannot spell "node".
        if (is_node_name(event->name)) {
            if (names_history(attrs(reader))) in_history = true;
        } else if (event->name == "TRACK") {
            const Attributes a = attrs(reader);
            if (const auto id = a.find("TrackID"); id != a.end()) {
                first_by_id.try_emplace(id->second, collection.size());
                collection.push_back(Played{std::nullopt, total_time_ms(a), attribute(a, "Artist"),
                                            attribute(a, "Name"), attribute(a, "Album")});
            } else if (in_history) {
                if (const auto key = a.find("Key"); key != a.end()) keys.push_back(key->second);
            }
        }
    }

    // Every key copies its track's play: the budget stops an export whose keys would make more
    // than an import may bring before the copies are made.
    if (keys.empty()) {
        if (auto ok = check_import(collection); !ok) return std::unexpected(std::move(ok).error());
        return collection;
    }
    std::vector<Played> plays;
    ImportBudget budget;
    for (const std::string& key : keys) {
        const auto it = first_by_id.find(key);
        if (it == first_by_id.end()) continue;
        if (auto ok = budget.take(collection[it->second]); !ok) return std::unexpected(std::move(ok).error());
        plays.push_back(collection[it->second]);
    }
    return plays;
}

} // namespace vantorell_library::history
