// The desktop application's state, owned by the window thread, and its per-frame update.
//
// VantorellApp is built once by VantorellApp::create (start-up, app.cpp) and then updated once
// per frame by VantorellApp::update (the frame loop, frame.cpp), which draws the main view
// (view.cpp). Only the window thread touches it. Background work runs on threads that own copies
// of their inputs and report through channels whose receivers are the Awaited fields here; the
// frame loop polls them without waiting (poll.h) and keeps frames coming while one is awaited
// (pending()).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "capture/cue.h"
#include "capture/device.h"
#include "capture/input.h"
#include "capture/levels.h"
#include "capture/live.h"
#include "fingerprint/tracklist.h"
#include "library/history.h"
#include "mixcloud-rules/rules.h"
#include "ui/confirm.h"
#include "ui/files/keychain.h"
#include "ui/files/prefs.h"
#include "ui/files/sets.h"
#include "ui/host.h"
#include "ui/jobs/jobs.h"
#include "ui/jobs/upgrade.h"
#include "ui/mic.h"
#include "ui/mixcloud_panel.h"
#include "ui/player/play.h"
#include "ui/player/wave_scan.h"
#include "ui/poll.h"
#include "ui/rows.h"

namespace vantorell_ui {

namespace play {
struct Command;
}

inline constexpr const char* VERSION = VANTORELL_VERSION;

// The tabs' names, in the order of VantorellApp::tab.
inline constexpr std::array<const char*, 4> TAB_NAMES = {"Record", "Tracks", "Sets", "Identify"};

// What start-up takes from the machine; tests hand in a scripted device host, keychain and
// microphone bridge.
struct Services {
    vantorell_capture::device::Host* devices = nullptr;  // nullptr: the system's
    keychain::Keychain* keychain = nullptr;              // nullptr: the system's
    mic::Bridge mic;
    // Counts the library totals on a thread of its own (false: on the calling thread, for tests
    // that want the line at once).
    bool library_totals_thread = true;
    // Starts the release check (false: tests that are not about it start no thread).
    bool release_check = true;
    // Asks the keychain on a thread of its own (false: on the window thread, for tests with a
    // keychain in memory that answers at once).
    bool keychain_thread = true;
};

// Which request a running dialog answers.
enum class DialogFor { SaveTo, Library, Rekordbox, Recording };

class VantorellApp {
    // Every channel slot below is registered here as it is made (pending()): first, so that it
    // is made before them.
    AwaitedList awaited_;

public:
    // Start-up: preferences, the next take's name, the device list, the library totals. The theme
    // is installed on the ImGui context before this (theme::install).
    static std::unique_ptr<VantorellApp> create(Services services = {});
    // A running take is stopped and its file finished first.
    ~VantorellApp();

    // One frame (frame.cpp): takes background answers, draws the main view into the current ImGui
    // frame and carries out what drawing asked for.
    void update(UiHost& host);
    // The X server is gone: finish the running take's file now, before the program ends.
    void finish_for_exit();

    // --- Background work ---
    // Created at start-up and kept for the life of the window; its playback thread ends when it
    // is destroyed.
    std::optional<play::Player> player;
    // The heard file's waveform, and the scan that will answer with it.
    Awaited<play::ScanResult> wave_scan{awaited_};
    std::optional<play::Wave> wave;
    std::optional<Job> job;
    // The take the running job works on (none: the library): its last word speaks of that take.
    std::optional<std::filesystem::path> job_take;
    Awaited<bool> mic_answer{awaited_};
    std::string job_label;
    float job_progress = 0.0f;

    // --- Preferences, paths and the current take ---
    Prefs prefs;
    bool prefs_dirty = false;
    // The preference file's text as read at start-up or written since: a frame that changed
    // nothing in it writes nothing.
    std::optional<std::string> prefs_on_disk;
    // The keychain's answer to the load or save asked on its thread, one question at a time: a
    // locked keychain may wait for the user as long as they like, and the window goes on.
    Awaited<prefs::KeychainAnswer> keychain_answer{awaited_};
    std::chrono::steady_clock::time_point keychain_asked_at{};
    // Per credential, the text the preference file may keep while the field holds it: the text the
    // file held at start-up until the keychain takes it, or the text the keychain refused. A
    // credential typed since, still being offered to the keychain, is not written to the file.
    std::array<std::optional<std::string>, 3> file_keeps{};
    // The status line has said that the preferences could not be written; said again only after
    // a save has succeeded in between.
    bool told_prefs_unsaved = false;
    std::string save_to;
    std::optional<std::filesystem::path> take;
    std::optional<std::filesystem::path> tracklist_path;
    std::uint64_t take_length_ms = 0;
    bool hear_leveled = true;
    std::optional<std::filesystem::path> loaded;

