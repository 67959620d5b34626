// The rekordbox XML export: the collection's TRACK elements (with TrackID) and the TRACK keys
// of the history playlists, resolved in the order the playlists list them. An export whose
// names cannot be read (an entity of its document type, a reference to no character) is refused
// with a sentence, never imported with blank names.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "library/history.h"
#include "library/xml.h"

namespace vantorell_library::history {
namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

// The attributes of the current tag, and the first one of `used` whose value cannot be read.
struct Read {
    Attributes attributes;
    std::optional<std::pair<std::string, std::string>> unreadable;  // its name, and what is wrong
};

// Malformed attributes, repeats of an earlier name (the first one counts) and names that are not
// UTF-8 are left out, as are values that cannot be read, except that such a value of an
// attribute the import uses is named: a name read blank would replace a list without a word.
Read attrs(const xml::PullReader& reader, std::initializer_list<std::string_view> used) {
    Read out;
    for (const xml::Attribute& a : reader.attributes()) {
        if (a.status != xml::Attribute::Status::Ok || !vantorell_base::is_utf8(a.name)) continue;
        auto value = xml::unescape(a.raw_value);
        if (!value) {
            if (!out.unreadable && std::ranges::find(used, a.name) != used.end()) {
                out.unreadable.emplace(std::string(a.name), std::move(value.error()));
            }
            continue;
        }
        out.attributes.emplace(std::string(a.name), std::move(*value));
    }
    return out;
}

// "The export cannot be imported: the Artist of the track with TrackID 12 uses the entity …".
LibraryError unreadable_name(const Read& read, std::string_view element) {
    std::string where = element == "TRACK" ? "a track" : "a playlist";
    if (const auto id = read.attributes.find("TrackID"); element == "TRACK" && id != read.attributes.end()) {
        where = fmt::format("the track with TrackID {}", vantorell_base::one_line(id->second, 40));
    }
    return LibraryError::message(fmt::format("The export cannot be imported: the {} of {} {}.", read.unreadable->first,
                                             where, read.unreadable->second));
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
            const Read read = attrs(reader, {"Name"});
            if (read.unreadable) return std::unexpected(unreadable_name(read, "NODE"));
            if (names_history(read.attributes)) in_history = true;
        } else if (event->name == "TRACK") {
            const Read read = attrs(reader, {"TrackID", "Key", "Artist", "Name", "Album", "TotalTime"});
            if (read.unreadable) return std::unexpected(unreadable_name(read, "TRACK"));
            const Attributes& a = read.attributes;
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
