#include "payload.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "retry_on_eintr.hpp"
#include "skip.hpp"
#include "utf8_decoder.hpp"

// The payload is checked in one pass over the bytes as they are read, by a
// lexer and a parser that are both plain state machines: nothing of the input
// is kept but the first bytes of the current string (enough to recognise
// `agent_id`), the first digits of the current number (enough to tell whether
// it overflows a double) and one bit per open array or object. A payload of
// any size or shape reads in a fixed amount of memory plus depth / 8 bytes,
// and nesting costs no stack.
//
// What it accepts, and where it says the input stops being JSON, are those of
// the JSON library that vesk uses for its output: an optional UTF-8 byte order
// mark, the grammar of RFC 8259, strings of well-formed UTF-8 whose \u escapes
// pair their surrogates, and no number whose value overflows a double. An error
// is reported at the byte where the library reports it: at the offending byte
// for a malformed token, at the last byte of a well-formed token that is not
// allowed where it stands, one past the last byte for an input that ends
// early. vesk's own rule comes on top: a NUL byte read anywhere ends the
// reading with its own message.

namespace vesk {
namespace {

constexpr std::size_t READ_SIZE = 65536;

[[noreturn]] void not_json(std::uint64_t byte) {
    throw Skip{"standard input is not JSON (byte " + std::to_string(byte) + ")"};
}

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(unsigned char byte) {
    if (is_digit(byte)) return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

// Enough of a number to tell whether its value overflows a double, which the
// JSON library rejects. The value is 0.DIGITS x 10^power, power being the
// decimal point's place plus the exponent. Below 10^308 it is finite, from
// 10^309 up it overflows; in between, the largest double's rounding boundary,
// 2^1024 - 2^970, has 309 significant digits, so the first KEPT digits and
// whether any digit dropped after them is not zero decide exactly, converted
// as the library converts the whole number.
class NumberMagnitude {
public:
    void reset() {
        kept_ = 0;
        dropped_nonzero_ = false;
        significant_ = false;
        point_ = 0;
        exponent_ = 0;
        exponent_negative_ = false;
    }
    // A digit of the integer part after a first digit that is not zero.
    void integer_digit(unsigned char digit) {
        significant_ = true;
        keep(digit);
        if (point_ < CAP) ++point_;
    }
    void fraction_digit(unsigned char digit) {
        if (significant_) {
            keep(digit);
        } else if (digit == '0') {
            if (point_ > -CAP) --point_;
        } else {
            significant_ = true;
            keep(digit);
        }
    }
    void exponent_negative() { exponent_negative_ = true; }
    void exponent_digit(unsigned char digit) {
        exponent_ = exponent_ < CAP / 10 ? exponent_ * 10 + (digit - '0') : CAP;
    }

    bool overflows() const {
        if (!significant_) return false;  // zero, however written
        const std::int64_t power = point_ + (exponent_negative_ ? -exponent_ : exponent_);
        if (power != 309) return power > 309;
        std::string reduced = "0." + std::string(digits_, kept_);
        if (dropped_nonzero_) reduced += '1';
        reduced += "e" + std::to_string(power);
        return std::isinf(std::strtod(reduced.c_str(), nullptr));
    }

private:
    static constexpr std::size_t KEPT = 400;
    // Far beyond any input's length, and small enough that point + exponent
    // cannot overflow.
    static constexpr std::int64_t CAP = 1'000'000'000'000'000'000;

    void keep(unsigned char digit) {
        if (kept_ < KEPT) {
            digits_[kept_++] = static_cast<char>(digit);
        } else if (digit != '0') {
            dropped_nonzero_ = true;
        }
    }

    char digits_[KEPT] = {};
    std::size_t kept_ = 0;
    bool dropped_nonzero_ = false;
    bool significant_ = false;
    std::int64_t point_ = 0;
    std::int64_t exponent_ = 0;
    bool exponent_negative_ = false;
};

// Checks that the bytes fed to it are exactly one JSON value and notes the
// top level's shape and keys.
class PayloadScanner {
public:
    // Takes the next bytes of the input; throws Skip at the first NUL byte or
    // at the first byte where the input can no longer be JSON.
    void feed(const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            ++position_;
            if (bytes[i] == '\0') {
                throw Skip{"standard input holds a NUL byte (byte " + std::to_string(position_) +
                           ")"};
            }
            step(bytes[i]);
        }
    }

    // The end of input; throws Skip unless the bytes were one JSON object.
    Payload finish() {
        switch (lex_) {
            case Lex::Start:
            case Lex::Between: break;
            case Lex::Zero:
            case Lex::Integer:
            case Lex::Fraction:
            case Lex::ExponentDigits: end_number(position_); break;
            default: not_json(position_ + 1);
        }
        // The end counts as one byte more, as in the library's positions.
        token(Token::End, position_ + 1);
        if (!top_is_object_) throw Skip{"standard input is not a JSON object"};
        return Payload{names_a_subagent_};
    }

private:
    enum class Lex : std::uint8_t {
        Start,  // before the first byte: a byte order mark may come
        ByteOrderMark,
        Between,  // between tokens, where whitespace is skipped
        Literal,
        String,
        Escape,
        Hex,  // the four digits of a \u escape
        LowSurrogateBackslash,
        LowSurrogateU,
        Continuation,  // the continuation bytes of a UTF-8 sequence
        Minus,
        Zero,
        Integer,
        Point,
        Fraction,
        Exponent,
        ExponentSign,
        ExponentDigits,
    };
    enum class Token : std::uint8_t {
        BeginObject,
        EndObject,
        BeginArray,
        EndArray,
        Colon,
        Comma,
        String,
        Scalar,
        End
    };
    enum class Expect : std::uint8_t {
        Value,
        ValueOrEndArray,
        KeyOrEndObject,
        Key,
        Colon,
        CommaOrClose,
        End
    };

    void step(unsigned char byte) {
        switch (lex_) {
            case Lex::Start:
                if (byte == 0xEF) {
                    literal_ = "\xBB\xBF";
                    lex_ = Lex::ByteOrderMark;
                    return;
                }
                return between(byte);
            case Lex::ByteOrderMark:
                if (byte != static_cast<unsigned char>(*literal_)) not_json(position_);
                if (*++literal_ == '\0') lex_ = Lex::Between;
                return;
            case Lex::Between: return between(byte);
            case Lex::Literal:
                if (byte != static_cast<unsigned char>(*literal_)) not_json(position_);
                if (*++literal_ == '\0') {
                    lex_ = Lex::Between;
                    token(Token::Scalar, position_);
                }
                return;
            case Lex::String: return string_byte(byte);
            case Lex::Escape: return escape(byte);
            case Lex::Hex: return hex_digit(byte);
            case Lex::LowSurrogateBackslash:
                if (byte != '\\') not_json(position_);
                lex_ = Lex::LowSurrogateU;
                return;
            case Lex::LowSurrogateU:
                if (byte != 'u') not_json(position_);
                start_hex();
                return;
            case Lex::Continuation:
                if (byte < continuation_low_ || byte > continuation_high_) not_json(position_);
                key_byte(byte);
                continuation_low_ = utf8::CONTINUATION_LOW;
                continuation_high_ = utf8::CONTINUATION_HIGH;
                if (--continuation_left_ == 0) lex_ = Lex::String;
                return;
            default: return number_byte(byte);
        }
    }

    void between(unsigned char byte) {
        switch (byte) {
            case ' ':
            case '\t':
            case '\n':
            case '\r': lex_ = Lex::Between; return;
            case '{': lex_ = Lex::Between; return token(Token::BeginObject, position_);
            case '}': lex_ = Lex::Between; return token(Token::EndObject, position_);
            case '[': lex_ = Lex::Between; return token(Token::BeginArray, position_);
            case ']': lex_ = Lex::Between; return token(Token::EndArray, position_);
            case ':': lex_ = Lex::Between; return token(Token::Colon, position_);
            case ',': lex_ = Lex::Between; return token(Token::Comma, position_);
            case 't': return start_literal("rue");
            case 'f': return start_literal("alse");
            case 'n': return start_literal("ull");
            case '"':
                key_length_ = 0;
                lex_ = Lex::String;
                return;
            case '-':
                number_.reset();
                lex_ = Lex::Minus;
                return;
            case '0':
                number_.reset();
                lex_ = Lex::Zero;
                return;
            default:
                if (is_digit(byte)) {
                    number_.reset();
                    number_.integer_digit(byte);
                    lex_ = Lex::Integer;
                    return;
                }
                not_json(position_);
        }
    }

    void start_literal(const char* rest) {
        literal_ = rest;
        lex_ = Lex::Literal;
    }

    void string_byte(unsigned char byte) {
        if (byte == '"') {
            lex_ = Lex::Between;
            return token(Token::String, position_);
        }
        if (byte == '\\') {
            lex_ = Lex::Escape;
            return;
        }
        if (byte < 0x20) not_json(position_);  // control characters must be escaped
        if (byte < 0x80) return key_byte(byte);
        // The first byte of a multi-byte UTF-8 sequence fixes how many bytes
        // follow and the range of the next one (no overlong forms, no
        // surrogates, nothing past U+10FFFF): the shared lead-byte table.
        const utf8::Lead& lead = utf8::lead_of(byte);
        if (lead.length < 2) not_json(position_);  // 80..C1 and F5..FF start nothing
        continuation_left_ = lead.length - 1;
        continuation_low_ = lead.second_low;
        continuation_high_ = lead.second_high;
        key_byte(byte);
        lex_ = Lex::Continuation;
    }

    void escape(unsigned char byte) {
        lex_ = Lex::String;
        switch (byte) {
            case '"':
            case '\\':
            case '/': return key_byte(byte);
            case 'b': return key_byte('\b');
            case 'f': return key_byte('\f');
            case 'n': return key_byte('\n');
            case 'r': return key_byte('\r');
            case 't': return key_byte('\t');
            case 'u': high_surrogate_ = 0; return start_hex();
            default: not_json(position_);
        }
    }

    void start_hex() {
        hex_digits_ = 0;
        code_unit_ = 0;
        lex_ = Lex::Hex;
    }

    void hex_digit(unsigned char byte) {
        const int value = hex_value(byte);
        if (value < 0) not_json(position_);
        code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(value);
        if (++hex_digits_ < 4) return;

        const bool high = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
        const bool low = code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF;
        if (high_surrogate_ != 0) {
            // A high surrogate must be followed by a low one.
            if (!low) not_json(position_);
            key_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_unit_ - 0xDC00));
            lex_ = Lex::String;
        } else if (high) {
            high_surrogate_ = code_unit_;
            lex_ = Lex::LowSurrogateBackslash;
        } else if (low) {
            not_json(position_);  // a low surrogate alone
        } else {
            key_code_point(code_unit_);
            lex_ = Lex::String;
        }
    }