    // --- Devices, meters and cue ---
    std::vector<vantorell_capture::DeviceInfo> devices;
    std::optional<vantorell_capture::live::InputLevels> levels;
    std::optional<vantorell_capture::cue::Cue> cue;
    std::optional<std::string> devices_error;
    std::string levels_device;
    std::uint32_t levels_rate = 0;
    std::optional<std::string> levels_error;
    std::array<float, 2> pair_db = {-120.0f, -120.0f};
    bool cue_on = false;
    std::uint16_t cue_pair = 1;

    // --- The running take ---
    std::optional<vantorell_capture::live::LiveTake> live;
    std::uint64_t take_elapsed_ms = 0;
    float take_peak_db = -120.0f;
    float take_rms_db = -120.0f;
    std::optional<std::uint64_t> clipped_at_ms;
    std::vector<std::uint64_t> marks;
    std::uint64_t now_playing_second = 0;
    bool now_playing_active = false;
    // The now-playing line's Serato title, looked for off the window thread at most once a second
    // of a take: the watch between looks (it goes to the look and comes back with its answer; a
    // look that failed brings none back, and the next one starts afresh), the look under way, and
    // the title the last look found.
    using SeratoLook = std::optional<vantorell_library::history::SeratoTitleWatch>;
    std::optional<vantorell_library::history::SeratoTitleWatch> serato_watch;
    Awaited<SeratoLook> serato_look{awaited_};
    std::optional<std::string> serato_title;
    std::string take_summary;
    // The file the running take writes.
    std::filesystem::path live_path;
    // The follow-up of a take that ended while another job ran: started once that job has sent
    // its final message.
    struct FollowUp {
        std::filesystem::path take;
        bool online = false;
        bool level = false;
    };
    std::optional<FollowUp> follow_up;
    // The running take's list (it has no file until the take ends) while a finished take opened
    // from the Sets tab is on show; it comes back at the next Mark and when the take ends.
    struct RunningList {
        vantorell_fingerprint::Tracklist list;
        bool marked_live = false;
    };
    std::optional<RunningList> running_list;

    // --- Tracklist, tabs and panels ---
    std::optional<vantorell_fingerprint::Tracklist> tracklist;
    // One row of typed text per segment (rows.h).
    std::vector<RowDraft> rows;
    // Typed edits have reached the tracklist but not its sidecar files yet.
    bool edits_unsaved = false;
    // The tracklist was cut by Mark while the take ran: its last record plays on to the next mark.
    bool marked_live = false;
    // The ImGui id of the row field being typed in during the last frame (0: none).
    std::uint32_t row_field_active = 0;
    // One key per row, following its segment through sorting, inserting and removing: the row's
    // fields are known to the toolkit by it, so that a field never takes over another segment's
    // row when the rows are rebuilt.
    std::vector<std::uint32_t> row_keys;
    std::uint32_t next_row_key = 1;
    // The row field being typed in during the last frame: its row's key and which of the five
    // texts it edits (0 start, 1 end, 2 artist, 3 title, 4 release).
    struct RowField {
        std::uint32_t key = 0;
        std::size_t part = 0;
        // A time field's time when it took the cursor: put back when what was typed is refused.
        std::uint64_t time_before = 0;
    };
    std::optional<RowField> row_field_typed;
    std::optional<std::size_t> unsure_cursor;
    // "Next unsure" has just moved the cursor: the next table scrolls its row into view.
    bool reveal_unsure = false;
    std::optional<std::size_t> grabbed;
    std::optional<vantorell_mixcloud_rules::CheckResult> rules;
    bool subscriber_view = false;
    bool show_rules = false;
    bool show_mixcloud = false;
    bool show_history = false;
    std::vector<vantorell_library::history::HistorySession> history;
    std::vector<sets::SetRow> sets;
    std::string sets_folder;
    // The frame in which the Sets tab was last drawn: a tab shown again lists the folder again.
    std::uint64_t sets_drawn_frame = 0;
    // When the listed takes were last asked whether they are being recorded.
    std::chrono::steady_clock::time_point sets_looked_at{};
    // "Name the tracks" on a take whose list holds names asks for a second press (naming_confirm:
    // the take and list asked about, confirm.h); once pressed again, the job's list replaces the
    // take's (job_before.replaces). A history import over such a list asks the same way, for the
    // same source chosen again (import_confirm, import_source). An Upload of a list that breaks a
    // rule likewise (upload_confirm). Another list put in place forgets them.
    std::optional<Confirmation> naming_confirm;
    std::optional<Confirmation> import_confirm;
    std::filesystem::path import_source;
    std::optional<Confirmation> upload_confirm;
    // The take a job that files a list was started for and its list then, so that what was removed
    // or edited while the job ran stays so (ui/lists/take_list.h); whether it replaces names.
    struct JobBefore {
        std::filesystem::path take;
        vantorell_fingerprint::Tracklist before;
        bool replaces = false;
    };
    std::optional<JobBefore> job_before;
    std::string mixcloud_code;
    // The running Mixcloud code exchange (mixcloud_panel.cpp), polled at frame step 7.
    Awaited<MixcloudAnswer> mixcloud_exchange{awaited_};
    std::string loudness_line;
    std::array<float, 3> tone = {0.0f, 0.0f, 0.0f};
    std::array<float, 3> sent_tone = {0.0f, 0.0f, 0.0f};
    std::string library_status;

