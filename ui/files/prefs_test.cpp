/*
 * Exercises the settings from the strict reader and writer of the file's bytes up to whole loads
 * and saves. The parse and serialise tests work on strings; the file tests share a fixture that
 * points HOME at a temporary folder, and they pass an in-memory keychain to load and save in place
 * of the system one. A typical file test writes a file by hand, loads it, changes a field, saves,
 * then looks at the file, the keychain's items and the report. One test runs the keychain's task
 * and answer steps by hand, so that a field can change between them. The last tests cover the home
 * folder and the naming of takes.
 */
#include "ui/files/prefs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "ui/files/keychain_fake.h"

namespace vantorell_ui::prefs {
namespace {

namespace fs = std::filesystem;
using keychain::MemoryKeychain;
using vantorell_testing::read_file;
using vantorell_testing::EnvOverride;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// The members without their braces, so that a test can append more. The values differ from those
// of Prefs::defaults(), so a load that fell back to the defaults cannot pass for one that read
// this text.
constexpr const char* REQUIRED =
    R"("device_id": "pulse:mixer", "pair": 2, "sample_rate": 96000, "output_dir": "/rec", "library_dir": "/music", "level_and_match": false)";

// Adds no comma: a caller that appends a member to REQUIRED starts it with ", ".
std::string object(const std::string& members) { return "{" + members + "}"; }

// The settings alone, without what the record remembers of the keychain.
Prefs settings(Prefs p) {
    // Prefs compares in_keychain too. A load notes there what the keychain answered, while
    // defaults() leaves it empty, so without this reset a loaded record would differ from the
    // defaults even with equal settings.
    p.in_keychain = {};
    return p;
}

TEST(PrefsParse, TheSixRequiredKeysAloneGiveDefaultsForTheRest) {
    const auto parsed = parse(object(REQUIRED));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->device_id, "pulse:mixer");
    EXPECT_EQ(parsed->pair, 2);
    EXPECT_EQ(parsed->sample_rate, 96000u);
    EXPECT_EQ(parsed->output_dir, "/rec");
    EXPECT_EQ(parsed->library_dir, "/music");
    EXPECT_FALSE(parsed->level_and_match);
    // The text names none of the keys checked from here on, so these values come from the record's
    // defaults.
    EXPECT_FALSE(parsed->online);
    EXPECT_EQ(parsed->listen_every_secs, 60u);
    EXPECT_EQ(parsed->raw_format, "wav");
    EXPECT_EQ(parsed->leveled_format, "wav");
    EXPECT_EQ(parsed->mixcloud_client_id, "");
    EXPECT_EQ(parsed->audd_token, "");
}

TEST(PrefsParse, AcceptsWhiteSpaceUnknownKeysOfAnyShapeAndTheWidestNumbers) {
    // The numbers are the largest their fields can hold: 65535 for 16 bits, 4294967295 for 32 and
    // 18446744073709551615 for 64. The last does not fit a signed 64-bit integer or a double
    // exactly, so a reader going through either would change it.
    const std::string single = " \t\r\n{" + std::string(R"("device_id": "", "pair": 65535, "sample_rate": 4294967295,
        "output_dir": "", "library_dir": "", "level_and_match": true, "theme": {"a": [1, {"b": null}]}, "x": -3.5,
        "listen_every_secs": 18446744073709551615})") + "\n\n";
    const auto parsed = parse(single);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->pair, 65535);
    EXPECT_EQ(parsed->sample_rate, 4294967295u);
    EXPECT_EQ(parsed->listen_every_secs, 18446744073709551615u);
}

