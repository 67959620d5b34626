/*
 * Feeds XML strings to parse_rekordbox_xml and compares the plays it returns, or the text of its
 * error, with values written out by hand. Small helpers wrap fragments in an export's frame, and a
 * shared three-track collection goes with three Played constants that must be kept in step with
 * it. The import tests cover the choice between history and collection, durations, encodings,
 * unreadable names and the import bounds; the last tests drive xml::PullReader and xml::unescape
 * directly. Two checks lean on outside programs, xmllint and iconv, and are skipped where these
 * are not installed.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "library/history.h"
#include "library/xml.h"
#include "testing/testing.h"

namespace vantorell_library::history {
namespace {

using vantorell_testing::have_program;
using vantorell_testing::run;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// The tracks differ on purpose: 5 has every field, 7 has a signed duration, an empty Artist and no
// Album, and 8 has a negative duration and a child element that the import must pass over. Id 9
// has to stay unused, because a case below relies on a key that resolves to nothing.
const std::string collection = R"(
  <COLLECTION Entries="3">
    <TRACK TrackID="5" Name="Night Ferry" Artist="Arlo Venn" Album="Harbour EP" TotalTime="215"/>
    <TRACK TrackID="7" Name="Untitled Dub" Artist="" TotalTime="+340"></TRACK>
    <TRACK TrackID="8" Name="Salt" Artist="Mireille K" Album="Salt" TotalTime="-1">
      <TEMPO Inizio="0.025" Bpm="124.00"/>
    </TRACK>
  </COLLECTION>)";

// The body goes in unchecked, so callers can pass malformed markup. The declaration says UTF-8, so
// a body with other bytes is refused for its encoding before any tag is read. PRODUCT has a Name
// too, but the import looks at the attributes of NODE and TRACK elements alone.
std::string document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n"
           "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\"/>" +
           body + "\n</DJ_PLAYLISTS>\n";
}

// The wrapping node is named ROOT, which does not contain "history", so it leaves the history flag
// off and the nodes passed in decide it.
std::string playlists(const std::string& nodes) {
    return "\n  <PLAYLISTS>\n    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">" + nodes + "</NODE>\n  </PLAYLISTS>";
}

// The fields after the empty start time are duration, artist, title and album. TotalTime="215" is
// in seconds and becomes 215 * 1000 = 215'000 ms.
Played ferry{std::nullopt, 215'000, "Arlo Venn", "Night Ferry", "Harbour EP"};
// The leading "+" of "+340" is accepted, and the missing Album reads as an empty string, just like
// the Artist that is present but empty.
Played dub{std::nullopt, 340'000, "", "Untitled Dub", ""};
// TotalTime="-1" gives no duration, yet the track itself is kept.
Played salt{std::nullopt, std::nullopt, "Mireille K", "Salt", "Salt"};

// What a TRACK with just a TrackID and a Name becomes: without TotalTime there is no duration, and
// a missing Artist or Album is an empty string.
Played track(std::string title) { return Played{std::nullopt, std::nullopt, "", std::move(title), ""}; }

// Besides comparing the plays, the test lets xmllint judge each document, so that a slip in a
// fixture meant to be valid XML, or a deliberate defect that is none, shows up as a failure.
TEST(RekordboxXml, Fixtures) {
    struct Case {
        std::string name;
        std::string xml;
        std::vector<Played> plays;
        bool well_formed = true;  // as a strict XML parser sees it
    };
    // Key 5 is listed twice and counts as two plays, while key 9 has no track and is dropped
    // without an error, which leaves {ferry, ferry}.
    const std::string history_592 = R"(<NODE Name="HISTORY 2024-05-01" Type="1" KeyType="0" Entries="3">
        <TRACK Key="5"/><TRACK Key="9"/><TRACK Key="5"/></NODE>)";
    // Two rules explain the less obvious results. The parser falls back to the whole collection
    // when no history key was collected, not when none matched: key 99 inside a history gives no
    // plays, while key 5 outside one gives all three tracks. And the history flag is a single
    // bool, not a depth: in the nested case the end tag of "2024" clears it, so key 7, still
    // inside "History", is ignored and ferry alone remains. An empty-element NODE sets the flag
    // but brings no end tag to clear it.
    const Case cases[] = {
        {"no history: the whole collection", document(collection), {ferry, dub, salt}},
        {"a playlist not named history", document(collection + playlists(R"(<NODE Name="Warm up"><TRACK Key="7"/></NODE>)")),
         {ferry, dub, salt}},
        {"history keys 5, 9, 5 with 9 unknown", document(collection + playlists(history_592)), {ferry, ferry}},
        {"keys in document order across playlists",
         document(collection + playlists(R"(<NODE Name="History"><TRACK Key="8"/></NODE><NODE Name="rekordbox history"><TRACK Key="7"/><TRACK Key="5"/></NODE>)")),
         {salt, dub, ferry}},
        {"a key before the collection still resolves",
         document(playlists(R"(<NODE Name="History"><TRACK Key="7"/></NODE>)") + collection), {dub}},
        {"TrackID and Key in a history playlist count as a collection track",
         document(playlists(R"(<NODE Name="History"><TRACK TrackID="1" Key="5" Name="Both"/></NODE>)")), {track("Both")}},
        {"keys that match nothing give no plays", document(collection + playlists(R"(<NODE Name="History"><TRACK Key="99"/></NODE>)")), {}},
        {"a key outside history is ignored", document(collection + R"(<TRACK Key="5"/>)"), {ferry, dub, salt}},
        {"the first collection entry of an id wins",
         document(R"(<TRACK TrackID="5" Name="First"/><TRACK TrackID="5" Name="Second"/><NODE Name="History"><TRACK Key="5"/></NODE>)"),
         {track("First")}},
        {"a nested playlist keeps the flag until its own end",
         document(collection + playlists(R"(<NODE Name="History"><NODE Name="2024"><TRACK Key="5"/></NODE><TRACK Key="7"/></NODE>)")),
         {ferry}},
        {"an empty-element history node sets the flag until the next NODE end tag",
         document(collection + playlists(R"(<NODE Name="HISTORY"/><TRACK Key="8"/>)")), {salt}},
        {"a lower-case node with a history name sets the flag",
         document(collection + R"(<node Name="my History"><TRACK Key="7"/></node>)"), {dub}},
        {"a node end tag in lower case does not clear the flag",
         document(collection + R"(<node Name="History"></node><TRACK Key="8"/>)"), {salt}},
        {"a track element in lower case is ignored",
         document(R"(<track TrackID="1" Name="lower"/><TRACK TrackID="2" Name="upper"/>)"), {track("upper")}},
        {"entities and character references are unescaped",
         document(R"(<TRACK TrackID="1" Name="Dub &amp; Bass &lt;&gt;&quot;&apos; &#65;&#x42;&#x1F3B5;" Artist='It&apos;s'/>)"),
         {Played{std::nullopt, std::nullopt, "It's", "Dub & Bass <>\"' AB\xF0\x9F\x8E\xB5", ""}}},
        {"a value the import does not use that cannot be read is skipped",
         document(R"(<TRACK TrackID="1" Name="T" Comments="x &nbsp; y" Genre="&#0;"/>)"), {track("T")}, false},
        {"two Artist attributes: the first counts",
         document(R"(<TRACK TrackID="1" Artist="First" Name="T" Artist="Second"/>)"),
         {Played{std::nullopt, std::nullopt, "First", "T", ""}}, false},
        {"a malformed attribute is skipped", document(R"(<TRACK TrackID="1" Artist Name="T" Album=raw/>)"), {track("T")}, false},
        {"an element with no usable attribute is ignored", document(R"(<TRACK Key/><TRACK TrackID="1" Name="T"/>)"),
         {track("T")}, false},
        {"comments, CDATA and processing instructions are passed over",
         document(R"(<!-- <TRACK TrackID="0" Name="comment"/> --><![CDATA[<TRACK TrackID="0" Name="cdata"/>]]><?pi <TRACK?><TRACK TrackID="1" Name="T"/>)"),
         {track("T")}},
        {"no tracks at all", document(""), {}},
    };
    TempDir dir;
    const bool xmllint = have_program("xmllint");
    int n = 0;
    for (const Case& c : cases) {
        const auto plays = parse_rekordbox_xml(c.xml);
        // The result is dereferenced on the next line, so a refused document has to end the test
        // here.
        ASSERT_TRUE(plays) << c.name << ": " << plays.error().text();
        EXPECT_EQ(*plays, c.plays) << c.name;
        // Without xmllint the plays of the remaining cases are still compared; just the check on
        // the fixtures themselves is dropped.
        if (!xmllint) continue;
        const auto path = dir / fmt::format("fixture{}.xml", n++);
        write_file(path, c.xml);
        // --noout keeps the parsed tree out of the output and --nonet forbids fetching anything
        // over the network, so the exit code alone gives the verdict.
        const auto r = run({"xmllint", "--noout", "--nonet", path.string()});
        EXPECT_EQ(r.exit_code == 0, c.well_formed) << c.name << ": " << r.err;
    }
}

// Each value is put into a track of its own, so it passes through unescaping as well as the number
// parser.
TEST(RekordboxXml, TotalTimeForms) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string value;
        std::optional<std::uint64_t> duration_ms;
    };
    // 18446744073709552 is the smallest count of seconds that saturates: times 1000 it exceeds the
    // 64-bit maximum by 385, while one second less still fits. 18446744073709551616 is 2^64, which
    // does not fit even as seconds, so it gives no duration instead of the maximum. "0x10" fails
    // because the decimal parse stops at the "x" and the whole text must be used up. The character
    // references in the last value spell "215" once unescaped.
    const Case cases[] = {
        {"215", 215'000}, {"+215", 215'000}, {"0", 0}, {"000215", 215'000},
        {"18446744073709551615", max},        // saturates instead of wrapping
        {"18446744073709552", max},
        {"-215", std::nullopt}, {"215.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"++1", std::nullopt}, {"+-1", std::nullopt}, {" 215", std::nullopt}, {"215 ", std::nullopt},
        {"0x10", std::nullopt}, {"18446744073709551616", std::nullopt}, {"&#50;&#49;&#53;", 215'000},
    };
    for (const Case& c : cases) {
        const auto plays = parse_rekordbox_xml(document(fmt::format(R"(<TRACK TrackID="1" TotalTime="{}"/>)", c.value)));
        // A bad TotalTime must cost the track its duration, not its place in the result, hence the
        // check for exactly one play.
        ASSERT_TRUE(plays && plays->size() == 1) << c.value;
        EXPECT_EQ((*plays)[0].duration_ms, c.duration_ms) << c.value;
        EXPECT_FALSE((*plays)[0].start_secs);
    }
}

// Errors from the pull reader pass through the import with their text intact, so these cases test
// the reader's messages by way of parse_rekordbox_xml.
TEST(RekordboxXml, ReaderErrors) {
    struct Case {
        std::string name;
        std::string xml;
        std::string error;
    };
    // Several inputs hide the closing character inside something else. In the unterminated
    // quotation the open quote swallows the "/>" and all that follows, so the tag has no end. In
    // the DOCTYPE the quoted ">" and the one that closes the ENTITY both lie inside the "[", which
    // is left open.
    const Case cases[] = {
        {"mismatched end tag", document(R"(<NODE Name="History"><TRACK TrackID="1"></NODE></TRACK>)"),
         "does not match <TRACK>"},
        {"end tag without a start", "<A></A></B>", "end tag </B> without a start tag"},
        {"unclosed element", "<A><B></B>", "the document ends inside <A>"},
        {"unterminated tag", R"(<A><TRACK TrackID="1")", "unterminated tag"},
        {"unterminated quotation", R"(<A><TRACK TrackID="1/></A>)", "unterminated tag"},
        {"unterminated comment", "<A><!-- open", "unterminated comment"},
        {"unterminated CDATA", "<A><![CDATA[ open", "unterminated CDATA section"},
        {"unterminated declaration", "<?xml version=\"1.0\"", "unterminated processing instruction"},
        {"unterminated DOCTYPE", "<!DOCTYPE A [ <!ENTITY a \">\"> ", "unterminated document type declaration"},
        {"unknown markup", "<A><!ELEMENT x></A>", "unknown markup declaration"},
        {"a tag without a name", "<A>< B/></A>", "a tag without a name"},
        {"< inside a tag", "<A <B>></A>", "\"<\" inside a tag"},
        {"malformed end tag", "<A></A x>", "malformed end tag"},
    };
    for (const Case& c : cases) {
        const auto plays = parse_rekordbox_xml(c.xml);
        ASSERT_FALSE(plays) << c.name;
        EXPECT_NE(plays.error().text().find(c.error), std::string::npos) << c.name << ": " << plays.error().text();
        // rfind with position 0 can match just at the start, so this asserts a prefix, where the
        // line above accepts the text anywhere.
        EXPECT_EQ(plays.error().text().rfind("XML error at byte ", 0), 0u) << plays.error().text();
        EXPECT_EQ(plays.error().cause(), nullptr);
    }
    // Offsets count from zero and point at the start of the offending tag: "<A>" takes bytes 0 to
    // 2, the newline is 3, "<B>" takes 4 to 6, so "</C>" begins at 7.
    const auto mismatch = parse_rekordbox_xml("<A>\n<B></C></A>");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "XML error at byte 7: end tag </C> does not match <B>");
}

// An export in another encoding is read in it (the copies made here by iconv); one whose encoding
// cannot be read is refused with a sentence that names it.
TEST(RekordboxXml, ReadsTheEncodingTheDeclarationNames) {
    if (!have_program("iconv")) GTEST_SKIP() << "iconv not installed";
    TempDir dir;
    // Names the given encoding in the declaration but leaves the bytes in UTF-8. The loop below
    // converts them with iconv to make the two agree; the refused cases use the text as it is, so
    // that they disagree.
    const auto in = [](const std::string& encoding) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION>"
               "<TRACK TrackID=\"1\" Name=\"Caf\u00e9\" Artist=\"M\u00fcller\" Album=\"\u00c9t\u00e9\" TotalTime=\"215\"/>"
               "</COLLECTION></DJ_PLAYLISTS>\n";
    };
    const Played expected{std::nullopt, 215'000, "M\u00fcller", "Caf\u00e9", "\u00c9t\u00e9"};
    // The two differ where one declared name covers several byte layouts: UTF-16 may come with a
    // byte order mark, or as UTF-16LE or UTF-16BE without one.
    struct Case {
        std::string declared;  // in the declaration
        std::string written;   // iconv's name for the bytes
    };
    for (const Case& c : {Case{"ISO-8859-1", "ISO-8859-1"}, Case{"windows-1252", "WINDOWS-1252"},
                          Case{"latin1", "LATIN1"}, Case{"UTF-16", "UTF-16"}, Case{"UTF-16", "UTF-16LE"},
                          Case{"UTF-16", "UTF-16BE"}, Case{"utf-8", "UTF-8"}}) {
        SCOPED_TRACE(c.declared + " as " + c.written);
        write_file(dir / "utf8.xml", in(c.declared));
        const auto converted = run({"iconv", "-f", "UTF-8", "-t", c.written, (dir / "utf8.xml").string()});
        ASSERT_EQ(converted.exit_code, 0) << converted.err;
        // Shows that iconv really changed the bytes; otherwise the case would pass by reading
        // plain UTF-8. The UTF-8 case is left out since its conversion changes nothing.
        if (c.written != "UTF-8") {
            ASSERT_NE(converted.out, in(c.declared));
        }
        // UTF-16 output contains zero bytes, so it must stay a std::string with its length and not
        // pass through a C string.
        const auto plays = parse_rekordbox_xml(converted.out);
        ASSERT_TRUE(plays) << plays.error().text();
        EXPECT_EQ(*plays, std::vector<Played>{expected});
    }
    // A byte order mark before a UTF-8 document.
    const auto marked = parse_rekordbox_xml("\xEF\xBB\xBF" + in("UTF-8"));
    ASSERT_TRUE(marked) << marked.error().text();
    EXPECT_EQ(*marked, std::vector<Played>{expected});

    // The text holds UTF-8 bytes in all four, so the declaration alone decides the sentence. The
    // last name contains an escape character, and its sentence leaves the name out instead of
    // repeating it.
    const std::pair<std::string, std::string> refused[] = {
        {in("X-NO-SUCH-CODE"), "The export is written in the encoding X-NO-SUCH-CODE, which cannot be read."},
        {in("UTF-16"), "The export declares the encoding UTF-16, but it is not written in it."},
        {in("UTF-32"), "The export declares the encoding UTF-32, but it is not written in it."},
        {in("\x1b[2J"), "The export names an encoding that is not one."},
    };
    for (const auto& [xml, sentence] : refused) {
        const auto plays = parse_rekordbox_xml(xml);
        ASSERT_FALSE(plays) << sentence;
        EXPECT_EQ(plays.error().text(), sentence);
    }
}

// Names that cannot be read never arrive blank: the export is refused with a sentence that says
// why, or read in the encoding it is really written in.
TEST(RekordboxXml, NamesThatCannotBeReadAreRefusedWithASentence) {
    // \xE9 and \xFC are one-byte Latin-1 letters. Neither is followed by the continuation bytes
    // UTF-8 would need, so the text cannot pass as UTF-8.
    const std::string latin1 = "<TRACK TrackID=\"1\" Name=\"Caf\xE9\" Artist=\"M\xFCller\" TotalTime=\"215\"/>";
    // Has no XML declaration, so the cases can put a byte order mark, a declaration or both in
    // front of it.
    const std::string bare = "<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION>" + latin1 + "</COLLECTION></DJ_PLAYLISTS>\n";
    // Declares one entity with inline text and one that points to a file. The expected sentences
    // show that declaring an entity does not make it usable: a name that refers to either is
    // refused, not expanded.
    const std::string dtd = "<!DOCTYPE DJ_PLAYLISTS [<!ENTITY boom \"BOOM\"> <!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n";
    const std::string not_xmls = ", which is not one of the five that XML itself defines.";
    struct Case {
        std::string name;
        std::string xml;
        std::string sentence;
    };
    // The &nbsp; case puts Name before TrackID, and the sentence still gives id 2, because attrs
    // goes on collecting after the first unreadable value. When the TrackID itself is unreadable,
    // or a TRACK has just a Key, the sentence says "a track". A repeated Artist does not stand in
    // for an unreadable first one. In the last case the escape character appears as a space in the
    // message.
    const Case cases[] = {
        {"Latin-1 without a declaration", bare,
         "The export is not written in UTF-8 and does not name the encoding it is written in, so its names cannot be read."},
        {"Latin-1 declared as UTF-8", document(latin1), "The export declares the encoding UTF-8, but it is not written in it."},
        {"a UTF-8 mark before Latin-1 without a declaration", "\xEF\xBB\xBF" + bare,
         "The export begins with the mark of UTF-8 but is not written in UTF-8, so its names cannot be read."},
        {"an entity of the document type", dtd + document(R"(<TRACK TrackID="1" Name="&boom;" Album="kept"/>)"),
         "The export cannot be imported: the Name of the track with TrackID 1 uses the entity &boom;" + not_xmls},
        {"an external entity", dtd + document(R"(<TRACK TrackID="7" Name="T" Artist="&ext;"/>)"),
         "The export cannot be imported: the Artist of the track with TrackID 7 uses the entity &ext;" + not_xmls},
        {"an entity of HTML", document(R"(<TRACK Name="x &nbsp; y" TrackID="2"/>)"),
         "The export cannot be imported: the Name of the track with TrackID 2 uses the entity &nbsp;" + not_xmls},
        {"a reference to no character", document(R"(<TRACK TrackID="1" Name="T" Album="A&#0;B"/>)"),
         "The export cannot be imported: the Album of the track with TrackID 1 holds &#0;, which is not a character."},
        {"an ampersand that begins no reference", document(R"(<TRACK TrackID="1" Artist="Tom & Jerry"/>)"),
         "The export cannot be imported: the Artist of the track with TrackID 1 holds an \"&\" that begins no reference."},
        {"a first Artist that cannot be read, repeated", document(R"(<TRACK TrackID="1" Artist="&bad;" Artist="Second"/>)"),
         "The export cannot be imported: the Artist of the track with TrackID 1 uses the entity &bad;" + not_xmls},
        {"a track id that cannot be read", document(R"(<TRACK TrackID="&#xD800;" Name="T"/>)"),
         "The export cannot be imported: the TrackID of a track holds &#xD800;, which is not a character."},
        {"a history key", document(collection + playlists(R"(<NODE Name="History"><TRACK Key="&k;"/></NODE>)")),
         "The export cannot be imported: the Key of a track uses the entity &k;" + not_xmls},
        {"a playlist's name", document(collection + playlists(R"(<NODE Name="&hist;"><TRACK Key="5"/></NODE>)")),
         "The export cannot be imported: the Name of a playlist uses the entity &hist;" + not_xmls},
        {"an entity that would break the sentence", document("<TRACK TrackID=\"1\" Name=\"&\x1b[2J;\"/>"),
         "The export cannot be imported: the Name of the track with TrackID 1 uses the entity & [2J;" + not_xmls},
    };
    for (const Case& c : cases) {
        const auto plays = parse_rekordbox_xml(c.xml);
        // On an unexpected success the message prints the plays, which shows what was let through.
        ASSERT_FALSE(plays) << c.name << ": " << ::testing::PrintToString(*plays);
        EXPECT_EQ(plays.error().text(), c.sentence) << c.name;
    }

    // A UTF-8 mark before text that was never converted: the declaration says what it is.
    const Played cafe{std::nullopt, 215'000, "M\u00fcller", "Caf\u00e9", ""};
    // The mark claims UTF-8 but the bytes are not valid UTF-8, so the declared encoding is used.
    // Without a declaration the same bytes are refused, as in the third case above.
    for (const char* declared : {"ISO-8859-1", "windows-1252"}) {
        SCOPED_TRACE(declared);
        const auto plays = parse_rekordbox_xml(fmt::format("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"{}\"?>\n{}", declared, bare));
        ASSERT_TRUE(plays) << plays.error().text();
        EXPECT_EQ(*plays, std::vector<Played>{cafe});
    }
}

// Every history key copies its track's play: an export whose keys would bring more than one
// import may hold is refused with a sentence, before the copies are made.
TEST(RekordboxXml, AnImportIsBounded) {
    // One track carries this name three times, 300,000 bytes, and a hundred keys refer to it. The
    // copies would come to 30,000,000 bytes, far beyond the 4 MiB limit.
    const std::string long_name(100'000, 'n');
    std::string keys;
    for (int i = 0; i < 100; ++i) keys += "<TRACK Key=\"1\"/>";
    const std::string heavy = document(fmt::format(
        "<COLLECTION><TRACK TrackID=\"1\" Name=\"{0}\" Artist=\"{0}\" Album=\"{0}\"/></COLLECTION>", long_name) +
        playlists("<NODE Name=\"HISTORY\">" + keys + "</NODE>"));
    // Keeps the point of the test: a small document must be enough to ask for a huge import, so
    // the refusal cannot come from the size of the input.
    ASSERT_LT(heavy.size(), 400'000u);
    const auto names = parse_rekordbox_xml(heavy);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().text(), "That history's names hold more than 4 MiB, too much to import.");

    keys.clear();
    // The "<=" makes one key more than the limit. The title is a single byte, so the count of
    // plays is what trips the budget and not the size of the names.
    for (std::size_t i = 0; i <= max_import_plays; ++i) keys += "<TRACK Key=\"1\"/>";
    const auto many = parse_rekordbox_xml(document("<COLLECTION><TRACK TrackID=\"1\" Name=\"a\"/></COLLECTION>" +
                                                   playlists("<NODE Name=\"HISTORY\">" + keys + "</NODE>")));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text(), "That history holds more than 100000 tracks, too many to import.");

    // At the bounds, the import is whole.
    keys.resize(keys.size() - std::string_view("<TRACK Key=\"1\"/>").size());
    // One key has just been cut off the end, which leaves exactly max_import_plays of them.
    const auto all = parse_rekordbox_xml(document("<COLLECTION><TRACK TrackID=\"1\" Name=\"a\"/></COLLECTION>" +
                                                  playlists("<NODE Name=\"HISTORY\">" + keys + "</NODE>")));
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->size(), max_import_plays);
}

// Repeated attribute names are found in one pass, however many attributes a tag has (the test
// would run for hours if each were compared with every earlier one).
TEST(RekordboxXml, ATagOfAMillionAttributesIsReadInOnePass) {
    // The tag holds Name, then a0 to a999999, then Name and a7 once more: 1 + 1,000,000 + 2 =
    // 1,000,003 attributes. The late repeats match the first attribute and an early one, so
    // finding them by comparing backwards would be at its slowest.
    std::string product = "<PRODUCT Name=\"rekordbox\"";
    for (int i = 0; i < 1'000'000; ++i) product += fmt::format(" a{}=\"\"", i);
    product += " Name=\"again\" a7=\"again\"/>";
    const auto plays = parse_rekordbox_xml(document(product + "<COLLECTION><TRACK TrackID=\"1\" Artist=\"first\" "
                                                    "Name=\"n\" Artist=\"second\"/></COLLECTION>"));
    ASSERT_TRUE(plays) << plays.error().text();
    EXPECT_EQ(*plays, (std::vector<Played>{{std::nullopt, std::nullopt, "first", "n", ""}}));

    // Reads the tag by itself, because the import does not expose attribute statuses. A single
    // next() is enough to reach it, and the call has to come before attributes(), which describes
    // the current tag.
    xml::PullReader reader(product);
    ASSERT_TRUE(reader.next());
    const auto& attributes = reader.attributes();
    ASSERT_EQ(attributes.size(), 1'000'003u);
    std::size_t repeated = 0;
    // Each comparison adds 0 or 1, so the sum is the number of repeats.
    for (const auto& a : attributes) repeated += a.status == xml::Attribute::Status::Repeated;
    EXPECT_EQ(repeated, 2u);
    // Name is at index 0 and a0 to a999999 fill 1 to 1,000,000, so the second Name is at 1,000,001
    // and the second a7 is last. Repeats stay in the list, marked, and it is up to the caller to
    // skip them.
    EXPECT_EQ(attributes[1'000'001].status, xml::Attribute::Status::Repeated);  // Name again
    EXPECT_EQ(attributes.back().status, xml::Attribute::Status::Repeated);      // a7 again
}

TEST(XmlPullReader, EventsAndAttributes) {
    // Packs the permitted variations into one document: spaces around "=", single quotes, text
    // between tags and a space before the ">" of an end tag.
    xml::PullReader reader(R"(<?xml version="1.0"?><!DOCTYPE a><a x = "1" y='2'>text<b/><c z="&amp;"></c  ></a>)");
    using Kind = xml::PullReader::Kind;
    std::vector<std::pair<Kind, std::string>> events;
    std::vector<std::string> attributes;
    for (;;) {
        const auto e = reader.next();
        ASSERT_TRUE(e) << e.error();
        events.emplace_back(e->kind, std::string(e->name));
        // Collected after every event, not just start tags, so attributes left over from an
        // earlier tag would show up twice in the list.
        for (const auto& a : reader.attributes()) attributes.push_back(fmt::format("{}={}", a.name, a.raw_value));
        // The check comes after the event is stored, so that Eof is part of the compared sequence.
        if (e->kind == Kind::Eof) break;
    }
    // The declaration, the DOCTYPE and the text bring no events, and <b/> is one Empty event with
    // no End to follow.
    const std::vector<std::pair<Kind, std::string>> expected{
        {Kind::Start, "a"}, {Kind::Empty, "b"}, {Kind::Start, "c"}, {Kind::End, "c"}, {Kind::End, "a"}, {Kind::Eof, ""}};
    EXPECT_EQ(events, expected);
    // "&amp;" is still escaped here: the reader hands out raw values, and decoding them is left to
    // xml::unescape.
    EXPECT_EQ(attributes, (std::vector<std::string>{"x=1", "y=2", "z=&amp;"}));
    // Eof repeats; an error sticks.
    EXPECT_EQ(reader.next()->kind, Kind::Eof);
    // Well-formed markup follows the mismatched end tag, so a reader that simply carried on would
    // return a start tag next. The second call must give the same error again.
    xml::PullReader broken("<a></b><a></a>");
    ASSERT_TRUE(broken.next());
    const auto error = broken.next();
    ASSERT_FALSE(error);
    EXPECT_EQ(broken.next().error(), error.error());
}

// One bad reference spoils the whole value: unescape gives an error and no partly decoded text.
TEST(XmlPullReader, Unescape) {
    struct Case {
        std::string raw;
        std::optional<std::string> value;
    };
    // U+10FFFF is the highest code point and still decodes, to four bytes, while 110000 hex is
    // just past it. D800 is a surrogate and zero is not a character in XML, so both are refused.
    // Entity names and the "x" of a hexadecimal reference are case-sensitive, which rules out
    // "&AMP;" and "&#X41;". The lone \xFF has no reference in it and fails because it is not
    // UTF-8.
    const Case cases[] = {
        {"plain", "plain"}, {"", ""}, {"a&amp;b", "a&b"}, {"&lt;&gt;&apos;&quot;", "<>'\""},
        {"&#233;&#xE9;&#x10FFFF;", "\xC3\xA9\xC3\xA9\xF4\x8F\xBF\xBF"},
        {"&", std::nullopt}, {"&amp", std::nullopt}, {"&;", std::nullopt}, {"&AMP;", std::nullopt},
        {"&#;", std::nullopt}, {"&#x;", std::nullopt}, {"&#0;", std::nullopt}, {"&#xD800;", std::nullopt},
        {"&#x110000;", std::nullopt}, {"&#99999999999;", std::nullopt}, {"&#-1;", std::nullopt},
        {"&#X41;", std::nullopt}, {"\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = xml::unescape(c.raw);
        // Turns the result into an optional, so the failing cases check that there is an error but
        // not its wording; the import tests above compare the sentences.
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.value) << c.raw;
    }
}

} // namespace
} // namespace vantorell_library::history
