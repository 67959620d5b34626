/*
 * Performs one blocking HTTP exchange per call of send, on a libcurl handle made for it. send sets
 * the options and runs curl_easy_perform, which calls back into on_body for reply bytes, a read
 * callback for file or pieced bodies, and on_progress for reports and limits. A callback can only
 * tell curl to stop, so it leaves the reason in Sink, Pieces or Watch. These live on send's stack
 * for the whole transfer, and send looks at them before it falls back on curl's own error code.
 */
#include "online/http.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace vantorell_online::http {
namespace {

struct Easy {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct List {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What on_body shares with send: the bytes gathered or counted, and why it stopped. curl itself
// reports just a generic write error when a callback refuses data.
struct Sink {
    std::string body;
    bool too_long = false;
    // Lets on_body ask for the status, which decides between file and memory.
    CURL* curl = nullptr;
    std::optional<FileSink> file;
    // Grows only by pieces written in full and never passes file->max_bytes, so the subtraction in
    // to_file cannot wrap.
    std::uint64_t written = 0;
    bool file_too_long = false;
    std::optional<vantorell_base::IoError> write_failure;
};

// Writes a body piece to the file sink; false when it must stop.
bool to_file(Sink& sink, const char* data, std::size_t n) {
    // Compares with the room left, since written + n could overflow. With max_bytes 100 and
    // written 90, a piece of 10 passes; a piece of 11 is refused whole, before any of it is
    // written.
    if (n > sink.file->max_bytes - sink.written) {
        sink.file_too_long = true;
        return false;
    }
    // write may take only part of a piece, so the rest is offered again from `done`.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(sink.file->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            // Taken straight after the failed call, before another call can change errno.
            sink.write_failure = vantorell_base::IoError::last();
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    sink.written += n;
    return true;
}

// curl's write callback. Returning fewer bytes than were offered ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->file) {
        // Only a status below 400 goes to the file. With `into` set, the body of a 404 still lands
        // in memory, so the caller can read the server's explanation and the file gets none of it.
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 400) return to_file(*sink, data, n) ? n : 0;
    }
    // body.size() never exceeds the limit, so the subtraction cannot wrap, and a body of exactly
    // max_body_bytes still fits.
    if (n > max_body_bytes - sink->body.size()) {
        sink->too_long = true;
        return 0;  // aborts the transfer
    }
    // append may throw when memory runs out, and an exception must not unwind through curl's C
    // frames.
    try {
        sink->body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// fread gives 0 both at the end of the file and on an error. Without the ferror test a failed read
// would look to curl like the end of the body.
std::size_t on_file_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const std::size_t n = std::fread(buffer, 1, size * count, file);
    if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
    return n;
}

// Feeds a Streamed body to curl piece by piece.
struct Pieces {
    // Points into the caller's Request, which outlives the transfer.
    const Streamed* body = nullptr;
    // One position runs through all three pieces. With a head of 5 bytes and a size of 200000,
    // positions 0 to 4 are head, 5 to 200004 are file, and the tail starts at 200005.
    std::uint64_t at = 0;  // bytes handed to curl so far
    std::optional<vantorell_base::IoError> failure;
};

// Fills curl's buffer from whichever piece `at` falls in; one call can finish the head and go on
// into the file. A return of 0 tells curl that the body is complete.
std::size_t on_pieces_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Pieces*>(user);
    const Streamed& b = *p->body;
    const std::size_t room = size * count;
    std::size_t n = 0;
    while (n < room) {
        const std::uint64_t file_end = b.head.size() + b.size;
        if (p->at < b.head.size()) {
            const std::size_t k = std::min<std::uint64_t>(room - n, b.head.size() - p->at);
            std::memcpy(buffer + n, b.head.data() + p->at, k);
            n += k;
            p->at += k;
        } else if (p->at < file_end) {
            const std::size_t want = std::min<std::uint64_t>(room - n, file_end - p->at);
            // pread takes the offset from `at` and leaves the descriptor's own position alone, so
            // the same descriptor can serve another request without rewinding.
            const ssize_t got = ::pread(b.fd, buffer + n, want, static_cast<off_t>(p->at - b.head.size()));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the file ended before `size` bytes. The announced Content-Length can then
            // no longer be met, so the request is aborted rather than sent short.
            if (got <= 0) {
                const auto why = got < 0 ? vantorell_base::IoError::last().text()
                                         : std::string("it ended before all of it was sent");
                p->failure = vantorell_base::IoError::with_message(
                    fmt::format("could not read {}: {}", vantorell_base::path_text(b.path), why));
                return CURL_READFUNC_ABORT;
            }
            n += static_cast<std::size_t>(got);
            p->at += static_cast<std::uint64_t>(got);
            break;  // hand over what the file gave; curl asks again
        } else {
            const std::uint64_t tail_at = p->at - file_end;
            // Past the last byte: return what this call gathered, or 0 to end the body.
            if (tail_at >= b.tail.size()) break;
            const std::size_t k = std::min<std::uint64_t>(room - n, b.tail.size() - tail_at);
            std::memcpy(buffer + n, b.tail.data() + tail_at, k);
            n += k;
            p->at += k;
        }
    }
    return n;
}

