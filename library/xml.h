// A small XML pull reader for documents held whole in memory, as the rekordbox import needs it:
// start, empty-element and end tags (an end tag must match its start tag), with each tag's
// attributes as written. Text, comments, processing instructions, CDATA sections and the
// document type declaration are passed over. Nothing is ever expanded from a DTD and no entity
// is resolved beyond the five predefined ones and character references, so a document cannot
// make the reader fetch anything or grow without bound.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorell_library::xml {

struct Attribute {
    enum class Status {
        Ok,
        Malformed,  // no "=", no name, or a value without quotation marks
        Repeated,   // a later attribute with the name of an earlier well-formed one
    };
    std::string_view name;
    std::string_view raw_value;  // between the quotation marks, still escaped
    Status status = Status::Ok;
};

class PullReader {
public:
    enum class Kind { Start, Empty, End, Eof };
    struct Event {
        Kind kind;
        std::string_view name;  // the tag's name as written; empty at Eof
    };

    // The document must outlive the reader: names and values point into it.
    explicit PullReader(std::string_view document) : doc_(document) {}

    // The next tag, or the end of the document; an error text naming the byte offset when the
    // document is not well formed at that point. After an error the reader stays failed.
    std::expected<Event, std::string> next();

    // The attributes of the last Start or Empty event, in document order.
    const std::vector<Attribute>& attributes() const { return attributes_; }

private:
    std::unexpected<std::string> fail(std::size_t at, std::string_view what);
    std::expected<Event, std::string> tag();
    std::expected<Event, std::string> end_tag();
    void read_attributes(std::string_view text);
    // Whether a well-formed attribute of this tag before this one has the name.
    bool repeats_earlier(std::string_view name);

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    std::vector<Attribute> attributes_;
    // The names of the tag's well-formed attributes, once it has more than kCompared of them;
    // emptied for every tag, and let go after a tag of very many, so that the next tags do not
    // each clear that many buckets.
    static constexpr std::size_t kCompared = 16;
    static constexpr std::size_t kKeptBuckets = 1024;
    std::unordered_set<std::string_view> names_;
    std::optional<std::string> failed_;
};

// The document as UTF-8, read in the encoding that its byte order mark or else its XML
// declaration names; UTF-8 when neither names one. A document in another encoding is converted
// into `converted`, which the answer then points into; a byte order mark is left out. A UTF-8
// mark before text that is not UTF-8 is taken for a mark put on unconverted text: the text is
// read in the encoding its declaration names. An encoding that cannot be read, and a document
// read as UTF-8 that is not UTF-8 throughout, give a sentence that says so.
std::expected<std::string_view, std::string> as_utf8(std::string_view document, std::string& converted);

// An attribute value with the predefined entities (&lt; &gt; &amp; &apos; &quot;) and decimal
// or hexadecimal character references replaced. When it holds any other reference (an entity of
// a document type is never expanded), a reference to a code point that is not a character, or
// bytes that are not UTF-8: what is wrong with it, to follow "the Artist of a track" in a sentence
// ("uses the entity &x;, which is not one of the five that XML itself defines").
std::expected<std::string, std::string> unescape(std::string_view raw);

} // namespace vantorell_library::xml
