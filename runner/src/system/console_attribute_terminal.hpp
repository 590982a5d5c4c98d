// A colour terminal that changes the text attributes of a Windows console
// instead of writing escape sequences; it never adds bytes to the output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "testrun/report_output.hpp"

namespace testrun {

// The three console functions the terminal needs, shaped like GetStdHandle,
// GetConsoleScreenBufferInfo and SetConsoleTextAttribute, so that tests can
// stand in for a console that our machines do not have.
class Console {
public:
    using Handle = void*;
    virtual ~Console() = default;
    // The standard output's handle, or null when there is none.
    virtual Handle std_output_handle() = 0;
    // The current text attributes, or nothing when the call fails.
    virtual std::optional<std::uint16_t> text_attributes(Handle handle) = 0;
    // Whether the console accepted the attributes.
    virtual bool set_text_attributes(Handle handle, std::uint16_t attributes) = 0;
};

// Console bits of palette colour `colour`: the table 0,4,2,6,1,5,3,7 for
// colour mod 8, plus the intensity bit (8) above 7.
std::uint16_t console_colour_bits(unsigned colour);

class ConsoleAttributeTerminal final : public ReportOutput {
public:
    // The real console of standard output on Windows; null elsewhere or when
    // standard output has no handle.
    static std::unique_ptr<ConsoleAttributeTerminal> open_standard(
        std::unique_ptr<ReportOutput> sink);

    // Null when the console has no standard-output handle. Defaults come from
    // the current attributes, else white on black.
    static std::unique_ptr<ConsoleAttributeTerminal> open(std::unique_ptr<Console> console,
                                                          std::unique_ptr<ReportOutput> sink);

    void write(std::string_view bytes) override { sink_->write(bytes); }
    void flush() override { sink_->flush(); }
    bool is_color_terminal() const override { return true; }
    // Both flush first, so a colour applies to exactly the coloured word.
    bool set_foreground(unsigned colour) override;
    bool reset_colour() override;

private:
    ConsoleAttributeTerminal(std::unique_ptr<Console> console, Console::Handle handle,
                             std::unique_ptr<ReportOutput> sink);

    std::unique_ptr<Console> console_;
    Console::Handle handle_;
    std::unique_ptr<ReportOutput> sink_;
    std::uint16_t default_foreground_bits_ = 0;
    std::uint16_t default_background_bits_ = 0;
};

}  // namespace testrun
