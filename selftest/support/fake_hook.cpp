#include "support/fake_hook.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace selftest {
namespace {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

FakeHook::FakeHook(std::string_view shell_body) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fakehookXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    dir_ = pattern;
    path_ = dir_ / "vesk";
    records_ = dir_ / "records";
    std::filesystem::create_directory(records_);
    {
        std::ofstream script(path_, std::ios::binary);
        script << "#!/bin/sh\n" << shell_body << "\n";
        if (!script) throw std::runtime_error("cannot write fake hook");
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    saved_bin_ = get_env("PRIMER_BIN_vesk");
    saved_records_ = get_env("FAKE_HOOK_RECORDS");
    ::setenv("PRIMER_BIN_vesk", path_.c_str(), 1);
    ::setenv("FAKE_HOOK_RECORDS", records_.c_str(), 1);
}

FakeHook::~FakeHook() {
    restore_env("PRIMER_BIN_vesk", saved_bin_);
    restore_env("FAKE_HOOK_RECORDS", saved_records_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string envelope_line(std::string_view escaped_context) {
    std::string line = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":")";
    line += escaped_context;
    line += "\"}}\n";
    return line;
}

}  // namespace selftest
