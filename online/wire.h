// What the service clients share on the wire (internal to the online component): the boundary of
// a multipart form and the strict reading of a JSON reply.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vantorell_online::wire {

// A boundary nobody can predict: "vantorell" and 128 random bits in hexadecimal.
std::string random_boundary();

// True when `value`, placed as the content of a part, would end that part early.
bool breaks_out(std::string_view value, std::string_view boundary);

// A fresh boundary that none of `values` can break out of.
std::string boundary_for(std::initializer_list<std::string_view> values);

// The whole text as one JSON value: white space (blank, tab, line feed, carriage return) around it
// is allowed, anything else after it is not, and no object may name a key twice. None when the
// text is not such a value. The reading takes time and memory linear in the text's length,
// whatever its shape (an array of millions of empty objects, nesting a million deep).
std::optional<nlohmann::json> parse_strict(std::string_view text);

// The text with the user information ("name:password@") of every "scheme://" address in it
// dropped; addresses without one and all other text are left as they are.
std::string without_userinfo(std::string_view text);

// How long a shown service text may be.
inline constexpr std::size_t shown_limit = vantorell_base::line_limit;

// A text from or about a service made fit to show: every non-empty secret replaced by
// "(hidden)" (longest first), user information dropped from addresses, and made one line of at
// most `limit` characters by vantorell_base::one_line.
std::string shown(std::string_view text, std::vector<std::string> secrets, std::size_t limit = shown_limit);

// How long a name the service gives (an artist, a title, an album) may be once it is taken in.
inline constexpr std::size_t name_limit = vantorell_base::line_limit;

// A text of a service's reply (a name, an address) as the program keeps it: ill-formed UTF-8
// replaced, every control character (C0, DEL, C1) and line or paragraph separator made a space,
// every bidirectional formatting mark (which would reorder what a console, a text list or a CUE
// sheet shows after it) left out, white space trimmed, and cut to `limit` characters, "…"
// marking a cut. Rows copy these texts and sidecars store them, so a reply of megabytes must
// not reach them whole.
std::string service_text(std::string_view text, std::size_t limit = name_limit);

}  // namespace vantorell_online::wire
