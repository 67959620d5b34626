#include "audio/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_audio::decode {
namespace {

// The containers we read. Anything else is refused even when the decoding library could read
// it, so that a crafted file in a music folder cannot reach its rarer (and riskier) demuxers.
constexpr const char* format_whitelist = "mov,matroska,ogg,wav,aiff,mp3,aac,flac";
constexpr int io_buffer_size = 64 * 1024;
// Pending samples are compacted once this many have been handed out (and more than half).
constexpr std::size_t compact_after = 65536;

std::string av_text(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
    return buffer;
}

// The library's own log would interleave with the console's progress lines.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The extension as a format hint: the text after the last dot of the file name, none when that
// dot starts the name or the name is not valid text.
std::string extension_hint(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto extension = vantorell_base::split_name(name).extension;
    if (!extension || !vantorell_base::is_utf8(name)) return {};
    return std::string(*extension);
}

int read_file(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = *static_cast<const int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return AVERROR(errno);
        return S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : AVERROR(ENOSYS);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Nothing inside a file may make the demuxer open another file or address.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Sample conversion to 32-bit float, one function per stored type.
float from_u8(std::uint8_t s) { return static_cast<float>(s) / 128.0f - 1.0f; }
float from_s16(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
float from_s32(std::int32_t s) { return static_cast<float>(static_cast<double>(s) / 2147483648.0); }
float from_s64(std::int64_t s) { return static_cast<float>(static_cast<double>(s) / 9223372036854775808.0); }
float from_f32(float s) { return s; }
float from_f64(double s) { return static_cast<float>(s); }

// Appends `count` frames of a block with `in` channels as frames of `out` channels: a mono block
// is copied to every channel, extra channels are dropped and missing ones are silent.
template <class T, float (*convert)(T)>
void append_block(const AVFrame& frame, bool planar, int in, int out, int first, int count, float* dest) {
    const auto sample = [&](int channel, int index) {
        if (planar) return convert(reinterpret_cast<const T*>(frame.extended_data[channel])[index]);
        return convert(reinterpret_cast<const T*>(frame.extended_data[0])[static_cast<std::size_t>(index) * in + channel]);
    };
    if (in == out && !planar) {
        const T* src = reinterpret_cast<const T*>(frame.extended_data[0]) + static_cast<std::size_t>(first) * in;
        const std::size_t n = static_cast<std::size_t>(count) * in;
        for (std::size_t i = 0; i < n; ++i) dest[i] = convert(src[i]);
        return;
    }
    for (int i = first; i < first + count; ++i) {
        for (int c = 0; c < out; ++c) {
            *dest++ = in == 1 ? sample(0, i) : c < in ? sample(c, i) : 0.0f;
        }
    }
}

} // namespace

struct Reader::State {
    std::filesystem::path path;
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream_index = -1;
    AVRational time_base{1, 1};

    std::vector<float> pending;
    std::size_t read_position = 0;
    bool ended = false;         // the demuxer has no more packets
    bool rate_from_block = false;  // a decoded block has fixed the sample rate
    // After a seek: decoded samples before this time (in the track's time base) are dropped.
    std::optional<std::int64_t> trim_before;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
        if (fd >= 0) ::close(fd);
    }

    AudioError decode_error(std::string reason) const { return AudioError::decode(path, std::move(reason)); }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, AudioError> Reader::open(const std::filesystem::path& path) {
    silence_library_log();
    auto s = std::make_unique<State>();
    s->path = path;

    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) return std::unexpected(AudioError::open(path, vantorell_base::IoError::last()));
    struct stat info {};
    if (::fstat(s->fd, &info) != 0) return std::unexpected(AudioError::open(path, vantorell_base::IoError::last()));
    // A folder opens for reading on Linux; say so now rather than as a decoding failure.
    if (S_ISDIR(info.st_mode)) return std::unexpected(AudioError::open(path, vantorell_base::IoError::from_errno(EISDIR)));

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
    if (buffer == nullptr) return std::unexpected(s->decode_error(av_text(AVERROR(ENOMEM))));
    s->io = avio_alloc_context(buffer, io_buffer_size, 0, &s->fd, read_file, nullptr, seek_file);
    if (s->io == nullptr) {
        av_free(buffer);
        return std::unexpected(s->decode_error(av_text(AVERROR(ENOMEM))));
    }
    s->format = avformat_alloc_context();
    if (s->format == nullptr) return std::unexpected(s->decode_error(av_text(AVERROR(ENOMEM))));
    s->format->pb = s->io;
    s->format->flags |= AVFMT_FLAG_CUSTOM_IO; // the stream is ours to free
    s->format->io_open = refuse_open;

    // The library sees only the extension, never the path: it is the one hint about the format.
    const std::string hint = extension_hint(path);
    const std::string url = hint.empty() ? std::string() : "input." + hint;
    const AVInputFormat* container = nullptr;
    int rc = av_probe_input_buffer2(s->io, &container, url.c_str(), nullptr, 0, 0);
    if (rc < 0) return std::unexpected(s->decode_error(av_text(rc)));
    if (av_match_list(container->name, format_whitelist, ',') <= 0) {
        return std::unexpected(s->decode_error(std::string("unsupported format: ") + (container->long_name ? container->long_name : container->name)));
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", format_whitelist, 0);
    rc = avformat_open_input(&s->format, url.c_str(), container, &options);
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(s->decode_error(av_text(rc)));
    // The WAV reader holds back the first packets of 16-bit PCM to look for compressed audio
    // inside, trying every format the library knows on a buffer doubled up to 32 packets: about
    // ten milliseconds per file, where the header alone says everything. Its S/PDIF check reads
    // the data itself and stays; the packet probe sees the first packet only.
    if (std::string_view(container->name) == "wav") s->format->probesize = 4096;

    // What the container states about each track's length, before the stream analysis below
    // fills gaps with estimates from the bit rate.
    std::vector<std::int64_t> stated_duration(s->format->nb_streams);
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        AVStream* st = s->format->streams[i];
        stated_duration[i] = st->duration;
    }
    {
        // Some containers (ADTS, bare MP3) state rates and channels only in their packets.
        std::vector<AVDictionary*> stream_options(s->format->nb_streams, nullptr);
        for (AVDictionary*& o : stream_options) av_dict_set(&o, "threads", "1", 0);
        avformat_find_stream_info(s->format, stream_options.data());
        for (AVDictionary*& o : stream_options) av_dict_free(&o);
    }

    bool audio_without_rate = false;
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        const AVCodecParameters* par = s->format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (par->sample_rate > 0) {
            s->stream_index = static_cast<int>(i);
            break;
        }
        audio_without_rate = true;
    }
    if (s->stream_index < 0) {
        return std::unexpected(s->decode_error(audio_without_rate ? "audio track has no sample rate" : "file has no decodable audio track"));
    }
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        if (static_cast<int>(i) != s->stream_index) s->format->streams[i]->discard = AVDISCARD_ALL;
    }
    AVStream* stream = s->format->streams[s->stream_index];
    const AVCodecParameters* par = stream->codecpar;
    s->time_base = stream->time_base;

    const std::uint32_t rate = static_cast<std::uint32_t>(par->sample_rate);
    if (rate > max_sample_rate) {
        return std::unexpected(s->decode_error(fmt::format("sample rate {} Hz is above {} Hz", rate, max_sample_rate)));
    }
    const int layout_channels = std::max(par->ch_layout.nb_channels, 0);
    const std::uint16_t channel_count = static_cast<std::uint16_t>(std::min(layout_channels, 65535));
    std::optional<std::uint64_t> frame_count;
    // An MP3 file states its length as a count of MPEG frames, encoder delay and padding
    // included, which is not what decodes: its length stays unknown. An Ogg Opus length counts
    // the pre-skip that the decoder drops.
    if (const std::int64_t d = stated_duration[static_cast<std::size_t>(s->stream_index)];
        d != AV_NOPTS_VALUE && d > 0 && par->codec_id != AV_CODEC_ID_MP3) {
        std::int64_t count = av_rescale_q(d, s->time_base, AVRational{1, par->sample_rate});
        if (par->codec_id == AV_CODEC_ID_OPUS) count -= par->initial_padding;
        if (count > 0) frame_count = static_cast<std::uint64_t>(count);
    }

    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) return std::unexpected(s->decode_error(av_text(AVERROR_DECODER_NOT_FOUND)));
    s->codec = avcodec_alloc_context3(decoder);
    if (s->codec == nullptr) return std::unexpected(s->decode_error(av_text(AVERROR(ENOMEM))));
    if ((rc = avcodec_parameters_to_context(s->codec, par)) < 0) return std::unexpected(s->decode_error(av_text(rc)));
    s->codec->thread_count = 1;
    s->codec->pkt_timebase = s->time_base;
    if ((rc = avcodec_open2(s->codec, decoder, nullptr)) < 0) return std::unexpected(s->decode_error(av_text(rc)));
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (s->packet == nullptr || s->frame == nullptr) return std::unexpected(s->decode_error(av_text(AVERROR(ENOMEM))));

    Reader reader(std::move(s));
    reader.sample_rate = rate;
    reader.channels = channel_count;
    reader.frames = frame_count;
    return reader;
}

