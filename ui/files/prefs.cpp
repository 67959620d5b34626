/*
 * Reads, checks and writes the preferences as JSON and keeps three credentials in step with the
 * keychain. Loading parses the file strictly, then sends a KeychainTask through ask_keychain and
 * folds the answer back with take_answer; saving puts the same exchange before the write.
 * in_keychain links the two stores: it is the text the keychain is known to hold, and a credential
 * that differs from it belongs in the file. Credentials are matched by index, so credentials(),
 * CREDENTIAL_KEYS and the task and answer arrays must keep one order.
 */
#include "ui/files/prefs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/format.h"
#include "base/file.h"
#include "base/text.h"
#include "ui/files/kept.h"

namespace vantorell_ui::prefs {

namespace fs = std::filesystem;
using vantorell_base::IoError;

namespace {

// An empty variable counts as unset, so an empty HOME falls through to USERPROFILE.
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether the file system reports metadata for the path; any error counts as no.
bool has_metadata(const fs::path& path) {
    // The error_code overload does not throw. It follows links, so a link to nothing has no
    // metadata.
    std::error_code error;
    (void)fs::status(path, error);
    return !error;
}

fs::path older_path() { return user_home() / ".dunrif" / "ui.json"; }

// Far more than preferences can hold.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

// Text read from the file, whole, as bytes: none when it is not a regular file (a FIFO or a
// device in its place is never waited for) or holds far more than preferences can.
std::optional<std::string> read_bytes(const fs::path& path) {
    auto bytes = vantorell_base::read_capped(path, MAX_FILE_BYTES);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// What is at the preference file's path.
enum class Found { Nothing, Understood, NotUnderstood, NotAFile };

// Nothing there; the file read and understood; a file that could not be read or understood (too
// large, malformed, unreadable); or something else in its place (a folder, a FIFO), which is
// neither read nor moved, and which a save then fails to replace.
Found look_at(const fs::path& path, Prefs* into = nullptr) {
    auto bytes = vantorell_base::read_capped(path, MAX_FILE_BYTES);
    if (!bytes) {
        const int code = bytes.error().code();
        // ENOTDIR means that a parent in the path is itself a file, so nothing can be at this
        // path.
        if (code == ENOENT || code == ENOTDIR) return Found::Nothing;
        std::error_code error;
        return fs::is_regular_file(path, error) ? Found::NotUnderstood : Found::NotAFile;
    }
    auto parsed = parse(*bytes);
    if (!parsed) return Found::NotUnderstood;
    // Written only after a full parse, so a caller's defaults survive a damaged file untouched.
    if (into != nullptr) *into = std::move(*parsed);
    return Found::Understood;
}

// The folder of the preference file, private to the user.
void make_folder(const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (folder.empty()) return;
    std::error_code error;
    // True only when a folder was created, so the permissions of one that was already there are
    // left alone.
    const bool made = fs::create_directories(folder, error);
    if (made) ::chmod(folder.c_str(), 0700);
}

enum class Kind { Text, Path, Bool, U16, U32, U64 };

// A key marked required makes the whole file fail when it is absent; an absent optional key leaves
// its default in place.
struct Field {
    std::string_view key;
    Kind kind;
    bool required;
};

// A new preference needs an entry here, a branch in assign and a line in serialise. Without the
// entry its key is skipped as unknown, and without the branch its value is checked and then
// dropped.
constexpr Field FIELDS[] = {
    {"device_id", Kind::Text, true},
    {"pair", Kind::U16, true},
    {"sample_rate", Kind::U32, true},
    {"output_dir", Kind::Path, true},
    {"library_dir", Kind::Path, true},
    {"level_and_match", Kind::Bool, true},
    {"online", Kind::Bool, false},
    {"audd_token", Kind::Text, false},
    {"listen_every_secs", Kind::U64, false},
    {"raw_format", Kind::Text, false},
    {"leveled_format", Kind::Text, false},
    {"mixcloud_client_id", Kind::Text, false},
    {"mixcloud_client_secret", Kind::Text, false},
    {"mixcloud_token", Kind::Text, false},
};

using Value = std::variant<std::string, bool, std::uint64_t>;

// Expects a value that scalar() has already checked: std::get throws on another type, and the
// casts would wrap a number that is too large.
void assign(Prefs& p, std::string_view key, const Value& value) {
    const auto text = [&] { return std::get<std::string>(value); };
    const auto number = [&] { return std::get<std::uint64_t>(value); };
    if (key == "device_id") p.device_id = text();
    else if (key == "pair") p.pair = static_cast<std::uint16_t>(number());
    else if (key == "sample_rate") p.sample_rate = static_cast<std::uint32_t>(number());
    else if (key == "output_dir") p.output_dir = text();
    else if (key == "library_dir") p.library_dir = text();
    else if (key == "level_and_match") p.level_and_match = std::get<bool>(value);
    else if (key == "online") p.online = std::get<bool>(value);
    else if (key == "audd_token") p.audd_token = text();
    else if (key == "listen_every_secs") p.listen_every_secs = number();
    else if (key == "raw_format") p.raw_format = text();
    else if (key == "leveled_format") p.leveled_format = text();
    else if (key == "mixcloud_client_id") p.mixcloud_client_id = text();
    else if (key == "mixcloud_client_secret") p.mixcloud_client_secret = text();
    else if (key == "mixcloud_token") p.mixcloud_token = text();
}

// Events of the JSON reader, checked as they come: anything the file may not hold stops the read.
class StrictReader {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Starts from the defaults, which optional keys missing from the file then keep.
    Prefs prefs = Prefs::defaults();
    std::string error;

    bool null() { return scalar(std::nullopt, "null"); }
    bool boolean(bool value) { return scalar(Value(value), "a boolean"); }
    bool number_integer(number_integer_t value) {
        // Numbers written with a minus sign arrive here, so -0 is accepted as 0 while -1 is
        // refused under a known key.
        if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
        return scalar(std::nullopt, "a negative number");
    }
    bool number_unsigned(number_unsigned_t value) { return scalar(Value(std::uint64_t{value}), "a number"); }
    // Any fraction or exponent is refused for a known key, even one with a whole value such as
    // 48000.0.
    bool number_float(number_float_t, const string_t& text) { return scalar(std::nullopt, "the number " + text); }
    bool string(string_t& value) { return scalar(Value(std::move(value)), "a string"); }
    bool binary(binary_t&) { return fail("binary data"); }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return open("an object");
    }
    bool end_object() {
        // Back at depth 0 the outer object is complete, and only then can missing keys be told.
        if (--depth_ == 0) return finish();
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) return fail("the file is not one JSON object");
        return open("an array");
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(string_t& name) {
        // Only names directly in the outer object count; inside a skipped value, names may repeat
        // and must not overwrite key_, which tells what is being read.
        if (depth_ == 1) {
            // A repeated key stops the read even when it is unknown, since the name is recorded
            // before it is looked up.
            if (!seen_.insert(name).second) return fail(fmt::format("the key {} is given twice", name));
            key_ = name;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error.empty()) error = fmt::format("malformed JSON at byte {}: {}", position, e.what());
        return false;
    }

private:
    // Returning false makes the reader stop. The first reason is kept, so a later one cannot hide
    // it.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    const Field* field() const {
        for (const Field& f : FIELDS) {
            if (f.key == key_) return &f;
        }
        return nullptr;
    }
    // A nested object or array: allowed only under a key we do not know, and skipped.
    bool open(const char* what) {
        if (depth_ == 0) return fail("the file is not one JSON object");
        if (depth_ == 1 && field() != nullptr) return fail(fmt::format("{} holds {}", key_, what));
        ++depth_;
        return true;
    }
    bool scalar(std::optional<Value> value, const std::string& what) {
        // Catches a file that is a bare value, such as 42.
        if (depth_ == 0) return fail("the file is not one JSON object");
        // Part of a nested value under an unknown key, so it is passed over unchecked.
        if (depth_ > 1) return true;
        const Field* f = field();
        if (f == nullptr) return true;  // unknown keys are skipped whatever they hold
        const auto wrong = [&] { return fail(fmt::format("{} holds {}", key_, what)); };
        // No value stands for null, a negative number or a fraction, none of which fits a known
        // field.
        if (!value) return wrong();
        switch (f->kind) {
        case Kind::Text:
        case Kind::Path:
            if (!std::holds_alternative<std::string>(*value)) return wrong();
            break;
        case Kind::Bool:
            if (!std::holds_alternative<bool>(*value)) return wrong();
            break;
        case Kind::U16:
        case Kind::U32:
        case Kind::U64: {
            if (!std::holds_alternative<std::uint64_t>(*value)) return wrong();
            const std::uint64_t n = std::get<std::uint64_t>(*value);
            // The bound follows the field's width: a pair of 65535 passes and 65536 is refused.
            // Without it the cast in assign would turn 65537 into 1.
            const std::uint64_t limit = f->kind == Kind::U16   ? std::numeric_limits<std::uint16_t>::max()
                                        : f->kind == Kind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                               : std::numeric_limits<std::uint64_t>::max();
            if (n > limit) return fail(fmt::format("{} is out of range: {}", key_, n));
            break;
        }
        }
        assign(prefs, key_, *value);
        return true;
    }
    bool finish() {
        for (const Field& f : FIELDS) {
            if (f.required && !seen_.contains(std::string(f.key))) return fail(fmt::format("{} is missing", f.key));
        }
        return true;
    }

