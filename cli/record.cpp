/*
 * Runs one take and turns its outcome into the command's result. record_set checks the level
 * format, builds the options and a set of event callbacks, and hands them with a shared stop flag
 * to record_then_process. The callbacks report on standard error, using the text helpers above it
 * for the status, the mixer note and the summary. Afterwards a failed take, a lost device and a
 * take without processing each return early; otherwise finish_processing decides the result.
 */
#include "cli/record.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "audio/format.h"
#include "base/text.h"
#include "capture/record.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/level_match.h"
#include "cli/signals.h"
#include "pipeline/take.h"

namespace vantorell_cli {

std::string status_line(std::uint64_t elapsed_ms, float peak_db, float rms_db) {
    // The fixed widths fit values down to -120.0, so the columns stay put while the line is
    // redrawn.
    return fmt::format("\r{}  peak {:>6.1f} dB  rms {:>6.1f} dB   ", vantorell_base::format_clock(elapsed_ms), peak_db, rms_db);
}

std::string summary_line(const vantorell_capture::RecordStats& stats) {
    // A rate of 0 divides as 1, while the text still prints 0 Hz: 5 frames then give 5000 ms.
    const std::uint64_t rate = std::max<std::uint32_t>(stats.rate, 1);
    // Multiplying first keeps the part of a second: 240000 frames at 48000 Hz give 5000 ms.
    const std::uint64_t ms = stats.frames * 1000 / rate; // a set is far too short to overflow this
    return fmt::format("recorded {} from {}  {} Hz  {}  peak {:.1f} dBFS  {}\n", vantorell_base::format_clock(ms),
                       stats.device, stats.rate, stats.channels == 1 ? "mono" : "stereo", stats.peak_db,
                       vantorell_capture::files_text(stats));
}

std::optional<std::string> mixer_note(const std::string& device, std::uint16_t pair) {
    // Matches anywhere in the name and in either case, so "Allen & Heath xOnE:43C" gets the note.
    if (vantorell_base::ascii_lower(device).find("xone") == std::string::npos) return std::nullopt;
    return fmt::format("Xone:43C note: USB hears the four rear inputs, not the master and not the faders. Pair {} is "
                       "mixer channel {}. Serato records its own software mix. Loop REC OUT into a spare line input to "
                       "record the booth mix.\n",
                       pair, pair);
}

CommandResult record_set(const Record& args, const std::filesystem::path& library) {
    using vantorell_audio::AudioFormat;
    // Checked before any device is opened, whether or not --process was given.
    const auto format = AudioFormat::parse(args.level_format);
    // An unparsed format is tested first, because *format may be read only when it holds a value.
    if (!format || *format == AudioFormat::Mp3) {
        return std::unexpected(CliError::sentence(fmt::format("level format '{}' \u2014 use wav, aiff, or flac", args.level_format)));
    }

    err("recording pair {} at {} Hz into {}\n", args.pair, args.rate, vantorell_base::path_text(args.output));
    err("ctrl-c stops the take\n");

    const vantorell_capture::RecordOptions options{args.seconds, args.output, args.device, args.rate, args.pair};
    // Stays empty without --process, which is how the pipeline is told to record only.
    std::optional<vantorell_pipeline::TakeProcessing> processing;
    if (args.process) processing = vantorell_pipeline::TakeProcessing{*format, library, args.level, args.matching};
    const auto leveled = vantorell_audio::AudioFormat::leveled_sibling(args.output, *format);

    vantorell_pipeline::TakeEvents events;
    events.status = [](std::uint64_t ms, float peak, float rms) { write_to(stderr, status_line(ms, peak, rms)); };
    events.warning = [](const vantorell_capture::device::DeviceError& warning) {
        err("input warning: {}\n", warning.text());
    };
    events.next_file = [](const std::filesystem::path& full, const std::filesystem::path& next) {
        err("\n{}\n", vantorell_capture::next_file_note(full, next));
    };
    events.recorded = [&args](const vantorell_capture::RecordStats& stats) {
        // The status line ends without a line feed, so this moves the summary off it.
        err("\n");
        if (auto note = mixer_note(stats.device, args.pair)) write_to(stderr, *note);
        write_to(stderr, summary_line(stats));
        if (stats.dropped != 0) err("warning: the disk writer fell behind and dropped {} samples\n", stats.dropped);
    };
    events.processing = console_process_events(args.output, leveled);

    // Shared between the signal watcher and the take, which both receive it below.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    watch_stop_signals(stop);
    auto take = vantorell_pipeline::record_then_process(options, stop, processing, events);
    if (!take) return std::unexpected(CliError::from(take.error()));
    // The file is whole up to where the device went; the take did not end as asked.
    if (auto lost = vantorell_capture::lost_note(take->stats)) return std::unexpected(CliError::sentence(*lost));
    // Comes after the lost-device check, so a take cut short is an error even without --process.
    if (!take->processed) return {};
    return finish_processing(args.output, *take->processed);
}

} // namespace vantorell_cli