TEST(PrefsParse, RejectsEveryMalformedFileWhole) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string required(REQUIRED);
    // Each text breaks one rule, so a case that parses points at the rule that was lost. 48e3
    // equals 48000 but is refused for its form; 70000 is over the 65535 of a 16-bit pair;
    // 18446744073709551616 is one more than 64 bits hold. In the UTF-8 case the byte C3 opens a
    // two-byte sequence that 28 cannot continue. The text cut to 40 bytes ends just after the
    // comma behind "pair": 2.
    const Case cases[] = {
        {"missing level_and_match",
         R"({"device_id": "", "pair": 1, "sample_rate": 48000, "output_dir": "", "library_dir": ""})"},
        {"rate with a fraction", R"({"device_id": "", "pair": 1, "sample_rate": 48000.0, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"rate with an exponent", R"({"device_id": "", "pair": 1, "sample_rate": 48e3, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"negative pair", R"({"device_id": "", "pair": -1, "sample_rate": 48000, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"pair too wide", R"({"device_id": "", "pair": 70000, "sample_rate": 48000, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"listen_every_secs beyond 64 bits", object(required + R"(, "listen_every_secs": 18446744073709551616)")},
        {"null device", R"({"device_id": null, "pair": 1, "sample_rate": 48000, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"number as text", R"({"device_id": "", "pair": "1", "sample_rate": 48000, "output_dir": "", "library_dir": "", "level_and_match": true})"},
        {"boolean as number", R"({"device_id": "", "pair": 1, "sample_rate": 48000, "output_dir": "", "library_dir": "", "level_and_match": 1})"},
        {"object under a known key", object(required + R"(, "online": {})")},
        {"array under a known key", object(required + R"(, "raw_format": ["wav"])")},
        {"key given twice", object(required + R"(, "pair": 1)")},
        {"unknown key given twice", object(required + R"(, "x": 1, "x": 2)")},
        {"comma after the last member", object(required + ",")},
        {"something after the object", object(required) + " {}"},
        {"text after the object", object(required) + "x"},
        {"an array", "[" + object(required) + "]"},
        {"a string", R"("ui")"},
        {"empty", ""},
        {"a byte-order mark", "\xEF\xBB\xBF" + object(required)},
        {"not UTF-8 in a string", object(required + ", \"mixcloud_client_id\": \"\xC3\x28\"")},
        {"cut short", object(required).substr(0, 40)},
    };
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT, so one accepted text does not hide the cases after it; the
        // name tells which one it was.
        EXPECT_FALSE(parse(c.text)) << c.name;
    }
}

TEST(PrefsSerialise, WritesTheElevenKeysInOrderIndentedByTwoWithoutAFinalNewline) {
    Prefs p = Prefs::defaults();
    // A quote, a backslash and a line break must be escaped in JSON. The é in the path below needs
    // no escape and is expected as plain UTF-8.
    p.device_id = "pulse:Mixer \"A\"\\B\n";
    p.output_dir = "/rec/Sets é";
    p.audd_token = "secret";
    p.in_keychain[0] = "secret";  // the keychain holds it: not in the file
    const auto text = serialise(p);
    ASSERT_TRUE(text);
    // In the raw literal \" and \n are two characters each, just as they stand in the file. The
    // comparison covers the whole text, so it also fixes the key order, the missing final newline
    // and the absence of audd_token.
    EXPECT_EQ(*text, R"({
  "device_id": "pulse:Mixer \"A\"\\B\n",
  "pair": 1,
  "sample_rate": 48000,
  "output_dir": "/rec/Sets é",
  "library_dir": "",
  "level_and_match": true,
  "online": false,
  "listen_every_secs": 60,
  "raw_format": "wav",
  "leveled_format": "wav",
  "mixcloud_client_id": ""
})");
    TempDir dir;
    write_file(dir / "ui.json", *text);
    // A second JSON reader checks the escaping, so a mistake shared by serialise and parse would
    // still show. With -r, jq prints the bare string and adds a newline: one of the two at the end
    // is the device's own. The test needs jq on the machine.
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".device_id", (dir / "ui.json").string()}).out, "pulse:Mixer \"A\"\\B\n\n");
    const auto back = parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_id, p.device_id);
    EXPECT_EQ(back->output_dir, p.output_dir);
}

TEST(PrefsSerialise, APathThatIsNotUtf8WritesNothing) {
    Prefs p = Prefs::defaults();
    // The byte FF occurs nowhere in valid UTF-8, though a Linux file name may contain it.
    p.library_dir = "/music/\xff";
    EXPECT_FALSE(serialise(p));
}