    // Open containers: 0 outside the document, 1 in the outer object, more inside a value being
    // skipped.
    int depth_ = 0;
    std::string key_;
    std::set<std::string, std::less<>> seen_;
};

} // namespace

// The older file without its credential keys, when the keychain now holds each of them.
void strip_older_credentials(const Prefs& prefs) {
    const fs::path older = older_path();
    const auto bytes = read_bytes(older);
    if (!bytes) return;
    // The false asks for a discarded value instead of an exception on bad JSON. The ordered type
    // keeps the remaining keys in their order when the file is written back.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return;
    bool changed = false;
    for (std::size_t i = 0; i < CREDENTIAL_KEYS.size(); ++i) {
        const std::string key(CREDENTIAL_KEYS[i]);
        auto found = document.find(key);
        if (found == document.end()) continue;
        // A key may go when it holds no usable text or exactly the text the keychain holds. If the
        // file says "a" and the keychain "b", the key stays, because "a" exists nowhere else.
        const bool held = !found->is_string() || found->get<std::string>().empty() ||
                          (prefs.in_keychain[i] && *prefs.in_keychain[i] == found->get<std::string>());
        if (!held) continue;
        document.erase(found);
        changed = true;
    }
    if (!changed) return;
    try {
        // Strict dumping throws on text that is not UTF-8, and the older file is then left as it
        // was.
        const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        (void)vantorell_base::replace_file(older, text, 0600);
    } catch (const nlohmann::json::exception&) {
    }
}