// Reports progress and watches for a stalled transfer.
struct Watch {
    using Clock = std::chrono::steady_clock;
    const Request* request = nullptr;
    std::uint64_t to_send = 0;
    // The stall window: when it began, and in window_bytes the total moved by then. Both are
    // always reset together.
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_bytes = 0;
    // Empty until on_progress first sees the whole body sent with no reply bytes yet.
    std::optional<Clock::time_point> body_out_at;
    bool stalled = false;
    bool reply_late = false;
    Clock::time_point started = Clock::now();
    std::chrono::milliseconds allowed{0};  // by the sized limit, as far as the length is known
    bool overdue = false;
};

// The time a transfer of `bytes` may take under `limit`.
std::chrono::milliseconds allowed_time(const SizedLimit& limit, std::uint64_t bytes) {
    // A rate of zero means the floor alone, and must not reach the division.
    if (limit.bytes_per_second == 0) return limit.floor;
    // Whole seconds and the remainder are scaled separately, so bytes * 1000 is never formed. 2500
    // bytes at 1000 a second give 2 * 1000 + 500 * 1000 / 1000 = 2500 ms.
    const std::uint64_t ms = bytes / limit.bytes_per_second * 1000 + bytes % limit.bytes_per_second * 1000 / limit.bytes_per_second;
    // The cap at half the range leaves room to add the floor without signed overflow.
    return limit.floor + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(ms, INT64_MAX / 2)));
}

// curl's progress callback; a non-zero return ends the transfer. curl also calls it while nothing
// moves, which is how the limits can fire on a silent connection. The order is report, sized
// limit, wait for the reply, then stall.
int on_progress(void* user, curl_off_t to_receive, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* w = static_cast<Watch*>(user);
    const Request& r = *w->request;
    const auto now = Watch::Clock::now();
    if (r.progress) {
        // A throwing callback is ignored: the exception must not pass through curl, and progress
        // has no say in whether the transfer goes on.
        try {
            r.progress(Progress{static_cast<std::uint64_t>(sent), w->to_send, static_cast<std::uint64_t>(received),
                                static_cast<std::uint64_t>(to_receive)});
        } catch (...) {
        }
    }
    if (r.sized) {
        // Worked out anew on each call, because to_receive is 0 until the reply's length is known.
        // With a floor of 10 s and 1000 bytes a second, a 5000-byte body allows 15 s; once a
        // 20000-byte reply is announced, that becomes 35 s.
        w->allowed = allowed_time(*r.sized, w->to_send + static_cast<std::uint64_t>(std::max<curl_off_t>(to_receive, 0)));
        if (now - w->started > w->allowed) {
            w->overdue = true;
            return 1;
        }
    }
    if (!r.stall) return 0;
    const std::uint64_t moved = static_cast<std::uint64_t>(sent) + static_cast<std::uint64_t>(received);
    // to_send > 0 keeps requests without a body out of this branch; for them the stall limit runs
    // from the start.
    if (r.reply_wait.count() > 0 && w->to_send > 0 && static_cast<std::uint64_t>(sent) >= w->to_send &&
        received == 0) {
        // The body is out; the server is working on its answer.
        if (!w->body_out_at) w->body_out_at = now;
        if (now - *w->body_out_at > r.reply_wait) {
            w->reply_late = true;
            return 1;
        }
        // Moving the window along keeps this wait out of the stall count, so the reply gets a full
        // window once it starts to flow.
        w->window_start = now;
        w->window_bytes = moved;
        return 0;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(r.stall->time).count();
    // The bytes a full window must move: 1024 a second over 500 ms need 512. Seconds are a double
    // so that parts of a second count.
    const double needed = static_cast<double>(r.stall->bytes_per_second) * seconds;
    // A window closes as soon as enough has moved, and the next starts from zero, so an early
    // burst earns no credit for a later silence. Only a window that runs its full time without
    // reaching `needed` is a stall.
    if (static_cast<double>(moved - w->window_bytes) >= needed) {
        w->window_start = now;
        w->window_bytes = moved;
    } else if (now - w->window_start >= r.stall->time) {
        w->stalled = true;
        return 1;
    }
    return 0;
}

// Either character alone counts, since a header holding one could spill into a further header
// line.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A request can still run on a detached thread when the program ends (the release check, an upload
// when the window closes). The TLS library's own clean-up at exit would free what that request is
// reading; a process that ends needs no clean-up, so the library is told to skip it. This has to be
// its first initialisation, hence at load time.
const bool tls_kept_until_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// send may be called from several threads at once; call_once lets one of them initialise curl
// while the others wait.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why a transfer failed, for someone who is not a developer: what happened, not the library's
// message, which names the address, the port and its own terms.
const char* plain_reason(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "its address could not be found";
    case CURLE_COULDNT_CONNECT: return "no connection could be made";
    case CURLE_OPERATION_TIMEDOUT: return "it did not answer in time";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return "a secure connection could not be made";
    case CURLE_GOT_NOTHING: return "the connection closed without an answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return "the connection broke off";
    case CURLE_WEIRD_SERVER_REPLY: return "the answer could not be understood";
    default: return "the connection failed";
    }
}

}  // namespace

