/*
 * Opens a music file through TagLib and copies three texts out of the one tag that counts for its
 * format. The concrete file class, found by dynamic casts, decides which tag that is; a reader for
 * that kind of tag then looks up its three keys through its own overload of first_text. A missing
 * or blank value becomes an empty string, so no value to use and no readable file stay two
 * different answers. The strings returned are copies and do not depend on the TagLib objects.
 */
#include "library/tags.h"

#include <string_view>

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "base/text.h"

namespace vantorell_library {
namespace {

// A TagLib text as trimmed UTF-8.
std::string trimmed(const TagLib::String& text) {
    // The std::string is built before the temporary from to8Bit is destroyed, so the result owns
    // its bytes.
    return std::string(vantorell_base::trim(text.to8Bit(true)));
}

// The first value of the first text frame with this id.
std::string first_text(const TagLib::ID3v2::Tag& tag, std::string_view frame_id) {
    const auto& frames = tag.frameListMap();
    const auto found = frames.find(TagLib::ByteVector(frame_id.data(), static_cast<unsigned>(frame_id.size())));
    if (found == frames.end() || found->second.isEmpty()) return {};
    // Only the front frame is looked at; one that TagLib did not parse as a text frame gives an
    // empty string, even if a later frame under the id holds text.
    const auto* frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(found->second.front());
    if (frame == nullptr) return {};
    const TagLib::StringList values = frame->fieldList();
    return values.isEmpty() ? std::string() : trimmed(values.front());
}

TagTexts from_id3v2(const TagLib::ID3v2::Tag& tag) {
    // The order is that of the fields of TagTexts: artist, title, release.
    return {first_text(tag, "TPE1"), first_text(tag, "TIT2"), first_text(tag, "TALB")};
}

std::string first_text(const TagLib::Ogg::XiphComment& tag, const char* field) {
    const auto& fields = tag.fieldListMap();
    const auto found = fields.find(field);
    if (found == fields.end() || found->second.isEmpty()) return {};
    // A repeated field counts once: with two ARTIST entries the second is dropped, even when the
    // first is blank.
    return trimmed(found->second.front());
}

TagTexts from_xiph(const TagLib::Ogg::XiphComment& tag) {
    return {first_text(tag, "ARTIST"), first_text(tag, "TITLE"), first_text(tag, "ALBUM")};
}

// Items that hold numbers, flags or pictures give an empty string list.
std::string first_text(const TagLib::MP4::Tag& tag, const char* key) {
    if (!tag.contains(key)) return {};
    const TagLib::StringList values = tag.item(key).toStringList();
    return values.isEmpty() ? std::string() : trimmed(values.front());
}

TagTexts from_mp4(const TagLib::MP4::Tag& tag) {
    // The keys begin with the byte 0xA9, written in octal because an octal escape ends after three
    // digits; in hexadecimal the "A" of "ART" would be read as part of the escape.
    return {first_text(tag, "\251ART"), first_text(tag, "\251nam"), first_text(tag, "\251alb")};
}

TagTexts primary_tag(TagLib::File* file) {
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        // A file with no ID3v2 tag gives three empty strings; there is no falling back on its
        // other tags.
        return mpeg->hasID3v2Tag() ? from_id3v2(*mpeg->ID3v2Tag()) : TagTexts{};
    }
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        return wav->hasID3v2Tag() ? from_id3v2(*wav->ID3v2Tag()) : TagTexts{};
    }
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        return aiff->hasID3v2Tag() ? from_id3v2(*aiff->tag()) : TagTexts{};
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        return flac->hasXiphComment() ? from_xiph(*flac->xiphComment()) : TagTexts{};
    }
    if (auto* ogg = dynamic_cast<TagLib::Ogg::File*>(file)) {
        // Ogg::File is the common base of several codecs and its tag() returns a plain Tag, hence
        // the second cast.
        const auto* comment = dynamic_cast<const TagLib::Ogg::XiphComment*>(ogg->tag());
        return comment != nullptr ? from_xiph(*comment) : TagTexts{};
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        return mp4->hasMP4Tag() ? from_mp4(*mp4->tag()) : TagTexts{};
    }
    // A format whose primary tag we do not know: none of its tags is taken.
    return {};
}

}  // namespace

std::optional<TagTexts> read_primary_tag(const std::filesystem::path& path) {
    try {
        const TagLib::FileRef ref(path.c_str(), /*readAudioProperties=*/false);
        // A null ref has no file to ask, so it is tested first.
        if (ref.isNull() || !ref.file()->isValid()) return std::nullopt;
        return primary_tag(ref.file());
    } catch (...) {
        // TagLib may throw (allocation failures, the standard containers it uses): the file
        // then counts as unreadable.
        return std::nullopt;
    }
}

}  // namespace vantorell_library