fs::path user_home() {
    if (const char* home = env_value("HOME")) return home;
    if (const char* profile = env_value("USERPROFILE")) return profile;
    return ".";
}

// More than a lookup: when only the older file exists, this creates the new folder and copies the
// file over, so the first call can change the disk.
fs::path prefs_path() {
    const fs::path home = user_home();
    const fs::path current = home / ".vantorell" / "ui.json";
    const fs::path older = older_path();
    // The current file wins when both exist, and a fresh start with neither also gets the current
    // path.
    if (has_metadata(current) || !has_metadata(older)) return current;
    make_folder(current);
    std::error_code error;
    // Without an overwrite option the copy fails if a file has appeared at the new path in the
    // meantime.
    fs::copy_file(older, current, fs::copy_options::none, error);
    // With the copy failed, the older file itself serves for both reading and saving.
    if (error) return older;
    ::chmod(current.c_str(), 0600);
    return current;
}

std::string default_format() { return "wav"; }

Prefs Prefs::defaults() {
    Prefs p;
    p.output_dir = user_home() / "Music" / "Vantorell";
    return p;
}

// The pointers lead into this object, so they must not outlive it, and writing through them
// changes the preferences.
std::array<std::string*, 3> Prefs::credentials() { return {&audd_token, &mixcloud_client_secret, &mixcloud_token}; }
std::array<const std::string*, 3> Prefs::credentials() const {
    return {&audd_token, &mixcloud_client_secret, &mixcloud_token};
}

bool Prefs::credentials_in_file() const {
    const auto fields = credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An unset in_keychain differs from every text, so a credential the keychain has not
        // confirmed counts as one for the file.
        if (!fields[i]->empty() && in_keychain[i] != *fields[i]) return true;
    }
    return false;
}

