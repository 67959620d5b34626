#include "online/http.h"

#include <curl/curl.h>

#include <cstdio>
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
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Sink {
    std::string body;
    bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > max_body_bytes - sink->body.size()) {
        sink->too_long = true;
        return 0;  // aborts the transfer
    }
    try {
        sink->body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

std::size_t on_file_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const std::size_t n = std::fread(buffer, 1, size * count, file);
    if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
    return n;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<Reply, HttpError> send(const Request& request) {
    const auto fail = [&](HttpError::Kind kind, std::string_view reason) {
        return std::unexpected(HttpError{kind, fmt::format("{}: {}", request.url, reason)});
    };
    global_init();
    std::unique_ptr<CURL, Easy> curl(curl_easy_init());
    if (!curl) return fail(HttpError::Kind::NoReply, "could not start an HTTP client");
    CURL* c = curl.get();

    char message[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    curl_slist* raw_headers = nullptr;
    for (const Header& h : request.headers) {
        if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
            curl_slist_free_all(raw_headers);
            return fail(HttpError::Kind::NoReply, fmt::format("the header \"{}\" is not a single line",
                                                              vantorell_base::lossy_utf8(h.name)));
        }
        raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    // The body goes out at once rather than after the server's leave to continue.
    if (request.method == Method::Post) raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, List> headers(raw_headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<std::FILE, CloseFile> upload;
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (const auto* bytes = std::get_if<std::string>(&request.body)) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes->data());
        } else if (const auto* path = std::get_if<std::filesystem::path>(&request.body)) {
            upload.reset(std::fopen(path->c_str(), "rb"));
            std::error_code ec;
            const auto size = upload ? std::filesystem::file_size(*path, ec) : 0;
            if (!upload || ec) {
                const auto io = upload ? vantorell_base::IoError::from_errno(ec.value())
                                       : vantorell_base::IoError::last();
                return fail(HttpError::Kind::NoReply,
                            fmt::format("could not read {}: {}", vantorell_base::path_text(*path), io.text()));
            }
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_file_read);
            curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        } else {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        const std::string reason = message[0] != '\0' ? std::string(message) : curl_easy_strerror(code);
        if (sink.too_long) {
            return fail(HttpError::Kind::Unreadable,
                        fmt::format("the reply is longer than {} bytes", max_body_bytes));
        }
        // A final status line arrived: the reply exists but its body did not come through.
        return fail(status >= 200 ? HttpError::Kind::Unreadable : HttpError::Kind::NoReply,
                    vantorell_base::lossy_utf8(reason));
    }
    return Reply{status, vantorell_base::lossy_utf8(sink.body)};
}

}  // namespace vantorell_online::http
