#include "fingerprint/parallel_extract.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "fingerprint/parallel.h"

namespace vantorell_fingerprint {
namespace {

// A fixed set of threads taking tasks in order from a bounded queue. Tasks must not throw (each
// one here catches what it raises and notes the failure in its own result).
class Workers {
public:
    explicit Workers(std::size_t count) : limit_(std::max<std::size_t>(2 * count, 1)) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (...) {
                break;  // no more threads to be had: the ones started do the work
            }
        }
    }

    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        threads_.clear();  // joins
    }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `task` on a worker, or here when there are none. Waits while the queue is full.
    void submit(std::function<void()> task) {
        if (threads_.empty()) {
            task();
            return;
        }
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return in_flight_ < limit_; });
            queue_.push_back(std::move(task));
            ++in_flight_;
        }
        work_.notify_one();
    }

    // Waits until every submitted task has returned; what they wrote is then visible here.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return in_flight_ == 0; });
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;  // what is still queued is not wanted any more
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
            task = nullptr;  // its captures go before the task counts as done
            {
                std::lock_guard lock(mutex_);
                --in_flight_;
            }
            room_.notify_all();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::function<void()>> queue_;
    std::size_t in_flight_ = 0;  // queued or running
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// One part of the stream: the samples from frame `first_frame` to the end of the frame after its
// last, and then its peaks.
struct Part {
    std::uint32_t first_frame = 0;
    std::uint32_t pick_end = 0;
    std::vector<float> samples;
    std::vector<Event> peaks;
    bool done = false;
};

std::vector<Event> peaks_of(const Part& part) {
    return Fingerprinter::part_peaks(part.samples, part.first_frame, part.pick_end);
}

// The triples of the anchors sorted[begin, end).
struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Fingerprint> fingerprints;
    bool done = false;
};

} // namespace

struct ParallelFingerprinter::State {
    State(std::size_t workers, std::uint32_t frames) : part_frames(frames), threads(workers + 1), pool(workers) {}

    const std::uint32_t part_frames;
    const std::size_t threads;
    // The samples of the part being filled, from its first frame on.
    std::vector<float> buffer;
    std::uint64_t part_begin = 0;  // the first frame the part picks
    std::deque<Part> parts;        // elements stay where they are while more are added
    // Sample buffers of analysed parts, kept for the next parts: fresh memory costs a page fault
    // per page at first touch, more than filling it does.
    std::mutex spare_mutex;
    std::vector<std::vector<float>> spare;
    Workers pool;                  // last: its threads are joined before the parts go

    std::uint64_t first_frame() const { return part_begin == 0 ? 0 : part_begin - 1; }

    // Samples from the part's first frame to the end of the frame after its last.
    std::uint64_t part_length() const {
        return (part_begin + part_frames - first_frame()) * kHop + kFrameLength;
    }

    // An empty buffer, with room for a part when one is spare.
    std::vector<float> take_spare() {
        std::lock_guard lock(spare_mutex);
        if (spare.empty()) return {};
        std::vector<float> buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }

