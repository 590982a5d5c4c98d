#include "payload.hpp"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "skip.hpp"

namespace vesk {
namespace {

// Bytes of a descriptor, read with read(2) as the parser asks for them. It
// notes the first NUL byte, which the JSON reader would take for the end of
// its input, and a read error, which would look like the end of input.
class InputReader {
public:
    explicit InputReader(int fd) : fd_(fd) {}

    bool at_end() {
        if (next_ < filled_) return false;
        if (ended_) return true;
        for (;;) {
            const ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
            if (count > 0) {
                next_ = 0;
                filled_ = static_cast<std::size_t>(count);
                return false;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) error_ = errno;
            ended_ = true;
            return true;
        }
    }
    char current() {
        const char byte = buffer_[next_];
        if (byte == '\0' && !nul_at_) nul_at_ = consumed_ + 1;
        return byte;
    }
    void advance() {
        ++next_;
        ++consumed_;
    }

    int error() const noexcept { return error_; }
    // The 1-based position of the first NUL byte the parser was given.
    std::optional<std::size_t> nul_at() const noexcept { return nul_at_; }

private:
    int fd_;
    char buffer_[65536];
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    std::size_t consumed_ = 0;
    bool ended_ = false;
    int error_ = 0;
    std::optional<std::size_t> nul_at_;
};

// The input iterator the JSON reader takes; the default one is the end.
class ByteIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ByteIterator() = default;
    explicit ByteIterator(InputReader& reader) : reader_(&reader) {}

    char operator*() const { return reader_->current(); }
    ByteIterator& operator++() {
        reader_->advance();
        return *this;
    }
    ByteIterator operator++(int) {
        ByteIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const ByteIterator& left, const ByteIterator& right) {
        return left.at_end() == right.at_end();
    }

private:
    bool at_end() const { return reader_ == nullptr || reader_->at_end(); }

    InputReader* reader_ = nullptr;
};

// Looks only at the shape of the top level and its keys.
class PayloadShape : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1 && name == "agent_id") names_a_subagent_ = true;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // The position alone: the exception's text quotes the offending token,
    // which may be any length (a number of a megabyte, say).
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        error_byte_ = position;
        return false;
    }

    bool top_is_object() const noexcept { return top_is_object_; }
    bool names_a_subagent() const noexcept { return names_a_subagent_; }
    std::optional<std::size_t> error_byte() const noexcept { return error_byte_; }

private:
    bool value() { return true; }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool names_a_subagent_ = false;
    std::optional<std::size_t> error_byte_;
};

}  // namespace

Payload read_payload(int fd) {
    InputReader reader(fd);
    PayloadShape shape;
    const bool parsed = nlohmann::json::sax_parse(ByteIterator(reader), ByteIterator(), &shape);
    if (reader.error() != 0) throw Skip{"cannot read standard input: " + errno_text(reader.error())};
    if (const auto at = reader.nul_at()) {
        throw Skip{"standard input holds a NUL byte (byte " + std::to_string(*at) + ")"};
    }
    if (!parsed) {
        throw Skip{"standard input is not JSON (byte " + std::to_string(shape.error_byte().value_or(0)) + ")"};
    }
    if (!shape.top_is_object()) throw Skip{"standard input is not a JSON object"};
    return Payload{shape.names_a_subagent()};
}

}  // namespace vesk
