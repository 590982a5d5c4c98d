// A suite in miniature for the tests of the helper that cleans up after an
// abrupt end (windows_reaper_test). It starts the helper as the suite does,
// makes two homes in the directory its second argument names, each with a
// file in it, and writes "helper <pid>\n", "home <path>\n" for each and
// "ready\n". Then it waits for its standard input to end (the test may kill
// it meanwhile) and does what its first argument says:
//   remove   removes its homes as the suite does (through their handles, then
//            tells the helper), and writes "gone\n" or "left\n" for each as
//            its path shows it right after
//   leave    exits without removing them
//   killed-at-request   writes "helper <pid>\n" and ends itself as soon as
//            it has asked the helper to hold the first home, before the
//            helper answers
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "home.hpp"
#include "home_removal.hpp"
#include "reaper.hpp"
#include "system.hpp"

namespace {

void put(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

struct Home {
    std::string path;
    std::string name;
    primer::NewHome made;
};

}  // namespace

int main(int argc, char** argv) {
    // First, as the suite's main does: started as the helper, this process
    // serves there and never returns.
    primer::reaper::start();
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::string base = argv[2];
    primer::SysResult<primer::UniqueFd> parent =
        primer::open_directory_for_search(primer::path_from_text(base), true);
    if (!parent) return 3;
    put("helper " + std::to_string(primer::reaper::reaper_pid()) + "\n");
    if (mode == "killed-at-request") {
        primer::reaper::after_request_sent_for_tests = []() noexcept {
            ::TerminateProcess(::GetCurrentProcess(), 9);
        };
    }
    std::vector<Home> homes;
    for (const char* name : {".tmpPROBE1", ".tmpPROBE2"}) {
        Home home{base + "\\" + name, name, primer::make_home(parent->get(), name)};
        if (home.made.error != 0) return 4;
        if (primer::write_file_at(home.made.home_fd.get(), "file", "content") != 0) return 5;
        put("home " + home.path + "\n");
        homes.push_back(std::move(home));
    }
    put("ready\n");
    char ignored = 0;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &got, nullptr) && got > 0) {
    }
    if (mode == "remove") {
        for (Home& home : homes) {
            primer::remove_home_at(parent->get(), home.name.c_str(), home.made.home_fd.get());
            primer::reaper::forget_home(home.made.reaper_ticket);
            home.made.home_fd.reset();
            const bool gone = ::GetFileAttributesW(primer::path_from_text(home.path).c_str()) ==
                              INVALID_FILE_ATTRIBUTES;
            put(gone ? "gone\n" : "left\n");
        }
    } else if (mode != "leave") {
        return 2;
    }
    return 0;
}
