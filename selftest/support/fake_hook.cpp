/*
 * Writes a shell script and its records directory, and only then sets the variables that lead a
 * suite to them.
 */
#include "support/fake_hook.hpp"

#include <fstream>
#include <stdexcept>

namespace selftest {

FakeHook::FakeHook(std::string_view shell_body)
    : path_(dir_.path() / "vesk"), records_(dir_.path() / "records") {
    std::filesystem::create_directory(records_);
    {
        // The block closes the file before anyone runs it: Linux refuses to execute a file still
        // open for writing.
        std::ofstream script(path_, std::ios::binary);
        script << "#!/bin/sh\n" << shell_body << "\n";
        if (!script) throw std::runtime_error("cannot write fake hook");
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    variables_.set("PRIMER_BIN_vesk", path_.c_str());
    variables_.set("FAKE_HOOK_RECORDS", records_.c_str());
}

std::string envelope_line(std::string_view escaped_context) {
    std::string line =
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":")";
    // Added unescaped, so a bare quote here would end the JSON string early.
    line += escaped_context;
    line += "\"}}\n";
    return line;
}

}  // namespace selftest