    // --- Window-wide state ---
    std::uint8_t tab = 0;  // an index into TAB_NAMES
    // The tab the scrolling column showed in the last frame: a tab that comes into view starts
    // at the column's top. A tab button pressed in a frame shows its tab from the next frame on.
    std::uint8_t column_tab = 0;
    std::optional<std::uint8_t> tab_pressed;
    std::optional<std::string> status;
    // What the status text speaks of, when it speaks of a take: that take (while another take is
    // open, see export_source, the line names the take it speaks of) and, for a warning of
    // Mixcloud's rules, the warning as the check gave it (the text goes once the list's check no
    // longer gives it). It holds for `text` alone: any other text put in the status line speaks of
    // nothing in particular. shown_status decides what shows.
    struct StatusAbout {
        std::string text;
        std::optional<std::filesystem::path> take;
        std::optional<std::string> warning;
    };
    std::optional<StatusAbout> status_about;
    std::optional<std::string> clipboard;
    std::uint8_t upgrade_stage = 0;
    bool close_after_update = false;
    bool mic_checked = false;
    bool mic_asking = false;
    bool mic_denied = false;
    bool browse_save_to = false;
    bool browse_library = false;
    bool choose_recording = false;
    bool import_rekordbox = false;
    // The chosen rekordbox export and the clicked Serato session, each read and parsed off the
    // window thread (an export of tens of thousands of tracks takes most of a second, a session
    // may hold a hundred thousand plays): its plays, or the sentence for the status line.
    using HistoryAnswer = std::expected<std::vector<vantorell_library::history::Played>, std::string>;
    Awaited<HistoryAnswer> rekordbox_read{awaited_};
    Awaited<HistoryAnswer> serato_read{awaited_};
    // The export and the session being read: the sources of their imports.
    std::filesystem::path rekordbox_path;
    std::filesystem::path serato_path;

    // A take's length counted off the window thread, or the sentence of a count that failed.
    struct CountedLength {
        std::filesystem::path take;
        std::uint64_t length_ms = 0;
    };
    using LengthAnswer = std::expected<CountedLength, std::string>;
    Awaited<LengthAnswer> length_count{awaited_};
    // Takes waiting for the count under way to end.
    std::vector<std::filesystem::path> lengths_queued;

    // --- Release check and update (jobs/upgrade.h, release_notice.cpp) ---
    Awaited<ReleaseAnswer> update_check{awaited_};
    std::optional<vantorell_update::Release> release;
    Awaited<UpgradeEvent> upgrade{awaited_};
    // An address a button asked to open in the browser (the release page, Mixcloud's
    // authorization page), handed to the host after drawing.
    std::optional<std::string> open_page;
    // The browser's opener for the last address opened (browser_page), until it has done its part:
    // when it gives up, the status line gives the address to open by hand.
    Awaited<std::string> browser{awaited_};
    std::string browser_page;

    // --- Desktop-only state (this program's own) ---
    // The library totals line while it is being counted off the window thread.
    Awaited<std::string> library_totals{awaited_};
    // A failed metering open is tried again from this time on (each try lists every device).
    std::optional<std::chrono::steady_clock::time_point> levels_retry_at;
    // The request a running native dialog will answer.
    std::optional<DialogFor> dialog_for;
    // The status line has said once that credentials are kept in the preference file.
    bool told_credentials_in_file = false;
    std::uint64_t frames = 0;
    // The longest frame so far in the window thread's own CPU time, in ms (update measures its
    // whole run): beside `frames`, what the benchmarks read.
    double longest_frame_cpu_ms = 0.0;