std::expected<Reply, HttpError> send(const Request& request) {
    // `plain` starts out equal to the reason without the address. Only the generic failure at the
    // end of send replaces it.
    const auto fail = [&](HttpError::Kind kind, std::string_view reason) {
        return std::unexpected(
            HttpError{kind, fmt::format("{}: {}", request.url, reason), std::nullopt, std::string(reason)});
    };
    global_init();
    std::unique_ptr<CURL, Easy> curl(curl_easy_init());
    if (!curl) return fail(HttpError::Kind::NoReply, "could not start an HTTP client");
    CURL* c = curl.get();

    // Zeroed, so an empty first character after a failure shows that curl left no message.
    char message[CURL_ERROR_SIZE] = {};
    Sink sink;
    sink.curl = c;
    sink.file = request.into;
    if (request.into) {
        // A stated length above the cap ends the request before any of the body is written.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.into->max_bytes));
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary reply with its 3xx status. As that is below 400, its
    // body goes to the file when `into` is set.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals belong to the whole process, so curl must not use them for timeouts while other
    // threads run.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (!request.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
        // Clears the default certificate directory, which would otherwise be trusted alongside
        // ca_file.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    curl_slist* raw_headers = nullptr;
    for (const Header& h : request.headers) {
        if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
            // The list has no owner until the unique_ptr below takes it, so this early return
            // frees the headers added so far.
            curl_slist_free_all(raw_headers);
            return fail(HttpError::Kind::NoReply, fmt::format("the header \"{}\" is not a single line",
                                                              vantorell_base::lossy_utf8(h.name)));
        }
        // curl_slist_append copies the string, so the formatted temporary may go.
        raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    // The body goes out at once rather than after the server's leave to continue.
    if (request.method == Method::Post) raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, List> headers(raw_headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // Declared outside the branches, as the file must stay open until curl_easy_perform returns.
    std::unique_ptr<std::FILE, CloseFile> upload;
    Pieces pieces;
    std::uint64_t to_send = 0;
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (const auto* bytes = std::get_if<std::string>(&request.body)) {
            to_send = bytes->size();
            // The explicit size lets a body contain zero bytes: "hello\0there" goes out as 11
            // bytes, not 5. curl does not copy POSTFIELDS, so it reads straight from the request.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes->data());
        } else if (const auto* path = std::get_if<std::filesystem::path>(&request.body)) {
            upload.reset(std::fopen(path->c_str(), "rb"));
            std::error_code ec;
            // The size is not asked for when fopen failed, so errno still holds fopen's reason for
            // IoError::last() below.
            const auto size = upload ? std::filesystem::file_size(*path, ec) : 0;
            if (!upload || ec) {
                const auto io = upload ? vantorell_base::IoError::from_errno(ec.value())
                                       : vantorell_base::IoError::last();
                auto error = fail(HttpError::Kind::Local,
                                  fmt::format("could not read {}: {}", vantorell_base::path_text(*path), io.text()));
                error.error().io = io;
                return error;
            }
            to_send = size;
            // Null POSTFIELDS makes curl fetch the body through the read callback.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_file_read);
            curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        } else if (const auto* streamed = std::get_if<Streamed>(&request.body)) {
            pieces.body = streamed;
            to_send = streamed->head.size() + streamed->size + streamed->tail.size();
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(to_send));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_pieces_read);
            curl_easy_setopt(c, CURLOPT_READDATA, &pieces);
            // Large bodies: fewer, larger reads and writes than the 64 KiB default.
            curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        } else {
            // An empty body is set explicitly; with POST alone curl would turn to its default read
            // callback, which reads standard input.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    // Created just before the transfer, because its clocks start on construction.
    Watch watch;
    watch.request = &request;
    watch.to_send = to_send;
    // curl leaves progress calls off by default; they are switched on only when something here
    // needs them.
    if (request.progress || request.stall || request.sized) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    }

    const CURLcode code = curl_easy_perform(c);
    // Stays 0 when no status line came. The checks below use 200 as the boundary because a 1xx
    // status is only interim, not an answer.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        const std::string reason = message[0] != '\0' ? std::string(message) : curl_easy_strerror(code);
        // The callbacks' own reasons come first; for those stops, `code` says only that a callback
        // ended the transfer.
        if (pieces.failure) {
            auto error = fail(HttpError::Kind::Local, pieces.failure->text());
            error.error().io = std::move(pieces.failure);
            return error;
        }
        if (watch.stalled) {
            return fail(status >= 200 ? HttpError::Kind::Unreadable : HttpError::Kind::NoReply,
                        fmt::format("the transfer stalled: fewer than {} bytes a second for {} seconds",
                                    request.stall->bytes_per_second,
                                    std::chrono::duration_cast<std::chrono::duration<double>>(request.stall->time).count()));
        }
        if (watch.overdue) {
            return fail(status >= 200 ? HttpError::Kind::Unreadable : HttpError::Kind::NoReply,
                        fmt::format("the transfer took longer than the {} seconds it was allowed",
                                    std::chrono::duration_cast<std::chrono::seconds>(watch.allowed).count()));
        }
        if (watch.reply_late) {
            return fail(HttpError::Kind::NoReply,
                        fmt::format("no reply within {} seconds of sending",
                                    std::chrono::duration_cast<std::chrono::seconds>(request.reply_wait).count()));
        }
        if (sink.write_failure) {
            auto error = fail(HttpError::Kind::Local, fmt::format("could not write the reply: {}", sink.write_failure->text()));
            error.error().io = std::move(sink.write_failure);
            return error;
        }
        // Two ways to the same limit: on_body counted too many bytes, or curl saw an announced
        // length above MAXFILESIZE.
        if (sink.file_too_long || code == CURLE_FILESIZE_EXCEEDED) {
            return fail(HttpError::Kind::Unreadable,
                        fmt::format("the reply is larger than {} bytes", request.into ? request.into->max_bytes : 0));
        }
        if (sink.too_long) {
            return fail(HttpError::Kind::Unreadable,
                        fmt::format("the reply is longer than {} bytes", max_body_bytes));
        }
        // A final status line arrived: the reply exists but its body did not come through.
        auto error = fail(status >= 200 ? HttpError::Kind::Unreadable : HttpError::Kind::NoReply,
                          vantorell_base::lossy_utf8(reason));
        error.error().plain = plain_reason(code);
        return error;
    }
    Reply reply{status, vantorell_base::lossy_utf8(sink.body), sink.written, {}, false};
    // The string belongs to the handle, so it is copied before the handle is freed; it is null
    // when the reply had no such header.
    if (const char* type = nullptr; curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        reply.content_type = type;
    }
    // curl gives -1 for an unknown length, so a stated length of 0 still counts as a marked end.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_header* coding = nullptr;
    // Searches within the lowercased value, so "gzip, Chunked" matches too.
    const bool chunked = curl_easy_header(c, "Transfer-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK &&
                         vantorell_base::ascii_lower(coding->value).find("chunked") != std::string::npos;
    reply.end_marked = length >= 0 || chunked;
    return reply;
}

}  // namespace vantorell_online::http