class PrefsFiles : public ::testing::Test {
protected:
    fs::path file() const { return home_.path() / ".vantorell" / "ui.json"; }
    fs::path older() const { return home_.path() / ".dunrif" / "ui.json"; }

    // Must stay declared before env_, whose initialiser reads its path; members are built in the
    // order of declaration.
    TempDir home_;
    EnvOverride env_{"HOME", home_.path().c_str()};
    MemoryKeychain keychain_;
};

TEST_F(PrefsFiles, NoFileGivesTheDefaultsAndTheFirstSaveMakesAPrivateFile) {
    Prefs p = Prefs::load(keychain_);
    EXPECT_EQ(settings(p), Prefs::defaults());
    EXPECT_EQ(p.output_dir, home_.path() / "Music" / "Vantorell");
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(p.save(keychain_));
    // Eleven keys and no credential key: the credentials are empty here, so there is nothing the
    // file would have to keep.
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", "keys | length", file().string()}).out, "11\n");
    // The mask leaves the nine read, write and execute bits: 0600 for the file here, 0700 for its
    // folder below.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Only the file itself is there: the write went through a sibling that was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// The settings a damaged file may still hold are never written over: the file is kept aside,
// whole, before the defaults are used.
TEST_F(PrefsFiles, AMalformedFileGivesTheDefaultsAndIsKeptAsideWhole) {
    fs::create_directories(file().parent_path());
    // The second "pair" is a fault twice over: the key is repeated, and 70000 does not fit 16
    // bits.
    write_file(file(), object(REQUIRED + std::string(", \"pair\": 70000")));
    const std::string before = read_file(file());
    Prefs::LoadReport report;
    Prefs p = Prefs::load(keychain_, &report);
    EXPECT_EQ(settings(p), Prefs::defaults());
    EXPECT_TRUE(report.damaged);
    EXPECT_FALSE(report.read);
    const fs::path kept = file().parent_path() / "ui.json.damaged";
    EXPECT_EQ(report.kept_as, kept);
    EXPECT_EQ(read_file(kept), before);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_EQ(read_file(kept), before) << "the next save leaves it alone";

    // A file that is read whole is no damage; a missing one neither.
    Prefs::LoadReport again;
    (void)Prefs::load(keychain_, &again);
    EXPECT_TRUE(again.read);
    EXPECT_FALSE(again.damaged);
    fs::remove(file());
    (void)Prefs::load(keychain_, &again);
    // The same report still says read from the load before, so this also requires a load to reset
    // the report when there is no file.
    EXPECT_FALSE(again.read || again.damaged);
}

// Too large is not absent: a well-formed file over the read limit is kept aside like any other
// the program cannot understand, beside earlier kept copies (a folder of the kept name too), and
// never written over by the first save.
TEST_F(PrefsFiles, AFileOverTheReadLimitIsKeptAsideBesideEarlierCopies) {
    fs::create_directories(file().parent_path());
    // The notes alone are 1048577 bytes, one more than 1 MiB, so the file as a whole is larger
    // still.
    const std::string big = object(std::string(REQUIRED) + R"(, "notes": ")" + std::string((1u << 20) + 1, 'n') + "\"");
    // parse itself sets no limit that this text exceeds. The damage reported below therefore comes
    // from the size of the file, not from its contents.
    ASSERT_TRUE(parse(big)) << "well-formed";
    write_file(file(), big);
    // Takes the first kept name with a folder. The copy must go on to "-2" instead of failing or
    // moving into the folder.
    fs::create_directories(file().parent_path() / "ui.json.damaged");
    Prefs::LoadReport report;
    Prefs p = Prefs::load(keychain_, &report);
    EXPECT_EQ(settings(p), Prefs::defaults());
    EXPECT_TRUE(report.damaged);
    const fs::path kept = file().parent_path() / "ui.json.damaged-2";
    EXPECT_EQ(report.kept_as, kept);
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(read_file(kept) == big);
    ASSERT_TRUE(p.save(keychain_));

    // A second damage goes beside the first.
    write_file(file(), "{");
    Prefs::LoadReport second;
    (void)Prefs::load(keychain_, &second);
    // The folder holds the plain name and the large file holds "-2", so "-3" is the first free
    // one.
    EXPECT_EQ(second.kept_as, file().parent_path() / "ui.json.damaged-3");
    EXPECT_TRUE(read_file(kept) == big);
    EXPECT_TRUE(fs::is_directory(file().parent_path() / "ui.json.damaged"));
}