    static std::uint32_t frame_number(std::uint64_t frame) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(frame, std::numeric_limits<std::uint32_t>::max()));
    }

    void submit(std::uint64_t pick_end, std::vector<float> samples) {
        Part& part = parts.emplace_back();
        part.first_frame = frame_number(first_frame());
        part.pick_end = frame_number(pick_end);
        part.samples = std::move(samples);
        pool.submit([this, &part] {
            try {
                part.peaks = peaks_of(part);
                part.done = true;
            } catch (...) {
                part.peaks = {};  // analysed again at the end, on the calling thread
                return;
            }
            try {
                part.samples.clear();
                std::lock_guard lock(spare_mutex);
                spare.push_back(std::move(part.samples));
            } catch (...) {
                part.samples = {};  // no room to keep it: freed
            }
        });
    }

    std::vector<Event> finish_peaks() {
        submit(std::numeric_limits<std::uint64_t>::max(), std::move(buffer));
        pool.wait_idle();
        std::size_t count = 0;
        for (Part& part : parts) {
            if (!part.done) part.peaks = peaks_of(part);
            count += part.peaks.size();
        }
        std::vector<Event> peaks;
        peaks.reserve(count);
        for (Part& part : parts) {
            peaks.insert(peaks.end(), part.peaks.begin(), part.peaks.end());
            part.peaks = {};
        }
        return peaks;
    }

    std::vector<Fingerprint> finish() {
        const std::vector<Event> sorted = sort_peaks(finish_peaks());
        // Pieces of about equal size, a few per thread, each cut at the next whole second.
        const std::size_t wanted = 4 * threads;
        std::deque<Piece> pieces;
        std::size_t begin = 0;
        for (std::size_t k = 1; k <= wanted && begin < sorted.size(); ++k) {
            std::size_t end = k == wanted ? sorted.size() : std::max(begin, sorted.size() * k / wanted);
            while (!is_second_boundary(sorted, end)) ++end;
            if (end == begin) continue;
            Piece& piece = pieces.emplace_back();
            piece.begin = begin;
            piece.end = end;
            begin = end;
        }
        for (Piece& piece : pieces) {
            pool.submit([&piece, &sorted] {
                try {
                    piece.fingerprints = triples_of_anchors(sorted, piece.begin, piece.end);
                    piece.done = true;
                } catch (...) {
                    piece.fingerprints = {};
                }
            });
        }
        pool.wait_idle();
        std::size_t count = 0;
        for (Piece& piece : pieces) {
            if (!piece.done) piece.fingerprints = triples_of_anchors(sorted, piece.begin, piece.end);
            count += piece.fingerprints.size();
        }
        std::vector<Fingerprint> fingerprints;
        fingerprints.reserve(count);
        for (const Piece& piece : pieces) {
            fingerprints.insert(fingerprints.end(), piece.fingerprints.begin(), piece.fingerprints.end());
        }
        return fingerprints;
    }
};

std::size_t ParallelFingerprinter::default_workers() {
    const std::size_t threads = parallel::concurrency();
    return threads > 1 ? threads - 1 : 0;
}

ParallelFingerprinter::ParallelFingerprinter(std::size_t workers, std::uint32_t part_frames)
    : state_(std::make_unique<State>(workers, std::max<std::uint32_t>((std::min<std::uint32_t>(part_frames, 1u << 24) + 7) / 8 * 8, 8))) {}

ParallelFingerprinter::~ParallelFingerprinter() = default;

void ParallelFingerprinter::push(std::span<const float> samples) {
    State& s = *state_;
    std::size_t used = 0;
    while (used < samples.size()) {
        const std::uint64_t length = s.part_length();
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(samples.size() - used, length - s.buffer.size()));
        s.buffer.insert(s.buffer.end(), samples.begin() + static_cast<std::ptrdiff_t>(used),
                        samples.begin() + static_cast<std::ptrdiff_t>(used + take));
        used += take;
        if (s.buffer.size() < length) break;
        // The part is complete. The next one starts at this part's last frame (the frame before
        // its first pick); the samples from there on are its beginning.
        const std::uint64_t pick_end = s.part_begin + s.part_frames;
        const std::size_t keep_from = static_cast<std::size_t>((pick_end - 1 - s.first_frame()) * kHop);
        std::vector<float> next = s.take_spare();
        next.reserve(static_cast<std::size_t>((s.part_frames + 1) * std::uint64_t{kHop} + kFrameLength));
        next.assign(s.buffer.begin() + static_cast<std::ptrdiff_t>(keep_from), s.buffer.end());
        s.submit(pick_end, std::exchange(s.buffer, std::move(next)));
        s.part_begin = pick_end;
    }
}

std::vector<Event> ParallelFingerprinter::finish_peaks() && {
    auto peaks = state_->finish_peaks();
    state_.reset();
    return peaks;
}

std::vector<Fingerprint> ParallelFingerprinter::finish() && {
    auto fingerprints = state_->finish();
    state_.reset();
    return fingerprints;
}

} // namespace vantorell_fingerprint
