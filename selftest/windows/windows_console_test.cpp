// The runner's colours on a real console: windows_probe writes its report
// into this program's console, and the console's own cells (characters and
// attributes) are read back afterwards. Needs a console: under wine, run it
// from a pseudo-terminal (CMake runs it under `script`).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/golden.hpp"
#include "support/text_scan.hpp"
#include "windows/support/windows_child.hpp"

namespace {

constexpr SHORT WIDTH = 160;
constexpr SHORT HEIGHT = 60;

class ConsoleColours : public ::testing::Test {
protected:
    void SetUp() override {
        console_ =
            ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(console_ != INVALID_HANDLE_VALUE &&
                    ::GetConsoleScreenBufferInfo(console_, &info))
            << "this test needs a console: run it from a terminal (under wine: a pseudo-terminal)";
        // Room for a whole report, so nothing scrolls or wraps.
        ::SetConsoleScreenBufferSize(console_, COORD{WIDTH, HEIGHT});
        ASSERT_TRUE(::GetConsoleScreenBufferInfo(console_, &info));
        size_ = info.dwSize;
        ASSERT_GE(size_.X, 120) << "a console this narrow wraps the summary line";
        // Bright white on blue: a background that colouring must keep.
        default_attributes_ = BACKGROUND_BLUE | FOREGROUND_RED | FOREGROUND_GREEN |
                              FOREGROUND_BLUE | FOREGROUND_INTENSITY;
        ::SetConsoleTextAttribute(console_, default_attributes_);
    }
    void TearDown() override {
        if (console_ != INVALID_HANDLE_VALUE) ::CloseHandle(console_);
    }

    // A blank screen in the default attributes, the cursor at the top.
    void clear() {
        DWORD written = 0;
        const DWORD cells = static_cast<DWORD>(size_.X) * static_cast<DWORD>(size_.Y);
        ::FillConsoleOutputCharacterW(console_, L' ', cells, COORD{0, 0}, &written);
        ::FillConsoleOutputAttribute(console_, default_attributes_, cells, COORD{0, 0}, &written);
        ::SetConsoleCursorPosition(console_, COORD{0, 0});
    }

    // The screen as text: each row without its trailing blanks, and every run
    // of cells whose attributes differ from the defaults written as
    // {ATTRIBUTES:text} in hexadecimal.
    std::string screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ::GetConsoleScreenBufferInfo(console_, &info);
        std::string text;
        for (SHORT row = 0; row <= info.dwCursorPosition.Y && row < size_.Y; ++row) {
            std::vector<char> characters(static_cast<std::size_t>(size_.X));
            std::vector<WORD> attributes(static_cast<std::size_t>(size_.X));
            DWORD read = 0;
            ::ReadConsoleOutputCharacterA(console_, characters.data(), static_cast<DWORD>(size_.X),
                                          COORD{0, row}, &read);
            ::ReadConsoleOutputAttribute(console_, attributes.data(), static_cast<DWORD>(size_.X),
                                         COORD{0, row}, &read);
            std::size_t end = characters.size();
            while (end > 0 && characters[end - 1] == ' ' &&
                   attributes[end - 1] == default_attributes_) {
                --end;
            }
            std::string line;
            WORD current = default_attributes_;
            for (std::size_t i = 0; i < end; ++i) {
                if (attributes[i] != current) {
                    if (current != default_attributes_) line += '}';
                    if (attributes[i] != default_attributes_) {
                        char opening[8];
                        std::snprintf(opening, sizeof opening, "{%02X:", attributes[i]);
                        line += opening;
                    }
                    current = attributes[i];
                }
                line += characters[i];
            }
            if (current != default_attributes_) line += '}';
            text += line + "\n";
        }
        return text;
    }

    HANDLE console_ = INVALID_HANDLE_VALUE;
    COORD size_{};
    WORD default_attributes_ = 0;
};

TEST_F(ConsoleColours, WordsTakeTheirColourFromTheConsoleAndTheRestKeepsTheDefaults) {
    struct Case {
        std::string colour;
        std::string golden;
    };
    // --color auto colours a console: it is a terminal.
    const std::vector<Case> cases = {
        {"auto", "windows/console_coloured.txt"},
        {"never", "windows/console_plain.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        clear();
        selftest::ChildRequest request;
        request.program = selftest::beside_this_program(L"windows_probe.exe");
        request.arguments = {"--exact",        "passes", "fails",   "ignored",
                             "--test-threads", "1",      "--color", c.colour};
        request.output = selftest::OutputTo::Console;
        const selftest::ChildResult result = selftest::run_child(request);
        EXPECT_EQ(result.problem, "");
        EXPECT_EQ(result.exit_code, 101U) << result.err;
        const std::string text = selftest::normalise_finish_time(
            selftest::replace_shape(screen(), R"(' \([0-9]+\) )", "' (TID) "));
        selftest::expect_golden(c.golden, text);
    }
}

}  // namespace
