// Source files as this build records them: a Windows build writes their
// paths with a backslash between the parts, every other build with a slash.
// Compilers record the path as they were given it (with slashes when the
// build runs on a POSIX system, a cross build for Windows included), so the
// runner and the registries put the build's separator in themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testrun {

#ifdef _WIN32
inline constexpr char SOURCE_SEPARATOR = '\\';
#else
inline constexpr char SOURCE_SEPARATOR = '/';
#endif

// A path written with slashes, held with this build's separator.
template <std::size_t N>
struct SourcePath {
    char text[N]{};
    consteval SourcePath(const char (&path)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = path[i] == '/' ? SOURCE_SEPARATOR : path[i];
    }
};

// Constant data for a registry's source_file: `path` (written with slashes,
// relative to the project's root) with this build's separator.
template <SourcePath path>
constexpr std::string_view source_path() {
    return std::string_view(path.text, sizeof path.text - 1);
}

// A path the compiler recorded (std::source_location) with this build's
// separator.
inline std::string with_native_separators(std::string_view path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '/') c = SOURCE_SEPARATOR;
    }
    return native;
}

}  // namespace testrun
