/*
 * Turns sample formats and device errors into short text and orders formats by preference; nothing
 * here keeps state between calls.
 */
#include "capture/device.h"

namespace vantorell_capture::device {

std::string_view format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::DsdU8: return "dsdu8";
    case SampleFormat::DsdU16: return "dsdu16";
    case SampleFormat::DsdU32: return "dsdu32";
    }
    // Reached only for a value outside the enumerators, since each of them has its own case.
    return "?";
}

// Formats can tie, as I24 and I32 do at 1, so the rank alone does not give a strict order.
// Whatever is not listed, F64 and the unsigned formats included, shares the last rank.
int format_rank(SampleFormat format) {
    switch (format) {
    case SampleFormat::F32: return 0;
    case SampleFormat::I24:
    case SampleFormat::I32: return 1;
    case SampleFormat::I16: return 2;
    default: return 3;
    }
}

std::string DeviceError::text() const {
    // An error built with an empty message, as several in FakeHost are, falls through to the fixed
    // text of its kind.
    if (!message.empty()) return message;
    switch (kind) {
    case Kind::HostUnavailable: return "the audio host is unavailable";
    case Kind::DeviceNotAvailable: return "the requested device is no longer available";
    case Kind::InvalidArgument: return "the device does not support the requested stream configuration";
    case Kind::StreamFailed: return "the audio stream failed";
    case Kind::Backend: return "the audio device layer reported an error";
    }
    return "the audio device layer reported an error";
}

} // namespace vantorell_capture::device