    // Lists the input devices again and chooses the preferred one.
    void refresh_devices();
    // Makes devices[index] the chosen device (ignored outside the list).
    void select_device(std::size_t index);
    // The chosen device: the entry whose id is the preference device_id.
    const vantorell_capture::DeviceInfo* chosen_device() const;

    // The Record tab (record_tab.cpp): the card body, the channel part, the headphone row and the
    // controls; the buttons' actions are plain calls so that tests can press them.
    void record_section();
    // The card's input part: device, rate, channels, "Save to" and formats.
    void input_section();
    void channel_menu(const vantorell_capture::DeviceInfo& device);
    void headphone_row(const vantorell_capture::DeviceInfo& device);
    void record_controls();
    void press_record();
    void press_stop();
    void press_cue();
    void press_mark();
    // The louder channel of pair p (1-based) in dBFS, from whatever holds the input now.
    float pair_level(std::uint16_t pair) const;
    // The next take's file for the "Save to" text (files/paths.h).
    std::filesystem::path recording_path() const;

    // Frame steps 4 and 5 (take.cpp): the running take and its end; the now-playing file.
    void take_step();
    void now_playing_step();
    // A finished take becomes the current one and its follow-up job starts.
    void complete_take(const vantorell_capture::RecordStats& stats);
    // While a take records, a list without a file is the running take's (cut by Mark, written by
    // hand or imported during the take; `take` still names the previous take). Once the take has
    // ended at `path`, that list, cut at the marks when there are any, is filed and saved beside
    // it; true when a list was filed.
    bool file_take_list(const std::filesystem::path& path);
    // Puts the running take's list (kept aside, or none) back in place of a finished take's.
    void bring_back_running_list();
    // Keeps the running take's list (shown, without a file yet) aside before another take's list
    // takes its place; nothing when no take runs or another list is on show.
    void set_running_list_aside();
    void start_follow_up(const FollowUp& follow);
    // Frame step 11 (upkeep.cpp): tempo watch, pair meter, metering stream, headphone cue.
    void upkeep_step();
    bool cue_has_input() const;
    std::array<float, 2> recorded_pair_peaks() const;

    // The main view (view.cpp): wordmark, job row, then the scrolling column.
    void main_view();
    // The running job's spinner, label and progress bar, beside the wordmark whose top left is
    // (x, y) in screen pixels; the status line in its band below the wordmark.
    void job_row(float x, float y);
    void status_line();
    void ui();
    void tabs();
    // Whether something on screen moves by itself (meters or the take clock on the Record tab,
    // playback), which asks for frames at the display's pace.
    bool moving_on_screen() const;
    // Whether a background answer is still awaited: a channel slot holds its receiver, or the
    // microphone access is being asked for or was refused (it may be granted any time).
    bool pending() const { return awaited_.any() || mic_asking || mic_denied; }

    // Microphone steps (mic_steps.cpp): the first-frame check, then the answer and the re-check.
    void mic_first_frame();
    void mic_follow_up();

    // Frame step 6 (job_step.cpp): every message of the running job, applied in arrival order; the
    // job slot is emptied once a final message was among them.
    void poll_job_step();
    void apply_job_update(JobUpdate update);
    // A naming or process job's list for the take `of`, filed as that take's own list: it names
    // what the take's list leaves unnamed (a confirmed "Name the tracks" replaces it instead; an
    // absent list changes nothing), is written beside the take and its levelled copies, and is put
    // on show. Returns the sentence of a failed write.
    // The list of the take `of`: the one on show when it is that take's, else its files'.
    std::optional<vantorell_fingerprint::Tracklist> take_list(const std::filesystem::path& of) const;
    std::optional<std::string> file_job_list(const std::filesystem::path& of,
                                             std::optional<vantorell_fingerprint::Tracklist> found, bool cut_short);

    // The Identify tab's cards (identify_tab.cpp).
    void released_section();
    // "Name the tracks" on the open take: asks for a second press when its list holds names.
    void name_the_tracks();
    void library_section();
    // A job or a take runs: the job buttons, the folder field and the dialogs of the Identify tab
    // are off.
    bool job_or_take_running() const;