    void number_byte(unsigned char byte) {
        switch (lex_) {
            case Lex::Minus:
                if (byte == '0') {
                    lex_ = Lex::Zero;
                } else if (is_digit(byte)) {
                    number_.integer_digit(byte);
                    lex_ = Lex::Integer;
                } else {
                    not_json(position_);
                }
                return;
            case Lex::Zero:
            case Lex::Integer:
                if (is_digit(byte) && lex_ == Lex::Integer) {
                    number_.integer_digit(byte);
                } else if (byte == '.') {
                    lex_ = Lex::Point;
                } else if (byte == 'e' || byte == 'E') {
                    lex_ = Lex::Exponent;
                } else {
                    return number_ended_by(byte);
                }
                return;
            case Lex::Point:
                if (!is_digit(byte)) not_json(position_);
                number_.fraction_digit(byte);
                lex_ = Lex::Fraction;
                return;
            case Lex::Fraction:
                if (is_digit(byte)) {
                    number_.fraction_digit(byte);
                } else if (byte == 'e' || byte == 'E') {
                    lex_ = Lex::Exponent;
                } else {
                    return number_ended_by(byte);
                }
                return;
            case Lex::Exponent:
                if (byte == '+' || byte == '-') {
                    if (byte == '-') number_.exponent_negative();
                    lex_ = Lex::ExponentSign;
                    return;
                }
                [[fallthrough]];
            case Lex::ExponentSign:
                if (!is_digit(byte)) not_json(position_);
                number_.exponent_digit(byte);
                lex_ = Lex::ExponentDigits;
                return;
            case Lex::ExponentDigits:
                if (is_digit(byte)) return number_.exponent_digit(byte);
                return number_ended_by(byte);
            default: return;
        }
    }

