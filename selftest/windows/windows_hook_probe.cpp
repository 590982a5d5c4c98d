// A hook for the tests of hook runs on Windows (windows_hook_run_test). Its
// first argument says what it does:
//   args              writes each further argument as "<length>:<bytes>\n"
//   env               writes its environment, one UTF-8 entry a line
//   echo              copies its standard input to its standard output
//   grandchild        starts itself with "sleep" (its output handles
//                     inherited), writes "pid <id>\n" and exits
//   grandchild-hang   the same, then never ends
//   sleep             never ends
//   exit HEX          exits with that code
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void put(std::string_view text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

std::string utf8(std::wstring_view text) {
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

int start_sleeping_copy() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command_line = L"probe sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &info)) {
        put("cannot start\n");
        return 2;
    }
    put("pid " + std::to_string(info.dwProcessId) + "\n");
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) {
            const std::string_view argument(argv[i]);
            put(std::to_string(argument.size()) + ":" + std::string(argument) + "\n");
        }
        return 0;
    }
    if (mode == "env") {
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* entry = block; *entry != L'\0';) {
            const std::wstring_view text(entry);
            put(utf8(text) + "\n");
            entry += text.size() + 1;
        }
        ::FreeEnvironmentStringsW(block);
        return 0;
    }
    if (mode == "echo") {
        char buffer[4096];
        DWORD count = 0;
        while (
            ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
            count > 0) {
            put(std::string_view(buffer, count));
        }
        return 0;
    }
    if (mode == "grandchild") return start_sleeping_copy();
    if (mode == "grandchild-hang") {
        start_sleeping_copy();
        ::Sleep(INFINITE);
    }
    if (mode == "sleep") ::Sleep(INFINITE);
    if (mode == "exit" && argc > 2) ::ExitProcess(std::strtoul(argv[2], nullptr, 16));
    return 3;
}