    // The release notice in place of the version line, and its button's action.
    void release_notice();
    void press_release_button();
    // Frame steps 8 and 9: at most one answer of the release check and one update event.
    void poll_release_check();
    void poll_upgrade();
    // Why a take may not start now: the update is downloading or installing (none: it may).
    std::optional<std::string> record_refusal() const;
    // Frame step 12 (player_steps.cpp): pause playback while a take runs; send the tone when it
    // changed.
    void player_commands();
    // Frame step 13 on the Tracks tab: one player error into the status line; a newly heard file
    // loaded.
    void tracks_player_step();
    // The file of the current take that is heard: its levelled copy when that is wanted and
    // exists, else the take itself when it exists (player_steps.cpp).
    std::optional<std::filesystem::path> heard_path() const;
    // A take is being recorded and the Tracks tab shows its list (no finished take was opened
    // meanwhile): the tab shows it as running, with nothing of another take under it.
    bool shows_running_take() const { return live.has_value() && !tracklist_path; }

    // The Sets tab (sets_tab.cpp): the list of takes, opening and renaming one.
    void sets_section();
    // Takes' lengths that their headers do not state (set_lengths.cpp), counted off the window
    // thread one take after another, each once per version of its file: count_lengths queues
    // takes and starts the count unless one runs; poll_length_count (every frame) puts each
    // answer into the rows and, for the open take, into take_length_ms, and starts the count of
    // what was queued meanwhile. length_now is a take's length as far as it is known at once (0
    // when it is not), and queues its count when it must be counted.
    void count_lengths(std::vector<std::filesystem::path> takes);
    void poll_length_count();
    std::uint64_t length_now(const std::filesystem::path& take);
    // Whether `path` is a take being recorded: the file the running take writes (the same file
    // reached any way), listed and opened as running; or a take another program records (the
    // console tool, another window), which does not open. Neither is sent, levelled, named or
    // renamed until it ends. Asks the file system: for a press, not for every frame.
    bool being_recorded(const std::filesystem::path& path) const;
    // The Sets tab is shown with a take being recorded on it: it is looked at again once a
    // second, so frames must come.
    bool shows_takes_being_recorded() const;
    void open_take(std::size_t row);
    void rename_take(std::size_t row);
    // The open take's title (its name without ".leveled", or "Set") and subtitle (the day its file
    // was last written, or empty), both of export_source's file.
    std::pair<std::string, std::string> set_caption() const;
    // The export row's actions (export_row.cpp), run after the Tracks tab's table. The source of an
    // export is tracklist_path, else the take; while a take records, a list without a file is the
    // running take's, and its source is the file being recorded.
    std::optional<std::filesystem::path> export_source() const;
    void copy_for_mixcloud();
    void copy_for_youtube();
    void save_tracklist_image();
    // The history panel (history_panel.cpp), drawn in the Tracks tab while show_history is on; a
    // rekordbox export chosen in the dialog; the plays of either made the open take's tracklist.
    void history_panel();
    void import_rekordbox_file(const std::filesystem::path& chosen);
    void import_serato_file(const std::filesystem::path& session);
    // Frame step: the answers of the history files read off the window thread.
    void poll_history_reads();
    // `source`: the session or export the plays come from; a list that holds names is replaced
    // only when the same source is imported again after the question.
    void import_plays(const std::vector<vantorell_library::history::Played>& plays, const std::string& note,
                      const std::filesystem::path& source = {});
    // The tracklist as rows (rows.cpp). load_drafts rebuilds the rows from the tracklist;
    // normalize_times repairs and sorts the times, rebuilds the rows and saves; add_track inserts an
    // empty segment after a row (or at the end) and saves; remove_track takes one out and saves;
    // persist_tracklist writes the sidecar files beside tracklist_path and checks the rules. The
    // first three check the rules also while the list has no file yet.
    void load_drafts();
    // Ends the typing in a row field (the field lets go of its text); the rows stay as they are.
    void end_row_edit();
    void normalize_times();
    void add_track(std::optional<std::size_t> after);
    void remove_track(std::size_t at);
    void persist_tracklist();
    // Saves typed edits that are not written yet (normalize_times); nothing when there are none.
    void commit_edits();
    // Everything that puts another tracklist in place (a job's result, an opened take, an import, a
    // new take) goes through here: typed edits are saved to the old list first, then the list and
    // the path beside which it is written are replaced, the rows rebuilt and the unsure cursor and
    // the dragged boundary forgotten.
    void replace_tracklist(std::optional<vantorell_fingerprint::Tracklist> list,
                           std::optional<std::filesystem::path> path);
    // Cuts the take at `marks` (marks.cpp): one segment per span, named after the record the
    // current list plays in its middle; rebuilds the rows. Neither saves nor checks.
    void apply_marks();
    // The Tracks tab's card body (tracks_tab.cpp).
    void tracklist_section();
    // The waveform's results on the Tracks tab (tracks_tab.cpp): a click plays from `ms` (the drag
    // is forgotten, any loop cleared); a grabbed boundary of segment `index` moves to `ms` without
    // sorting or saving. end_boundary_drag, once per frame: a pointer button released ends the drag
    // and normalizes the list.
    void seek_from_wave(std::uint64_t ms);
    void drag_boundary(std::size_t index, std::uint64_t ms);
    void end_boundary_drag();
    // The top of the Tracks tab (playback_panel.cpp): transport, raw or levelled, position, tone
    // sliders, the waveform; it carries out the waveform's results and ends a drag on release.
    void playback_panel();
    // Sends commands to the player in order; dropped without a player or when a send fails.
    void send_player(std::span<const play::Command> commands);