// A file put in the preferences' place while the program runs, which it cannot understand, is
// kept aside by the save that would have written over it, and the save says where.
TEST_F(PrefsFiles, ASaveKeepsAsideAFileInItsPlaceThatItCannotUnderstand) {
    fs::create_directories(file().parent_path());
    write_file(file(), object(REQUIRED));
    Prefs p = Prefs::load(keychain_);
    // Replaces the file behind the loaded record's back; the record in `p` still holds the good
    // settings that the save will write.
    write_file(file(), "{\"device_id\": ");
    p.pair = 1;
    const auto saved = p.save(keychain_);
    ASSERT_TRUE(saved) << saved.error().text();
    // The save's value is itself optional: ASSERT_TRUE above says that the save succeeded, this
    // says that it had to keep a file aside.
    EXPECT_EQ(*saved, file().parent_path() / "ui.json.damaged");
    EXPECT_EQ(read_file(file().parent_path() / "ui.json.damaged"), "{\"device_id\": ");
    EXPECT_EQ(Prefs::load(keychain_).pair, 1);
    const auto again = p.save(keychain_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt) << "a file it understands is simply replaced";
}

TEST_F(PrefsFiles, UnknownKeysAreDroppedByTheNextSave) {
    fs::create_directories(file().parent_path());
    write_file(file(), object(std::string(REQUIRED) + R"(, "colour": "red")"));
    Prefs p = Prefs::load(keychain_);
    EXPECT_EQ(p.device_id, "pulse:mixer");
    ASSERT_TRUE(p.save(keychain_));
    // The record has no field for an unknown key, and a save writes the file anew from the record,
    // so the key cannot survive.
    EXPECT_EQ(read_file(file()).find("colour"), std::string::npos);
    EXPECT_EQ(settings(Prefs::load(keychain_)), settings(p));
}

TEST_F(PrefsFiles, ASaveThatCannotWriteLeavesTheOldFileWhole) {
    fs::create_directories(file().parent_path());
    write_file(file(), object(REQUIRED));
    Prefs p = Prefs::load(keychain_);
    p.device_id = "changed";
    // A folder standing where the temporary sibling would go cannot be: make the folder
    // unwritable by putting a file where it should be instead.
    const fs::path moved = home_.path() / "moved";
    fs::rename(file().parent_path(), moved);
    write_file(file().parent_path(), "not a folder");
    EXPECT_FALSE(p.save(keychain_));
    // The plain file has to go first: a folder cannot be renamed over a file.
    fs::remove(file().parent_path());
    fs::rename(moved, file().parent_path());
    EXPECT_EQ(read_file(file()), object(REQUIRED));
}

TEST_F(PrefsFiles, TheOlderFileIsCopiedReadAndLeftInPlace) {
    fs::create_directories(older().parent_path());
    write_file(older(), object(REQUIRED));
    Prefs p = Prefs::load(keychain_);
    EXPECT_EQ(p.device_id, "pulse:mixer");
    // The load alone makes the copy; nothing has been saved yet.
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(read_file(older()), object(REQUIRED));
    p.pair = 1;
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_EQ(read_file(older()), object(REQUIRED)) << "never written once the new file exists";
}

