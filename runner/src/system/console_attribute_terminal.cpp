/*
 * Colours report text by setting console attributes around it while the bytes themselves go to the
 * sink. Opening records the console's current colours once; each later change combines a
 * foreground with that recorded background, and a reset restores both.
 */
#include "system/console_attribute_terminal.hpp"

#include <array>

#include "system/platform.hpp"

namespace testrun {
namespace {

constexpr std::array<std::uint16_t, 8> PALETTE_TO_CONSOLE{0, 4, 2, 6, 1, 5, 3, 7};
constexpr std::uint16_t INTENSITY_BIT = 8;
constexpr std::uint16_t WHITE_BITS = 7;
constexpr std::uint16_t BLACK_BITS = 0;

}  // namespace

// Colour 9 takes entry 1, which is 4, and adds the intensity bit to give 12. Colours above 15 wrap
// round: 17 gives 12 as well.
std::uint16_t console_colour_bits(unsigned colour) {
    std::uint16_t bits = PALETTE_TO_CONSOLE[colour % 8];
    if (colour > 7) bits = static_cast<std::uint16_t>(bits | INTENSITY_BIT);
    return bits;
}

std::unique_ptr<ConsoleAttributeTerminal> ConsoleAttributeTerminal::open_standard(
    std::unique_ptr<ReportOutput> sink) {
    std::unique_ptr<Console> console = platform::open_system_console();
    // The sink was taken by value, so it is destroyed when null is returned; a caller falling back
    // to plain output needs another one.
    if (!console) return nullptr;
    return open(std::move(console), std::move(sink));
}

std::unique_ptr<ConsoleAttributeTerminal> ConsoleAttributeTerminal::open(
    std::unique_ptr<Console> console, std::unique_ptr<ReportOutput> sink) {
    Console::Handle handle = console->std_output_handle();
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<ConsoleAttributeTerminal>(
        new ConsoleAttributeTerminal(std::move(console), handle, std::move(sink)));
}

ConsoleAttributeTerminal::ConsoleAttributeTerminal(std::unique_ptr<Console> console,
                                                   Console::Handle handle,
                                                   std::unique_ptr<ReportOutput> sink)
    : console_(std::move(console)), handle_(handle), sink_(std::move(sink)) {
    // The low four bits are the foreground and the next four the background: 0x1E gives 14 and 1.
    // Higher bits are dropped and so are not restored by a reset.
    if (std::optional<std::uint16_t> attributes = console_->text_attributes(handle_)) {
        default_foreground_bits_ = static_cast<std::uint16_t>(*attributes & 0x0F);
        default_background_bits_ = static_cast<std::uint16_t>((*attributes >> 4) & 0x0F);
    } else {
        default_foreground_bits_ = WHITE_BITS;
        default_background_bits_ = BLACK_BITS;
    }
}

bool ConsoleAttributeTerminal::set_foreground(unsigned colour) {
    sink_->flush();
    const auto attributes =
        static_cast<std::uint16_t>(console_colour_bits(colour) | (default_background_bits_ << 4));
    // The call replaces the whole attribute word, so the background must be included or it would
    // turn black: colour 2 on background 1 is sent as 0x12.
    return console_->set_text_attributes(handle_, attributes);
}

bool ConsoleAttributeTerminal::reset_colour() {
    sink_->flush();
    const auto attributes =
        static_cast<std::uint16_t>(default_foreground_bits_ | (default_background_bits_ << 4));
    return console_->set_text_attributes(handle_, attributes);
}

}  // namespace testrun