std::expected<Prefs, std::string> parse(std::string_view bytes) {
    // JSON allows no byte-order mark; the reader would skip one silently.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("the file starts with a byte-order mark"));
    StrictReader reader;
    // The last argument makes anything but white space after the object an error.
    const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("malformed JSON") : reader.error);
    return std::move(reader.prefs);
}

// Gives no text at all when a folder or another string is not UTF-8, instead of writing altered
// characters. A false in may_keep leaves that credential out even if the keychain lacks it.
std::optional<std::string> serialise(const Prefs& p, const std::array<bool, 3>& may_keep) {
    const std::string output_dir = p.output_dir.native();
    const std::string library_dir = p.library_dir.native();
    if (!vantorell_base::is_utf8(output_dir) || !vantorell_base::is_utf8(library_dir)) return std::nullopt;
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["device_id"] = p.device_id;
    document["pair"] = p.pair;
    document["sample_rate"] = p.sample_rate;
    document["output_dir"] = output_dir;
    document["library_dir"] = library_dir;
    document["level_and_match"] = p.level_and_match;
    document["online"] = p.online;
    document["listen_every_secs"] = p.listen_every_secs;
    document["raw_format"] = p.raw_format;
    document["leveled_format"] = p.leveled_format;
    document["mixcloud_client_id"] = p.mixcloud_client_id;
    // A credential the keychain has not taken stays here until it does: dropping it would lose
    // it when the program ends.
    const auto fields = p.credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (may_keep[i] && !fields[i]->empty() && p.in_keychain[i] != *fields[i]) {
            document[std::string(CREDENTIAL_KEYS[i])] = *fields[i];
        }
    }
    try {
        return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

Prefs Prefs::load_file(LoadReport* report) {
    const fs::path path = prefs_path();
    Prefs p = defaults();
    LoadReport found;
    switch (look_at(path, &p)) {
    case Found::Nothing:
    case Found::NotAFile:
        break;
    case Found::Understood:
        found.read = true;
        break;
    case Found::NotUnderstood: {
        found.damaged = true;
        // Moving the file away keeps its content from being replaced by a later save. If that
        // fails, damaged is still set and kept_as stays empty.
        if (auto kept = kept::keep_aside(path)) found.kept_as = std::move(*kept);
        break;
    }
    }
    // The file says nothing about the keychain, so all three start as unknown until it is asked.
    p.in_keychain = {};
    if (report != nullptr) *report = std::move(found);
    return p;
}

// In a loading task a non-empty value came from the file, so the keychain was asked to store it
// rather than to read it.
bool KeychainAnswer::moved_from_file() const {
    return task.loading && std::any_of(task.values.begin(), task.values.end(), [](const std::string& v) { return !v.empty(); });
}

// Settles each credential by a read, a skip, a store or a removal, and touches no Prefs, only the
// task it was given. When saving values "t", "" and "" with "t", "old" and "" known, only the
// second leads to a call, a removal.
KeychainAnswer ask_keychain(keychain::Keychain& keychain, KeychainTask task) {
    KeychainAnswer answer;
    bool refused = false;
    for (std::size_t i = 0; i < CREDENTIAL_KEYS.size(); ++i) {
        const std::string& value = task.values[i];
        const std::string_view account = CREDENTIAL_KEYS[i];
        // The file had no text, so the keychain is read. A missing item and a failed read both
        // give empty text, which is recorded as known, so a later save of an empty field asks
        // nothing.
        if (task.loading && value.empty()) {
            // A read may ask to unlock too; after a refusal it is not made, as a failed one gives nothing.
            answer.in_keychain[i] = refused ? std::string() : keychain.read(account).value_or(std::string());
            continue;
        }
        // An unknown entry is not equal to empty text, so it is not skipped here and leads to a
        // removal.
        if (!task.loading && task.known[i] == value) {
            answer.in_keychain[i] = task.known[i];
            continue;
        }
        // One question per task: a keychain that said no once is not asked again until the next.
        const bool done = !refused && (value.empty() ? keychain.remove(account) : keychain.store(account, value));
        if (done) {
            answer.in_keychain[i] = value;
        } else {
            // From here the loop makes no more calls: if the first of three stores fails, the
            // other two are marked refused unasked.
            refused = true;
            answer.refused[i] = true;
            // On a save the earlier knowledge stands: with "old" known and "new" refused the two
            // differ, so "new" goes to the file. On a load nothing is known, with the same effect.
            answer.in_keychain[i] = task.loading ? std::nullopt : task.known[i];
        }
    }
    // Moved only after the loop, whose value references point into the task.
    answer.task = std::move(task);
    return answer;
}

// Copies the texts, so later edits to the preferences do not reach the task; take_answer relies on
// this to notice them.
KeychainTask save_task(const Prefs& prefs) {
    KeychainTask task;
    const auto fields = prefs.credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) task.values[i] = *fields[i];
    task.known = prefs.in_keychain;
    return task;
}