    // A number ends at the byte after it, which then starts what follows.
    void number_ended_by(unsigned char byte) {
        end_number(position_ - 1);
        between(byte);
    }

    void end_number(std::uint64_t at) {
        lex_ = Lex::Between;
        if (number_.overflows()) not_json(at);
        token(Token::Scalar, at);
    }

    // The first bytes of the current string, decoded: enough to tell whether
    // it is exactly `agent_id`.
    void key_byte(unsigned char byte) {
        if (key_length_ < sizeof key_) key_[key_length_] = static_cast<char>(byte);
        if (key_length_ <= sizeof key_) ++key_length_;
    }
    void key_code_point(std::uint32_t code_point) {
        if (code_point < 0x80) return key_byte(static_cast<unsigned char>(code_point));
        key_byte(0x80);  // any non-ASCII byte: the key is not `agent_id` any more
    }
    bool key_is_agent_id() const {
        return key_length_ == sizeof key_ && std::memcmp(key_, "agent_id", sizeof key_) == 0;
    }

    // The parser: each token arrives at the position of its last byte.
    void token(Token kind, std::uint64_t at) {
        switch (expect_) {
            case Expect::ValueOrEndArray:
                if (kind == Token::EndArray) return close();
                [[fallthrough]];
            case Expect::Value: return value(kind, at);
            case Expect::KeyOrEndObject:
                if (kind == Token::EndObject) return close();
                [[fallthrough]];
            case Expect::Key:
                if (kind != Token::String) not_json(at);
                if (open_.size() == 1 && key_is_agent_id()) names_a_subagent_ = true;
                expect_ = Expect::Colon;
                return;
            case Expect::Colon:
                if (kind != Token::Colon) not_json(at);
                expect_ = Expect::Value;
                return;
            case Expect::CommaOrClose: {
                const bool in_array = open_.back();
                if (kind == Token::Comma) {
                    expect_ = in_array ? Expect::Value : Expect::Key;
                    return;
                }
                if (kind != (in_array ? Token::EndArray : Token::EndObject)) not_json(at);
                return close();
            }
            case Expect::End:
                if (kind != Token::End) not_json(at);
                return;
        }
    }