// Takes every block the decoder has ready. Corrupt data ends the packet quietly.
std::expected<void, AudioError> Reader::receive_blocks() {
    State& s = *state_;
    for (;;) {
        const int rc = avcodec_receive_frame(s.codec, s.frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) return {};
        if (rc < 0) return std::unexpected(s.decode_error(av_text(rc)));
        auto appended = append_frame();
        av_frame_unref(s.frame);
        if (!appended) return appended;
    }
}

std::expected<void, AudioError> Reader::append_frame() {
    State& s = *state_;
    const AVFrame& f = *s.frame;
    const int in = f.ch_layout.nb_channels;
    if (in <= 0 || f.nb_samples <= 0) return {};

    if (f.sample_rate > 0) {
        const auto block_rate = static_cast<std::uint32_t>(f.sample_rate);
        if (block_rate > max_sample_rate) {
            s.ended = true;
            return std::unexpected(
                s.decode_error(fmt::format("sample rate {} Hz is above {} Hz", block_rate, max_sample_rate)));
        }
        if (s.rate_from_block && block_rate != sample_rate) {
            // Frames at two rates in one stream would play and analyse at the wrong speed.
            s.ended = true;
            return std::unexpected(s.decode_error(
                "sample rate changes from " + std::to_string(sample_rate) + " Hz to " + std::to_string(block_rate) + " Hz within the stream"));
        }
        sample_rate = block_rate;
        s.rate_from_block = true;
    }
    if (channels == 0) channels = static_cast<std::uint16_t>(std::min(in, 65535));
    const int out = channels;

    int first = 0;
    int count = f.nb_samples;
    if (s.trim_before) {
        const std::int64_t pts = f.best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || f.sample_rate <= 0) {
            s.trim_before.reset();
        } else if (pts < *s.trim_before) {
            const std::int64_t skip = av_rescale_q(*s.trim_before - pts, s.time_base, AVRational{1, f.sample_rate});
            if (skip >= count) return {};
            first = static_cast<int>(skip);
            count -= first;
            s.trim_before.reset();
        } else {
            s.trim_before.reset();
        }
    }

    const std::size_t at = s.pending.size();
    s.pending.resize(at + static_cast<std::size_t>(count) * static_cast<std::size_t>(out));
    float* dest = s.pending.data() + at;
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: append_block<std::uint8_t, from_u8>(f, planar, in, out, first, count, dest); break;
    case AV_SAMPLE_FMT_S16: append_block<std::int16_t, from_s16>(f, planar, in, out, first, count, dest); break;
    case AV_SAMPLE_FMT_S32: append_block<std::int32_t, from_s32>(f, planar, in, out, first, count, dest); break;
    case AV_SAMPLE_FMT_S64: append_block<std::int64_t, from_s64>(f, planar, in, out, first, count, dest); break;
    case AV_SAMPLE_FMT_FLT: append_block<float, from_f32>(f, planar, in, out, first, count, dest); break;
    case AV_SAMPLE_FMT_DBL: append_block<double, from_f64>(f, planar, in, out, first, count, dest); break;
    default:
        s.pending.resize(at);
        return std::unexpected(s.decode_error(std::string("unsupported sample format ") + (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?")));
    }
    return {};
}

std::expected<std::optional<std::vector<float>>, AudioError> Reader::read_chunk(std::size_t max_frames) {
    if (max_frames == 0) return std::optional<std::vector<float>>(std::vector<float>{});
    State& s = *state_;
    std::size_t call_channels = channels == 0 ? 1 : channels;
    std::size_t wanted = 0;
    if (__builtin_mul_overflow(max_frames, call_channels, &wanted)) wanted = std::numeric_limits<std::size_t>::max();

    while (s.pending.size() - s.read_position < wanted && !s.ended) {
        int rc = av_read_frame(s.format, s.packet);
        if (rc == AVERROR_INVALIDDATA) continue;
        if (rc < 0) {
            // The end of the stream, or a container that fails (a file cut short): what was
            // decoded stays readable, and the decoder hands over what it still holds.
            s.ended = true;
            if (avcodec_send_packet(s.codec, nullptr) == 0) {
                if (auto r = receive_blocks(); !r) return std::unexpected(r.error());
            }
            break;
        }
        if (s.packet->stream_index != s.stream_index) {
            av_packet_unref(s.packet);
            continue;
        }
        rc = avcodec_send_packet(s.codec, s.packet);
        if (rc == AVERROR(EAGAIN)) {
            // The decoder wants its output taken first; then it accepts the packet.
            if (auto r = receive_blocks(); !r) {
                av_packet_unref(s.packet);
                return std::unexpected(r.error());
            }
            rc = avcodec_send_packet(s.codec, s.packet);
        }
        av_packet_unref(s.packet);
        if (rc == AVERROR_INVALIDDATA) continue;
        if (rc < 0) return std::unexpected(s.decode_error(av_text(rc)));
        if (auto r = receive_blocks(); !r) return std::unexpected(r.error());
        if (call_channels != (channels == 0 ? 1u : channels)) {
            // The first block has just told the channel count: hand out whole frames of it.
            call_channels = channels;
            if (__builtin_mul_overflow(max_frames, call_channels, &wanted)) wanted = std::numeric_limits<std::size_t>::max();
        }
    }

    const std::size_t available = s.pending.size() - s.read_position;
    if (available < call_channels) return std::optional<std::vector<float>>();
    std::size_t take = std::min(wanted, available);
    take -= take % call_channels;
    const auto begin = s.pending.begin() + static_cast<std::ptrdiff_t>(s.read_position);
    std::vector<float> chunk(begin, begin + static_cast<std::ptrdiff_t>(take));
    s.read_position += take;
    if (s.read_position > compact_after && s.read_position > s.pending.size() / 2) {
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.read_position));
        s.read_position = 0;
    }
    return std::optional<std::vector<float>>(std::move(chunk));
}

std::expected<void, AudioError> Reader::seek_ms(std::uint64_t ms) {
    State& s = *state_;
    const AVStream* stream = s.format->streams[s.stream_index];
    const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    const std::uint64_t capped = std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max() / 1000);
    const std::int64_t target = start + av_rescale_q(static_cast<std::int64_t>(capped), AVRational{1, 1000}, s.time_base);
    const int rc = avformat_seek_file(s.format, s.stream_index, std::numeric_limits<std::int64_t>::min(), target, target, 0);
    if (rc < 0) return std::unexpected(s.decode_error(av_text(rc)));
    avcodec_flush_buffers(s.codec);
    s.pending.clear();
    s.read_position = 0;
    s.ended = false;
    // The demuxer stops at a packet at or before the target; the samples before it are dropped.
    s.trim_before = target;
    return {};
}

std::optional<AudioError> refuse_slow_rate(const std::filesystem::path& path, std::uint32_t rate) {
    if (rate >= min_analysis_rate) return std::nullopt;
    return AudioError::decode(path, fmt::format("sample rate {} Hz is below {} Hz", rate, min_analysis_rate));
}

} // namespace vantorell_audio::decode
