#include "library/xml.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "library/utf8.h"

namespace vantorell_library::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

std::optional<char32_t> character_reference(std::string_view body) {
    // body is what stands between "&#" and ";"
    int base = 10;
    if (!body.empty() && body.front() == 'x') {
        base = 16;
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value, base);
    if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) return std::nullopt;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

} // namespace

std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        const std::size_t semicolon = raw.find(';', i + 1);
        if (semicolon == std::string_view::npos) return std::nullopt;
        const std::string_view name = raw.substr(i + 1, semicolon - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "apos") out += '\'';
        else if (name == "quot") out += '"';
        else if (!name.empty() && name.front() == '#') {
            const auto c = character_reference(name.substr(1));
            if (!c) return std::nullopt;
            append_utf8(out, *c);
        } else {
            return std::nullopt;
        }
        i = semicolon + 1;
    }
    if (!vantorell_base::is_utf8(out)) return std::nullopt;
    return out;
}

std::unexpected<std::string> PullReader::fail(std::size_t at, std::string_view what) {
    failed_ = fmt::format("XML error at byte {}: {}", at, what);
    pos_ = doc_.size();
    return std::unexpected(*failed_);
}

std::expected<PullReader::Event, std::string> PullReader::next() {
    attributes_.clear();
    if (failed_) return std::unexpected(*failed_);
    for (;;) {
        const std::size_t lt = doc_.find('<', pos_);
        if (lt == std::string_view::npos) {  // text up to the end
            pos_ = doc_.size();
            if (!open_.empty())
                return fail(doc_.size(), fmt::format("the document ends inside <{}>", vantorell_base::lossy_utf8(open_.back())));
            return Event{Kind::Eof, {}};
        }
        pos_ = lt;
        const auto skip_to = [&](std::string_view close) {
            const std::size_t end = doc_.find(close, pos_);
            if (end == std::string_view::npos) return false;
            pos_ = end + close.size();
            return true;
        };
        if (starts_with(doc_, pos_, "<?")) {
            if (!skip_to("?>")) return fail(lt, "unterminated processing instruction");
        } else if (starts_with(doc_, pos_, "<!--")) {
            pos_ += 4;
            if (!skip_to("-->")) return fail(lt, "unterminated comment");
        } else if (starts_with(doc_, pos_, "<![CDATA[")) {
            pos_ += 9;
            if (!skip_to("]]>")) return fail(lt, "unterminated CDATA section");
        } else if (starts_with(doc_, pos_, "<!DOCTYPE")) {
            // Passed over whole, internal subset included; nothing in it is read.
            std::size_t i = pos_ + 9;
            int depth = 0;
            char quote = 0;
            for (; i < doc_.size(); ++i) {
                const char c = doc_[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    if (depth > 0) --depth;
                } else if (c == '>' && depth == 0) {
                    break;
                }
            }
            if (i >= doc_.size()) return fail(lt, "unterminated document type declaration");
            pos_ = i + 1;
        } else if (starts_with(doc_, pos_, "<!")) {
            return fail(lt, "unknown markup declaration");
        } else if (starts_with(doc_, pos_, "</")) {
            return end_tag();
        } else {
            return tag();
        }
    }
}

std::expected<PullReader::Event, std::string> PullReader::end_tag() {
    const std::size_t start = pos_;
    std::size_t i = pos_ + 2;
    while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '>') ++i;
    const std::string_view name = doc_.substr(pos_ + 2, i - pos_ - 2);
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size() || doc_[i] != '>') return fail(start, "malformed end tag");
    if (open_.empty())
        return fail(start, fmt::format("end tag </{}> without a start tag", vantorell_base::lossy_utf8(name)));
    if (open_.back() != name)
        return fail(start, fmt::format("end tag </{}> does not match <{}>", vantorell_base::lossy_utf8(name),
                                       vantorell_base::lossy_utf8(open_.back())));
    open_.pop_back();
    pos_ = i + 1;
    return Event{Kind::End, name};
}

std::expected<PullReader::Event, std::string> PullReader::tag() {
    const std::size_t start = pos_;
    // The tag ends at the first ">" outside quotation marks.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (; i < doc_.size(); ++i) {
        const char c = doc_[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        } else if (c == '<') {
            return fail(i, "\"<\" inside a tag");
        }
    }
    if (i >= doc_.size()) return fail(start, "unterminated tag");
    std::string_view body = doc_.substr(start + 1, i - start - 1);
    const bool empty = !body.empty() && body.back() == '/';
    if (empty) body.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < body.size() && !is_space(body[name_end])) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    if (name.empty()) return fail(start, "a tag without a name");
    read_attributes(body.substr(name_end));
    pos_ = i + 1;
    if (empty) return Event{Kind::Empty, name};
    open_.push_back(name);
    return Event{Kind::Start, name};
}

void PullReader::read_attributes(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto skip_space = [&] {
        while (i < n && is_space(text[i])) ++i;
    };
    for (;;) {
        skip_space();
        if (i >= n) return;
        const std::size_t name_start = i;
        while (i < n && !is_space(text[i]) && text[i] != '=') ++i;
        Attribute attribute{text.substr(name_start, i - name_start), {}, Attribute::Status::Ok};
        skip_space();
        if (i >= n || text[i] != '=') {
            attribute.status = Attribute::Status::Malformed;
            attributes_.push_back(attribute);
            continue;
        }
        ++i;
        skip_space();
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const std::size_t close = text.find(text[i], i + 1);
            if (close == std::string_view::npos) {  // only when a quotation mark in the name paired it
                attribute.status = Attribute::Status::Malformed;
                attributes_.push_back(attribute);
                return;
            }
            attribute.raw_value = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const std::size_t value_start = i;
            while (i < n && !is_space(text[i])) ++i;
            attribute.raw_value = text.substr(value_start, i - value_start);
            attribute.status = Attribute::Status::Malformed;
        }
        if (attribute.name.empty()) attribute.status = Attribute::Status::Malformed;
        if (attribute.status == Attribute::Status::Ok) {
            for (const Attribute& earlier : attributes_) {
                if (earlier.status != Attribute::Status::Malformed && earlier.name == attribute.name) {
                    attribute.status = Attribute::Status::Repeated;
                    break;
                }
            }
        }
        attributes_.push_back(attribute);
    }
}

} // namespace vantorell_library::xml