    // Mixcloud's featured-artist rules (rules_panel.cpp). run_mixcloud_check sets `rules` from the
    // open tracklist; while a take records with the rules panel open, it also puts the first
    // broken rule in the status line. The Mark button calls check_mixcloud_proximity_warning once
    // it has applied the marks; it warns only when no rule is broken yet.
    void run_mixcloud_check();
    void mixcloud_check_panel();
    void check_mixcloud_live_warning();
    void check_mixcloud_proximity_warning();

    // The Mixcloud panel (mixcloud_panel.cpp): connecting, uploading the open take, forgetting.
    void mixcloud_panel();
    void start_upload();
    static vantorell_base::Channel<MixcloudAnswer>::Receiver exchange_mixcloud(std::string client_id,
                                                                                std::string client_secret,
                                                                                std::string code);
    // Frame step 7: the exchange's one answer.
    void poll_mixcloud_exchange();

    // Frame step 18 (frame.cpp): writes the preferences when they differ from the file's; says
    // once when that fails. The keychain's part is asked on its thread.
    void save_prefs();
    // Writes the preference file when its text changed (`all_credentials`: with every credential
    // the keychain has not taken, as when the program ends while the keychain is being asked).
    void write_prefs_file(bool all_credentials = false);
    // Asks the keychain, unless a question is still out (its answer asks again when needed).
    void ask_keychain(prefs::KeychainTask task);
    // Takes the keychain's answer, without waiting.
    void poll_keychain();
    // The keychain has been asked for a while and has not answered.
    bool waiting_for_keychain() const;
    // What the status line shows: the status (named after the take it speaks of when another take
    // is open: "set: Uploaded. …"); else that the keychain is awaited; else nothing.
    std::optional<std::string> shown_status() const;
    // Puts `text` in the status line as speaking of `take`, and of a rule's `warning`.
    void say_about(std::string text, std::optional<std::filesystem::path> take,
                   std::optional<std::string> warning = std::nullopt);
    // A rule's warning in the status line that the latest check of the list no longer gives goes.
    void forget_settled_warning();
    // Carries out a dialog's answer (frame.cpp).
    void apply_dialog_answer(DialogFor what, const std::optional<std::filesystem::path>& chosen);

    // The manifest address of the release check: DUNRIF_UPDATE_URL when set and valid UTF-8 (an
    // empty value too), else the built-in address.
    static std::string update_url();

private:
    VantorellApp() = default;
    // Checks the tracklist and applies the live warning; true when that set the status line.
    bool refresh_rules();
    void start_library_totals(bool on_thread);

    vantorell_capture::device::Host* device_host_ = nullptr;
    keychain::Keychain* keychain_ = nullptr;
    bool keychain_thread_ = true;
    mic::Bridge mic_bridge_;
};

// The status line after start-up when the preference file could not be understood; `kept_as` is
// where it was moved to.
std::string damaged_prefs_text(const std::optional<std::filesystem::path>& kept_as);
// The status line when a save found, in the preference file's place, a file it cannot understand
// and kept it aside at `kept_as`.
std::string kept_prefs_text(const std::filesystem::path& kept_as);
// The status line while the keychain has been asked and not answered.
inline constexpr const char* WAITING_FOR_KEYCHAIN = "Waiting for the keyring\u2026";
// The text of the library totals line for the library file at `path`.
std::string library_totals_line(const std::filesystem::path& path);

} // namespace vantorell_ui
