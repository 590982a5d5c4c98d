/*
 * Drives a console whose colours are attributes set by a call rather than bytes in the text. A
 * Console supplies the output handle and attributes, while the ReportOutput sink takes the text.
 * The attributes found at construction are kept as the defaults, so set_foreground changes only
 * the text colour and reset_colour restores both halves. Both flush the sink before touching the
 * console.
 */
#include "console_attribute_terminal.hpp"

#include <array>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

namespace testrun {
namespace {

// Swaps bits 0 and 2, because the palette has red lowest and the console has blue lowest: palette
// 1 (red) becomes 4.
constexpr std::array<std::uint16_t, 8> PALETTE_TO_CONSOLE{0, 4, 2, 6, 1, 5, 3, 7};
constexpr std::uint16_t INTENSITY_BIT = 8;
constexpr std::uint16_t WHITE_BITS = 7;
constexpr std::uint16_t BLACK_BITS = 0;

#ifdef _WIN32
class WindowsConsole final : public Console {
public:
    Handle std_output_handle() override {
        HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
        return handle;
    }
    std::optional<std::uint16_t> text_attributes(Handle handle) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(static_cast<HANDLE>(handle), &info)) return std::nullopt;
        return static_cast<std::uint16_t>(info.wAttributes);
    }
    bool set_text_attributes(Handle handle, std::uint16_t attributes) override {
        return ::SetConsoleTextAttribute(static_cast<HANDLE>(handle), attributes) != 0;
    }
};
#endif

}  // namespace

std::uint16_t console_colour_bits(unsigned colour) {
    // Colour 9 gives 9 % 8 = 1, then 4, then 4 | 8 = 12; the modulo keeps larger numbers inside
    // the table.
    std::uint16_t bits = PALETTE_TO_CONSOLE[colour % 8];
    if (colour > 7) bits = static_cast<std::uint16_t>(bits | INTENSITY_BIT);
    return bits;
}

std::unique_ptr<ConsoleAttributeTerminal> ConsoleAttributeTerminal::open_standard(
    [[maybe_unused]] std::unique_ptr<ReportOutput> sink) {
#ifdef _WIN32
    return open(std::make_unique<WindowsConsole>(), std::move(sink));
#else
    return nullptr;
#endif
}

std::unique_ptr<ConsoleAttributeTerminal> ConsoleAttributeTerminal::open(
    std::unique_ptr<Console> console, std::unique_ptr<ReportOutput> sink) {
    Console::Handle handle = console->std_output_handle();
    // On a null handle the console and the sink are both destroyed here, as this function owns
    // them.
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<ConsoleAttributeTerminal>(
        new ConsoleAttributeTerminal(std::move(console), handle, std::move(sink)));
}

ConsoleAttributeTerminal::ConsoleAttributeTerminal(std::unique_ptr<Console> console,
                                                   Console::Handle handle,
                                                   std::unique_ptr<ReportOutput> sink)
    : console_(std::move(console)), handle_(handle), sink_(std::move(sink)) {
    if (std::optional<std::uint16_t> attributes = console_->text_attributes(handle_)) {
        // The low four bits are the foreground and the next four the background: 0x1F splits into
        // 15 and 1.
        default_foreground_bits_ = static_cast<std::uint16_t>(*attributes & 0x0F);
        default_background_bits_ = static_cast<std::uint16_t>((*attributes >> 4) & 0x0F);
    } else {
        default_foreground_bits_ = WHITE_BITS;
        default_background_bits_ = BLACK_BITS;
    }
}

bool ConsoleAttributeTerminal::set_foreground(unsigned colour) {
    // Console attributes apply to characters written afterwards, so text still buffered would
    // otherwise appear in the new colour.
    sink_->flush();
    const auto attributes =
        static_cast<std::uint16_t>(console_colour_bits(colour) | (default_background_bits_ << 4));
    return console_->set_text_attributes(handle_, attributes);
}

bool ConsoleAttributeTerminal::reset_colour() {
    sink_->flush();
    const auto attributes =
        static_cast<std::uint16_t>(default_foreground_bits_ | (default_background_bits_ << 4));
    return console_->set_text_attributes(handle_, attributes);
}

}  // namespace testrun