    void value(Token kind, std::uint64_t at) {
        switch (kind) {
            case Token::BeginObject:
                if (open_.empty()) top_is_object_ = true;
                open_.push_back(false);
                expect_ = Expect::KeyOrEndObject;
                return;
            case Token::BeginArray:
                open_.push_back(true);
                expect_ = Expect::ValueOrEndArray;
                return;
            case Token::String:
            case Token::Scalar: return after_value();
            default: not_json(at);
        }
    }

    void close() {
        open_.pop_back();
        after_value();
    }

    void after_value() { expect_ = open_.empty() ? Expect::End : Expect::CommaOrClose; }

    std::uint64_t position_ = 0;  // of the byte being read, from 1
    Lex lex_ = Lex::Start;
    const char* literal_ = nullptr;  // the bytes a literal or byte order mark still needs
    unsigned char continuation_low_ = 0;
    unsigned char continuation_high_ = 0;
    int continuation_left_ = 0;
    int hex_digits_ = 0;
    std::uint32_t code_unit_ = 0;
    std::uint32_t high_surrogate_ = 0;
    char key_[8] = {};
    std::size_t key_length_ = 0;  // counts to one past sizeof key_ at most
    NumberMagnitude number_;

    Expect expect_ = Expect::Value;
    std::vector<bool> open_;  // one per open container: true for an array
    bool top_is_object_ = false;
    bool names_a_subagent_ = false;
};

}  // namespace

Payload read_payload(int fd) {
    PayloadScanner scanner;
    // On the heap: a hook may be started with a stack limit smaller than this.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_SIZE]);
    for (;;) {
        const auto count =
            primer::retry_on_eintr([&] { return ::read(fd, buffer.get(), READ_SIZE); });
        if (count > 0) {
            scanner.feed(buffer.get(), static_cast<std::size_t>(count));
        } else if (count == 0) {
            return scanner.finish();
        } else {
            throw Skip{"cannot read standard input: " + errno_text(errno)};
        }
    }
}

}  // namespace vesk
