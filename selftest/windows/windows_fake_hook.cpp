// A hook that misbehaves as it is told, for windows_scenarios_test: the
// variable FAKE_HOOK_SCRIPT holds commands separated by spaces, each
// "name:hex" with its bytes in hexadecimal, done in order:
//   out:HEX       writes the bytes to standard output
//   err:HEX       writes them to standard error
//   sentinel:HEX  writes them as the sentinel in KVR_HOME (made or replaced)
//   delete:       deletes the sentinel
//   home:         exits with 4 unless KVR_HOME names a directory and HOME
//                 and USERPROFILE are the same text
//   spawn:        starts a copy of itself that never ends (FAKE_HOOK_SCRIPT
//                 "hang:"), its standard handles inherited
//   hang:         never ends
//   exit:HEX      exits with the code its bytes give in decimal digits
#include <windows.h>

#include <string>
#include <string_view>

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
    return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value, length);
}

std::string bytes_of(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return bytes;
}

void put(DWORD stream, const std::string& bytes) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr);
}

std::wstring sentinel_path() { return variable(L"KVR_HOME") + L"\\last-seen-version.json"; }

}  // namespace

int main() {
    const std::wstring wide_script = variable(L"FAKE_HOOK_SCRIPT");
    const std::string script(wide_script.begin(), wide_script.end());  // ASCII only
    std::string_view rest = script;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view command = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        const std::size_t colon = command.find(':');
        const std::string_view name = command.substr(0, colon);
        const std::string bytes =
            bytes_of(colon == std::string_view::npos ? "" : command.substr(colon + 1));
        if (name == "out") put(STD_OUTPUT_HANDLE, bytes);
        if (name == "err") put(STD_ERROR_HANDLE, bytes);
        if (name == "sentinel") {
            const HANDLE file = ::CreateFileW(sentinel_path().c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD written = 0;
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            ::CloseHandle(file);
        }
        if (name == "delete") ::DeleteFileW(sentinel_path().c_str());
        if (name == "home") {
            const DWORD attributes = ::GetFileAttributesW(variable(L"KVR_HOME").c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
                variable(L"HOME") != variable(L"KVR_HOME") ||
                variable(L"USERPROFILE") != variable(L"KVR_HOME")) {
                return 4;
            }
        }
        if (name == "spawn") {
            wchar_t self[MAX_PATH];
            ::GetModuleFileNameW(nullptr, self, MAX_PATH);
            std::wstring command_line = L"hook";
            ::SetEnvironmentVariableW(L"FAKE_HOOK_SCRIPT", L"hang:");
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &info)) {
                ::CloseHandle(info.hThread);
                ::CloseHandle(info.hProcess);
            }
        }
        if (name == "hang") ::Sleep(INFINITE);
        if (name == "exit") {
            unsigned code = 0;
            for (const char c : bytes) code = code * 10 + static_cast<unsigned>(c - '0');
            ::ExitProcess(code);
        }
    }
    return 0;
}
