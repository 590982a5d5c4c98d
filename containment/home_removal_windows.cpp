// Removal of homes on Windows is not written yet: every home is left, and
// named, as a home that could not be removed is.
#include "home_removal.hpp"

#include <windows.h>

#include "system.hpp"
#include "testrun/failure.hpp"

namespace primer {

bool empty_directory(NativeHandle, RemovalTrouble* trouble) noexcept {
    if (trouble != nullptr) trouble->error = ERROR_CALL_NOT_IMPLEMENTED;
    return false;
}

bool remove_home_at(NativeHandle, const char*, NativeHandle, RemovalTrouble* trouble,
                    const RemovalSeam*) noexcept {
    if (trouble != nullptr) trouble->error = ERROR_CALL_NOT_IMPLEMENTED;
    return false;
}

std::string home_left_message(const std::string& path, const RemovalTrouble& trouble) {
    return "warning: scenario home " + testrun::debug_quote(path) +
           " was not removed: " + describe_error(trouble.error) + "; remove it by hand\n";
}

void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept {
    try {
        const std::string line = home_left_message(path, trouble);
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                    &written, nullptr);
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

}  // namespace primer
