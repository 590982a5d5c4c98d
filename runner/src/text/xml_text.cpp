/*
 * Turns arbitrary bytes into text that can stand in an XML document, as CDATA or as an attribute
 * value. Both builders start with replace_xml_forbidden, so their own steps work on valid UTF-8
 * without forbidden characters. CDATA text then passes through a writer that grows one string and
 * remembers where the current section began; attribute text is escaped in a single pass.
 */
#include "text/xml_text.hpp"

#include "testrun/utf8.hpp"

namespace testrun {
namespace {

constexpr std::string_view CDATA_OPEN = "<![CDATA[";
constexpr std::string_view CDATA_CLOSE = "]]>";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Bytes of a multi-byte UTF-8 character are 0x80 or above, so testing single bytes cannot hit the
// middle of one.
bool is_forbidden_control(unsigned char byte) {
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

// Builds the sections of a CDATA text, dropping an empty section that a pass
// opened and a pass closes (the wrapping's own first and last stay).
class CdataWriter {
public:
    CdataWriter() { text_ += CDATA_OPEN; }

    void add(char c) { text_ += c; }

    // Ends the current section, writes `between` outside any section and
    // opens the next.
    void break_section(std::string_view between) {
        // For the input of two line feeds, the second finds the section just opened still empty
        // and removes its opening, so the two references stand side by side. The flag spares the
        // very first section, even when empty.
        if (opened_by_pass_ && text_.size() == section_start_) {
            text_.resize(section_start_ - CDATA_OPEN.size());
        } else {
            text_ += CDATA_CLOSE;
        }
        text_ += between;
        text_ += CDATA_OPEN;
        section_start_ = text_.size();
        opened_by_pass_ = true;
    }

    std::string finish() && {
        text_ += CDATA_CLOSE;
        return std::move(text_);
    }

private:
    std::string text_;
    std::size_t section_start_ = CDATA_OPEN.size();
    bool opened_by_pass_ = false;
};

}  // namespace

std::string replace_xml_forbidden(std::string_view bytes) {
    const std::string decoded = decode_lossy(bytes);
    std::string text;
    text.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto byte = static_cast<unsigned char>(decoded[i]);
        if (is_forbidden_control(byte)) {
            // U+2400 + byte in UTF-8: E2 90 (80 + byte).
            text += "\xE2\x90";
            // ESC, 0x1B, gives the last byte 0x9B. One byte grows to three here, so the text can
            // outgrow the reserved size.
            text += static_cast<char>(0x80 + byte);
        } else if (std::string_view(decoded).substr(i, 3) == "\xEF\xBF\xBE" ||
                   std::string_view(decoded).substr(i, 3) == "\xEF\xBF\xBF") {
            // U+FFFE or U+FFFF: valid UTF-8, but not an XML character.
            text += REPLACEMENT_CHARACTER;
            i += 2;
        } else {
            text += decoded[i];
        }
    }
    return text;
}

std::string to_cdata(std::string_view bytes) {
    const std::string text = replace_xml_forbidden(bytes);
    const std::string_view view = text;
    CdataWriter writer;
    std::size_t i = 0;
    while (i < view.size()) {
        // In `]]]>` the first bracket is added alone and the match starts at the second.
        if (view.substr(i, 3) == "]]>") {
            writer.add(']');
            writer.add(']');
            writer.break_section("");
            writer.add('>');
            i += 3;
        } else if (view.substr(i, 2) == "<?") {
            writer.add('<');
            writer.break_section("");
            writer.add('?');
            i += 2;
        } else if (view[i] == '\n') {
            writer.break_section("&#xA;");
            ++i;
        } else if (view[i] == '\r') {
            writer.break_section("&#xD;");
            ++i;
        } else {
            writer.add(view[i]);
            ++i;
        }
    }
    return std::move(writer).finish();
}

std::string xml_attribute_value(std::string_view text) {
    const std::string repaired = replace_xml_forbidden(text);
    std::string value;
    value.reserve(repaired.size());
    // Each character is looked at once, so the ampersand of an inserted reference is not escaped
    // again.
    for (const char c : repaired) {
        switch (c) {
            case '&': value += "&amp;"; break;
            case '<': value += "&lt;"; break;
            case '>': value += "&gt;"; break;
            case '"': value += "&quot;"; break;
            case '\n': value += "&#xA;"; break;
            case '\r': value += "&#xD;"; break;
            case '\t': value += "&#x9;"; break;
            default: value += c;
        }
    }
    return value;
}

}  // namespace testrun