TEST_F(PrefsFiles, CredentialsMoveFromTheFileToTheKeychainAndOutOfBothFiles) {
    fs::create_directories(older().parent_path());
    write_file(older(), object(std::string(REQUIRED) + R"(, "audd_token": "tok", "mixcloud_token": "mc")"));
    Prefs p = Prefs::load(keychain_);
    EXPECT_EQ(p.audd_token, "tok");
    EXPECT_EQ(p.mixcloud_token, "mc");
    EXPECT_EQ(keychain_.items["audd_token"], "tok");
    EXPECT_EQ(keychain_.items["mixcloud_token"], "mc");
    // "tok" is also part of the key names audd_token and mixcloud_token, so this shows that the
    // keys are gone along with their values.
    EXPECT_EQ(read_file(file()).find("tok"), std::string::npos);
    // The older copy held them in clear: once the keychain has them they go from there too.
    EXPECT_EQ(read_file(older()).find("tok"), std::string::npos);
    EXPECT_EQ(read_file(older()).find("\"mc\""), std::string::npos);
    // Only the credentials are taken out of the older file; its other settings stay.
    EXPECT_NE(read_file(older()).find("pulse:mixer"), std::string::npos);
    EXPECT_FALSE(p.credentials_in_file());
}

TEST_F(PrefsFiles, ACredentialTheKeychainRefusesStaysInTheFileUntilItAccepts) {
    fs::create_directories(file().parent_path());
    write_file(file(), object(std::string(REQUIRED) + R"(, "audd_token": "tok")"));
    keychain_.refuse = true;
    Prefs p = Prefs::load(keychain_);
    EXPECT_EQ(p.audd_token, "tok");
    EXPECT_TRUE(p.credentials_in_file());
    // Searched with its quotes, since a bare tok would also match inside the key name.
    EXPECT_NE(read_file(file()).find("\"tok\""), std::string::npos) << "the load leaves the file alone";

    // The first frame's save (a device was chosen) must not drop the token from the file.
    p.device_id = "pulse:other";
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_NE(read_file(file()).find("\"audd_token\": \"tok\""), std::string::npos);
    // The keychain still refuses here, so the text can only have come from the file.
    EXPECT_EQ(Prefs::load(keychain_).audd_token, "tok") << "kept across a restart";

    keychain_.refuse = false;
    // No save follows: the load itself moves the token into the keychain and writes the file again
    // without it.
    Prefs again = Prefs::load(keychain_);
    EXPECT_EQ(keychain_.items["audd_token"], "tok");
    EXPECT_EQ(read_file(file()).find("tok"), std::string::npos);
    EXPECT_FALSE(again.credentials_in_file());
}

TEST_F(PrefsFiles, ATypedCredentialIsStoredAndAClearedOneDeleted) {
    Prefs p = Prefs::load(keychain_);
    p.mixcloud_token = "abc";
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_EQ(keychain_.items["mixcloud_token"], "abc");
    EXPECT_EQ(read_file(file()).find("abc"), std::string::npos);
    const int stores = keychain_.stores;
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_EQ(keychain_.stores, stores) << "an unchanged credential is not stored again";
    p.mixcloud_token.clear();
    ASSERT_TRUE(p.save(keychain_));
    // Asked with contains, because items[...] would insert an empty entry and so hide whether the
    // item was removed.
    EXPECT_FALSE(keychain_.items.contains("mixcloud_token"));
    EXPECT_EQ(Prefs::load(keychain_).mixcloud_token, "");
}

// A keychain that refuses (a locked one whose prompt the user dismissed) is asked once per save,
// not once per credential; the next save asks again.
TEST_F(PrefsFiles, ASaveAsksARefusingKeychainOnce) {
    // Loaded while the keychain still answers, so the untouched audd_token is known to be empty
    // there and raises no question in the saves below.
    Prefs p = Prefs::load(keychain_);
    keychain_.refuse = true;
    p.mixcloud_client_secret = "shh";
    p.mixcloud_token = "abc";
    const int before = keychain_.stores;
    ASSERT_TRUE(p.save(keychain_));
    // Two fields changed, but the count rises by one: the client secret comes first in
    // CREDENTIAL_KEYS order and is refused, so the token is not offered in this save.
    EXPECT_EQ(keychain_.stores, before + 1);
    EXPECT_NE(read_file(file()).find("\"mixcloud_token\": \"abc\""), std::string::npos) << "kept in the file meanwhile";
    keychain_.refuse = false;
    // No field has changed since the last save. Both credentials are offered again because
    // in_keychain holds nothing for a refused one, which therefore still differs from its field.
    ASSERT_TRUE(p.save(keychain_));
    EXPECT_EQ(keychain_.items["mixcloud_client_secret"], "shh");
    EXPECT_EQ(keychain_.items["mixcloud_token"], "abc");
    EXPECT_EQ(read_file(file()).find("abc"), std::string::npos);
}

