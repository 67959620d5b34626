#include "fingerprint/index_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error.h"
#include "fingerprint/index_format.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_base::IoError;
using namespace index_format;

static_assert(PostingRecords::kRecordSize == kPostingRecord);

// Hashes below this are found through a table indexed by hash (4 bytes a hash); fingerprints'
// hashes lie far below it. A file with larger ones is searched by halving.
constexpr std::uint32_t kDirectHashes = std::uint32_t{1} << 20;

// Reads the file from start to end through one buffer, failing where Index::load's reader fails.
// Checking a big library means reading every hash record's head, one on nearly every page of the
// file: streaming the file past them costs what reading it costs, where touching every page of
// the mapping costs a page-table fill per page (far more under some virtual machines).
class StreamReader {
public:
    static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

    StreamReader(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(kBufferSize) {}

    bool at_end() const { return at_end_; }
    // What the rest of the file can still hold, in bytes.
    std::uint64_t remaining() const { return size_ > position_ ? size_ - position_ : 0; }
    std::uint64_t position() const { return position_; }

    std::expected<void, FingerprintError> read_exact(char* out, std::size_t count) { return take(out, count); }

    template <class T>
    std::expected<T, FingerprintError> read() {
        T value{};
        if (auto ok = take(reinterpret_cast<char*>(&value), sizeof value); !ok) return std::unexpected(ok.error());
        return value;
    }

    // Passes over `count` bytes; a file that ends first is an error.
    std::expected<void, FingerprintError> skip(std::uint64_t count) { return take(nullptr, count); }

private:
    // Takes `count` bytes, copying them to `out` unless it is null.
    std::expected<void, FingerprintError> take(char* out, std::uint64_t count) {
        while (count > 0) {
            if (begin_ == end_) {
                if (auto filled = fill(); !filled) return filled;
                if (begin_ == end_) {
                    at_end_ = true;
                    return std::unexpected(IoError::with_message(kEndOfFile));
                }
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
            if (out != nullptr) {
                std::memcpy(out, buffer_.data() + begin_, n);
                out += n;
            }
            begin_ += n;
            position_ += n;
            count -= n;
        }
        return {};
    }

    std::expected<void, FingerprintError> fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::last());
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return {};
        }
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::expected<IndexView, FingerprintError> IndexView::open(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(IoError::last());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());

    IndexView view;
    StreamReader in(fd.get(), static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
    if (auto ok = read_magic(in, path); !ok) return std::unexpected(ok.error());

#define TRY_READ(name, expr)                                       \
    auto name = (expr);                                            \
    if (!name) return std::unexpected(std::move(name).error())

    TRY_READ(version, in.read<std::uint32_t>());
    (void)version;

    TRY_READ(track_count, in.read<std::uint32_t>());
    view.tracks_.tracks_.reserve(std::min<std::uint64_t>(*track_count, in.remaining() / kMinTrackRecord));
    for (std::uint32_t i = 0; i < *track_count; ++i) {
        TRY_READ(track, read_track(in));
        view.tracks_.file_track(std::move(*track));
    }

    TRY_READ(hash_count, in.read<std::uint32_t>());
    view.lists_.reserve(std::min<std::uint64_t>(*hash_count, in.remaining() / kMinHashRecord));
    bool ascending = true;
    for (std::uint32_t i = 0; i < *hash_count; ++i) {
        TRY_READ(hash, in.read<std::uint32_t>());
        TRY_READ(count, in.read<std::uint32_t>());
        const std::uint64_t offset = in.position();
        if (auto ok = in.skip(std::uint64_t{*count} * kPostingRecord); !ok) return std::unexpected(ok.error());
        // An empty record adds nothing, as in a loaded index.
        if (*count == 0) continue;
        if (!view.lists_.empty() && view.lists_.back().hash >= *hash) ascending = false;
        view.lists_.push_back({*hash, *count, offset});
    }
#undef TRY_READ

    // Files this program writes list each hash once, in ascending order. Any other order loads
    // too: the last record of a hash is the one that counts.
    if (!ascending) {
        std::ranges::stable_sort(view.lists_, {}, &List::hash);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < view.lists_.size(); ++i) {
            if (i + 1 < view.lists_.size() && view.lists_[i + 1].hash == view.lists_[i].hash) continue;
            view.lists_[kept++] = view.lists_[i];
        }
        view.lists_.resize(kept);
    }
    // The lists are read where they lie. Checked as the file was read: the same file, since a save
    // puts a new file in the library's place and leaves this one as it was.
    if (!view.lists_.empty()) {
        const std::size_t size = static_cast<std::size_t>(in.position());
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (at == MAP_FAILED) return std::unexpected(IoError::last());
        view.bytes_ = static_cast<const char*>(at);
        view.size_ = size;
    }
    for (const List& list : view.lists_) view.fingerprints_ += list.count;
    if (!view.lists_.empty() && view.lists_.back().hash < kDirectHashes) {
        view.by_hash_.assign(std::size_t{view.lists_.back().hash} + 1, 0);
        for (std::size_t i = 0; i < view.lists_.size(); ++i) {
            view.by_hash_[view.lists_[i].hash] = static_cast<std::uint32_t>(i + 1);
        }
    }
    return view;
}

PostingRecords IndexView::postings(std::uint32_t hash) const {
    const List* list = nullptr;
    if (!by_hash_.empty()) {
        if (hash < by_hash_.size() && by_hash_[hash] != 0) list = &lists_[by_hash_[hash] - 1];
    } else {
        const auto it = std::ranges::lower_bound(lists_, hash, {}, &List::hash);
        if (it != lists_.end() && it->hash == hash) list = &*it;
    }
    if (list == nullptr) return {};
    return {bytes_ + list->offset, list->count};
}

IndexView::IndexView(IndexView&& other) noexcept { *this = std::move(other); }

IndexView& IndexView::operator=(IndexView&& other) noexcept {
    if (this == &other) return *this;
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    tracks_ = std::move(other.tracks_);
    lists_ = std::move(other.lists_);
    by_hash_ = std::move(other.by_hash_);
    fingerprints_ = std::exchange(other.fingerprints_, 0);
    return *this;
}

IndexView::~IndexView() { release(); }

void IndexView::release() {
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), size_);
    bytes_ = nullptr;
    size_ = 0;
}

} // namespace vantorell_fingerprint
