// Property: vesk's payload reader, a streaming validator of its own, agrees
// with the JSON library on every input.
//
// - Acceptance, by the library's whole-document parse: the reader accepts
//   exactly the JSON objects that hold no NUL byte, and finds a subagent
//   exactly when the object has a top-level `agent_id`.
// - The reason for a rejection, by the library's own streaming pass over the
//   same bytes (the reader vesk had before): the first NUL byte when the
//   library read as far as that byte (it takes a NUL for the end of input),
//   else the byte where the library said the input stopped being JSON, else
//   that the value is not an object. The reason is always one short line.
//
// There is no deliberate difference: the byte order mark the library skips,
// its UTF-8 and surrogate rules and its rejection of numbers that overflow a
// double are all the reader's too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "payload.hpp"
#include "skip.hpp"

namespace {

// The input as the input iterator the library reads, noting how far it read.
class TrackedBytes {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    TrackedBytes() = default;
    TrackedBytes(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    char operator*() const {
        if (at_ + 1 > *furthest_) *furthest_ = at_ + 1;
        return *at_;
    }
    TrackedBytes& operator++() {
        ++at_;
        return *this;
    }
    TrackedBytes operator++(int) {
        TrackedBytes before = *this;
        ++at_;
        return before;
    }
    friend bool operator==(const TrackedBytes& left, const TrackedBytes& right) {
        return left.at_ == right.at_;
    }

private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

// What the library's streaming pass tells: where it stopped, and whether the
// top-level value is an object.
class Outline : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return event(); }
    bool boolean(bool) override { return event(); }
    bool number_integer(number_integer_t) override { return event(); }
    bool number_unsigned(number_unsigned_t) override { return event(); }
    bool number_float(number_float_t, const string_t&) override { return event(); }
    bool string(string_t&) override { return event(); }
    bool binary(binary_t&) override { return event(); }
    bool start_object(std::size_t) override {
        if (!started_) top_is_object_ = true;
        return event();
    }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return event(); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_byte_ = position;
        return false;
    }

    bool top_is_object() const noexcept { return top_is_object_; }
    std::size_t error_byte() const noexcept { return error_byte_; }

private:
    bool event() {
        started_ = true;
        return true;
    }

    bool started_ = false;
    bool top_is_object_ = false;
    std::size_t error_byte_ = 0;
};

// The reason the reader must give for `text`, or nothing when it must accept it.
std::string expected_reason(std::string_view text) {
    const char* furthest = text.data();
    Outline outline;
    const bool parsed =
        nlohmann::json::sax_parse(TrackedBytes(text.data(), &furthest),
                                  TrackedBytes(text.data() + text.size(), &furthest), &outline);
    const std::size_t read = static_cast<std::size_t>(furthest - text.data());
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos && nul < read) {
        return "standard input holds a NUL byte (byte " + std::to_string(nul + 1) + ")";
    }
    if (!parsed)
        return "standard input is not JSON (byte " + std::to_string(outline.error_byte()) + ")";
    if (!outline.top_is_object()) return "standard input is not a JSON object";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor, as vesk gives it standard input.
    static const int fd = ::memfd_create("payload", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

    std::optional<vesk::Payload> payload;
    std::string reason;
    try {
        payload = vesk::read_payload(fd);
    } catch (const vesk::Skip& skip) {
        reason = skip.reason;
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool valid = text.find('\0') == std::string_view::npos && document.is_object();
    const std::string expected = expected_reason(text);
    // The library's two readings must agree, or the reference itself is wrong.
    if (valid != expected.empty()) std::abort();

    if (payload.has_value() != valid) std::abort();
    if (payload && payload->names_a_subagent != document.contains("agent_id")) std::abort();
    if (!payload && reason != expected) std::abort();
    if (reason.find('\n') != std::string::npos || reason.size() > 200) std::abort();
    return 0;
}