// The keychain is asked with a copy of the fields; a field typed while it answers keeps the new
// text, which the next question offers.
TEST(PrefsKeychain, AnAnswerLeavesAFieldTypedMeanwhile) {
    MemoryKeychain keychain;
    keychain.items["audd_token"] = "stored";
    keychain.items["mixcloud_token"] = "mc";
    Prefs p = Prefs::defaults();
    KeychainTask task = save_task(p);
    // save_task copies the fields as they are, here three empty ones. With loading set, an empty
    // value means that the credential is read, not that its item is removed.
    task.loading = true;
    const KeychainAnswer answer = ask_keychain(keychain, task);
    p.audd_token = "typed";  // while the keychain was asked
    take_answer(p, answer);
    // The task was made while this field was empty. The field now differs from that copy, so the
    // answer "stored" does not overwrite it, whereas the untouched mixcloud_token is filled.
    EXPECT_EQ(p.audd_token, "typed");
    EXPECT_EQ(p.mixcloud_token, "mc");
    // The answer noted "stored" as what the keychain holds, and the field says "typed": that
    // difference is the question the next task asks.
    EXPECT_TRUE(has_questions(save_task(p)));
    take_answer(p, ask_keychain(keychain, save_task(p)));
    EXPECT_EQ(keychain.items["audd_token"], "typed");
    EXPECT_FALSE(has_questions(save_task(p)));
}

TEST(PrefsHome, AnEmptyHomeMeansTheWorkingFolder) {
    EnvOverride home("HOME", "");
    EnvOverride profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(user_home(), ".");
    EXPECT_EQ(prefs_path(), fs::path(".") / ".vantorell" / "ui.json");
    EXPECT_EQ(Prefs::defaults().output_dir, fs::path(".") / "Music" / "Vantorell");
    EnvOverride profile_set("USERPROFILE", "/profile");
    // HOME is still set but empty, which counts as not set, so the second variable decides.
    EXPECT_EQ(user_home(), "/profile");
}

TEST(PrefsOutputFile, NamesTheFirstFreeTake) {
    TempDir dir;
    Prefs p = Prefs::defaults();
    p.output_dir = dir.path();
    EXPECT_EQ(p.output_file(), dir / "set.wav");
    write_file(dir / "set.wav", "");
    // Empty files are enough: a name is taken as soon as something exists under it.
    write_file(dir / "set-2.wav", "");
    EXPECT_EQ(p.output_file(), dir / "set-3.wav");
    p.raw_format = "aiff";
    // Names are counted for each extension on its own: set.wav does not take set.aiff.
    EXPECT_EQ(p.output_file(), dir / "set.aiff");
    p.raw_format = "ogg";
    // "ogg" names no format the program knows, so the extension falls back to wav, where two names
    // are already taken.
    EXPECT_EQ(p.output_file(), dir / "set-3.wav");
    p.raw_format = "mp3";
    EXPECT_EQ(p.output_file(), dir / "set.mp3");
}

TEST(PrefsOutputFile, AfterNineThousandNineHundredAndNinetyNineTakesItIsSetNext) {
    TempDir dir;
    write_file(dir / "set.wav", "");
    // Together with set.wav this fills 9999 names, the whole range that is tried before the
    // fallback.
    for (int n = 2; n <= 9999; ++n) write_file(dir / ("set-" + std::to_string(n) + ".wav"), "");
    Prefs p = Prefs::defaults();
    p.output_dir = dir.path();
    EXPECT_EQ(p.output_file(), dir / "set-next.wav");
}

} // namespace
} // namespace vantorell_ui::prefs