bool has_questions(const KeychainTask& task) {
    // A load asks even when all values are empty, because those are the ones to read.
    if (task.loading) return true;
    for (std::size_t i = 0; i < task.values.size(); ++i) {
        if (task.known[i] != task.values[i]) return true;
    }
    return false;
}

void take_answer(Prefs& p, const KeychainAnswer& answer) {
    const auto fields = p.credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string& field = *fields[i];
        const bool read = answer.task.loading && answer.task.values[i].empty();
        // Filled in only while the field is still empty, as it was in the task, so text entered in
        // the meantime wins. in_keychain is updated either way, and the next save then sees the
        // difference and stores the new text.
        if (read && field == answer.task.values[i]) field = answer.in_keychain[i].value_or(std::string());
        p.in_keychain[i] = answer.in_keychain[i];
    }
}

Prefs Prefs::load(keychain::Keychain& keychain, LoadReport* report) {
    Prefs p = load_file(report);
    KeychainTask task = save_task(p);
    task.loading = true;
    const KeychainAnswer answer = ask_keychain(keychain, std::move(task));
    take_answer(p, answer);
    const bool all_stored = std::none_of(answer.refused.begin(), answer.refused.end(), [](bool r) { return r; });
    // Runs only when the file held a credential and the keychain refused nothing. The new save
    // leaves those texts out, and the older file is stripped too. After a refusal both files stay
    // as they are, so no text is lost.
    if (answer.moved_from_file() && all_stored) {
        (void)p.save_file();
        strip_older_credentials(p);
    }
    return p;
}

std::expected<std::optional<fs::path>, IoError> Prefs::save(keychain::Keychain& keychain) {
    // The keychain first: what it takes is left out of the file, what it refuses stays in it.
    const KeychainTask task = save_task(*this);
    // A refusal is not reported as an error: the credential still differs from in_keychain, so
    // save_file writes it to the file.
    if (has_questions(task)) take_answer(*this, ask_keychain(keychain, task));
    return save_file();
}

std::expected<std::optional<fs::path>, IoError> Prefs::save_file(const std::array<bool, 3>& may_keep) const {
    const fs::path path = prefs_path();
    make_folder(path);
    // Serialised before the existing file is examined, so preferences that cannot be written never
    // cause that file to be moved aside.
    const auto text = serialise(*this, may_keep);
    if (!text) return std::unexpected(IoError::with_message("a folder of the preferences is not valid UTF-8"));
    // A file put there since it was read, which this program cannot understand, is kept aside
    // rather than written over; one that cannot be kept aside is left as it is.
    std::optional<fs::path> kept_as;
    if (look_at(path) == Found::NotUnderstood) {
        auto kept = kept::keep_aside(path);
        if (!kept) {
            return std::unexpected(IoError::with_message(
                fmt::format("the settings file there could not be read, and {}", kept.error().text())));
        }
        kept_as = std::move(*kept);
    }
    // Readable by the user alone, as the text may hold credentials.
    if (auto written = vantorell_base::replace_file(path, *text, 0600); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return kept_as;
}

// Takes the first free name, filling gaps: with set.wav and set-3.wav present it gives set-2.wav.
// An unknown format counts as WAV, while MP3 keeps its own extension here, unlike in
// paths::take_path.
fs::path Prefs::output_file() const {
    using vantorell_audio::AudioFormat;
    const AudioFormat format = AudioFormat::parse(raw_format).value_or(AudioFormat::Wav);
    const std::string_view extension = format.extension();
    const fs::path first = output_dir / fmt::format("set.{}", extension);
    if (!has_metadata(first)) return first;
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = output_dir / fmt::format("set-{}.{}", n, extension);
        if (!has_metadata(candidate)) return candidate;
    }
    return output_dir / fmt::format("set-next.{}", extension);
}

} // namespace vantorell_ui::prefs
