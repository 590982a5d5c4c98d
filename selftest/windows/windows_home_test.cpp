// Homes on Windows: removed through handles whatever the hook left in them
// (read-only files, deep trees, many entries, a file another process holds, a
// hard link to a file outside), and never a change outside the home.
//
// Under wine (our CI) the removal takes its fallback: wine has no
// FileDispositionInfoEx, so names go when the last handle closes and a
// read-only entry must lose that attribute first. Links cannot be tested
// there: wine cannot make symbolic links or junctions from Windows code, and
// FILE_FLAG_OPEN_REPARSE_POINT follows a Unix symbolic link under wine, so a
// handle "to the link" is a handle to its target. Those tests are written and
// skip themselves under wine; they run on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "home_removal.hpp"

namespace {

// Tells wine by an export that its ntdll has and the one of Windows lacks. ntdll is loaded in any
// Win32 process, so asking for the module handle is enough; that takes no reference, so there is
// nothing to free.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string utf8(const std::wstring& text) {
    // WideCharToMultiByte treats a length of zero as an error, so empty text never reaches it.
    if (text.empty()) return {};
    // The first call has no buffer and only measures. As the length is passed explicitly, no
    // terminating null is counted: a lone U+00E9 gives 2, and the string is exactly those two
    // bytes.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                          nullptr, nullptr);
    return out;
}

bool exists(const std::wstring& path) {
    // Holds for files and directories alike. A failure to read the attributes, whatever its cause,
    // counts as not existing.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_read_only(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all its bits set, so without the first comparison a missing file
    // would pass for a read-only one.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void make_file(const std::wstring& path, const std::string& content, bool read_only = false) {
    // CREATE_NEW fails when the name is already taken, so a leftover shows up as a failure and is
    // not overwritten.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // A fatal assertion returns from this helper alone; the caller runs on and has to look at
    // HasFatalFailure() if it wants to stop.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << utf8(path) << ": " << ::GetLastError();
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    if (read_only) {
        ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    }
}

// Makes a single read of at most 256 bytes, enough for the short contents used here. When the file
// cannot be opened it returns a text that no test writes, so a comparison fails and shows why.
std::string read_file(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<cannot open>";
    char buffer[256];
    DWORD got = 0;
    ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    ::CloseHandle(file);
    return std::string(buffer, got);
}

void make_directory(const std::wstring& path) {
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr))
        << utf8(path) << ": " << ::GetLastError();
}

// Removes what a test left, by paths (the test made it all), read-only
// attributes first.
void remove_tree(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Nothing there is no error: Sandbox calls this on a path that normally does not exist yet.
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(path.c_str());
        return;
    }
    // Children go before their directory, as RemoveDirectoryW takes only an empty one, and the
    // search handle is closed before that call.
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // These two entries are the directory itself and its parent, not children to descend
            // into.
            if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A directory of its own under the temporary directory, with `home` and
// `outside` in it; `home` opened as the suite opens a home.
class Sandbox {
public:
    Sandbox() {
        wchar_t temporary[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temporary);
        // Shared by all sandboxes of the process. With the process id it gives each its own
        // directory, ending in -0, -1 and so on, even when one test makes several.
        static int serial = 0;
        base_ = std::wstring(L"\\\\?\\") + temporary + L"primer-home-test-" +
                std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
        // An earlier process with the same id may have left this directory, and make_directory
        // fails on a name that exists.
        remove_tree(base_);
        make_directory(base_);
        make_directory(home());
        make_directory(outside());
    }
    ~Sandbox() {
        // The handle must go first: it was opened without FILE_SHARE_DELETE, so while it is open
        // the home could not be deleted by path.
        close_home();
        remove_tree(base_);
    }

    // The last component must stay the same as the name that remove() passes to remove_home_at.
    std::wstring home() const { return base_ + L"\\.tmpAbC123"; }
    std::wstring outside() const { return base_ + L"\\outside"; }

    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and DELETE access is
    // what allows deleting through the handle. Leaving out FILE_SHARE_DELETE keeps others from
    // deleting or renaming the home meanwhile. The handle replaces the one in home_, so an earlier
    // one must be closed before.
    HANDLE open_home() {
        home_ = ::CreateFileW(home().c_str(),
                              FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES |
                                  FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return home_;
    }
    void close_home() {
        if (home_ != INVALID_HANDLE_VALUE) ::CloseHandle(home_);
        // Forgetting the handle makes a second call harmless, as when the destructor follows
        // remove().
        home_ = INVALID_HANDLE_VALUE;
    }

    // Removes the home as the suite does, then closes its handle (without
    // POSIX semantics the name goes only then).
    primer::RemovalResult remove() {
        // EXPECT, as ASSERT cannot be used in a function that returns a value. The home is opened
        // anew on each call, so a test may try again after a removal that left something.
        EXPECT_NE(open_home(), INVALID_HANDLE_VALUE) << ::GetLastError();
        const primer::RemovalResult result = primer::remove_home_at(nullptr, ".tmpAbC123", home_);
        close_home();
        return result;
    }

private:
    std::wstring base_;
    HANDLE home_ = INVALID_HANDLE_VALUE;
};

// Turns the result into one string, so that a comparison with "gone" prints the whole warning when
// it fails.
std::string describe(const primer::RemovalResult& result, const std::wstring& home) {
    return result.gone ? "gone" : primer::home_left_message(utf8(home), result.trouble);
}

// ---- Trees the removal takes whole ------------------------------------------

TEST(WindowsHomeRemoval, RemovesEveryTreeAndNothingOutside) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas below capture nothing and learn of the sandbox
        // only through the home's path.
        void (*build)(const std::wstring& home);
    };
    const Case cases[] = {
        {"empty", [](const std::wstring&) {}},
        {"read-only files and directories",
         [](const std::wstring& h) {
             make_file(h + L"\\plain", "x");
             make_file(h + L"\\read-only", "x", true);
             make_directory(h + L"\\sub");
             make_file(h + L"\\sub\\read-only", "x", true);
             // On a directory the read-only attribute does not stop files being made inside, but
             // it does stop RemoveDirectoryW. The directory and its file are thus two separate
             // obstacles.
             make_directory(h + L"\\sub\\read-only-dir");
             make_file(h + L"\\sub\\read-only-dir\\file", "x", true);
             ::SetFileAttributesW((h + L"\\sub\\read-only-dir").c_str(),
                                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
             make_file(h + L"\\hidden-system", "x");
             ::SetFileAttributesW((h + L"\\hidden-system").c_str(), FILE_ATTRIBUTE_HIDDEN |
                                                                        FILE_ATTRIBUTE_SYSTEM |
                                                                        FILE_ATTRIBUTE_READONLY);
         }},
        // Deeper than the levels a removal keeps open: the deep part is moved
        // up to the top and emptied from there.
        {"two hundred levels",
         [](const std::wstring& h) {
             std::wstring path = h;
             for (int level = 0; level < 200; ++level) {
                 path += L"\\d";
                 make_directory(path);
                 // Levels 0, 20, 40 up to 180 get a file, ten in all, so read-only files lie at
                 // many depths of the chain.
                 if (level % 20 == 0) make_file(path + L"\\f", "x", true);
             }
         }},
        // More entries than one listing holds, in directories side by side.
        {"six hundred entries",
         [](const std::wstring& h) {
             for (int dir = 0; dir < 3; ++dir) {
                 const std::wstring d = h + L"\\dir" + std::to_wstring(dir);
                 make_directory(d);
                 // Indexes 0, 3, 6 up to 198 are read-only: 67 of the 200 files in each directory,
                 // mixed in among the ordinary ones.
                 for (int i = 0; i < 200; ++i)
                     make_file(d + L"\\a-rather-long-file-name-" + std::to_wstring(i), "x",
                               i % 3 == 0);
             }
         }},
        {"names beyond ASCII",
         [](const std::wstring& h) {
             make_directory(h + L"\\\u00e9t\u00e9");
             make_file(h + L"\\\u00e9t\u00e9\\\u65e5\u672c", "x", true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // Read-only, so that the checks below notice a cleared attribute as well as lost content.
        make_file(sandbox.outside() + L"\\kept", "outside", true);
        c.build(sandbox.home());
        // Failed assertions in the helpers, the sandbox's constructor included, did not end this
        // test; without this check the removal would run on a half-built tree.
        if (testing::Test::HasFatalFailure()) return;
        const primer::RemovalResult result = sandbox.remove();
        EXPECT_EQ(describe(result, sandbox.home()), "gone");
        EXPECT_FALSE(exists(sandbox.home()));
        EXPECT_EQ(read_file(sandbox.outside() + L"\\kept"), "outside");
        EXPECT_TRUE(is_read_only(sandbox.outside() + L"\\kept"));
    }
}

// ---- What the removal leaves, and says so ------------------------------------

// Another process that opens `path` without FILE_SHARE_DELETE and holds it
// until its standard input closes: this test program run with --hold.
class Holder {
public:
    explicit Holder(const std::wstring& path) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        // Makes all four pipe ends inheritable; the two that stay here are then taken out again.
        // If the child inherited a copy of in_write_, its standard input would never end, and
        // release() would wait its full 30 seconds.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read = nullptr;
        HANDLE out_write = nullptr;
        ::CreatePipe(&in_read, &in_write_, &inherit, 0);
        ::CreatePipe(&out_read_, &out_write, &inherit, 0);
        ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        // The quotes keep a path with blanks one argument, so that the child's main counts three.
        // CreateProcessW may write into the command line, hence a string of our own.
        std::wstring command = L"\"" + std::wstring(self) + L"\" --hold \"" + path + L"\"";
        PROCESS_INFORMATION process{};
        started_ = ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                    nullptr, &startup, &process) != 0;
        ::CloseHandle(in_read);
        ::CloseHandle(out_write);
        // The child's ends are closed by now, whether it started or not. Were out_write still open
        // here, the read below would hang if the child ended without writing.
        if (!started_) return;
        ::CloseHandle(process.hThread);
        process_ = process.hProcess;
        char ready = 0;
        DWORD got = 0;
        // Waits until the child has the file open. If it cannot open it, it exits without writing,
        // the read fails and holds() is false.
        started_ = ::ReadFile(out_read_, &ready, 1, &got, nullptr) && got == 1 && ready == 'H';
    }
    ~Holder() { release(); }
    bool holds() const { return started_; }
    // Closing the pipe ends the child's read loop, and waiting for its exit makes sure the file is
    // let go before the caller goes on. The cleared members let the destructor call this again.
    void release() {
        if (in_write_ != nullptr) ::CloseHandle(in_write_);
        in_write_ = nullptr;
        if (process_ != nullptr) {
            ::WaitForSingleObject(process_, 30000);
            ::CloseHandle(process_);
        }
        process_ = nullptr;
        if (out_read_ != nullptr) ::CloseHandle(out_read_);
        out_read_ = nullptr;
    }

private:
    HANDLE in_write_ = nullptr;
    HANDLE out_read_ = nullptr;
    HANDLE process_ = nullptr;
    bool started_ = false;
};

int hold(const wchar_t* path) {
    // Deletion is not shared here, and that is what makes the removal fail with a sharing
    // violation.
    const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Sent only once the file is open, as the parent takes this byte as proof of that.
    DWORD count = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "H", 1, &count, nullptr);
    char byte = 0;
    // The bytes do not matter; the loop ends when the parent closes its end of the pipe and the
    // read fails.
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) && count > 0) {
    }
    ::CloseHandle(file);
    return 0;
}

TEST(WindowsHomeRemoval, NamesAFileAnotherProcessHoldsWithoutSharingItsDeletion) {
    Sandbox sandbox;
    make_directory(sandbox.home() + L"\\sub");
    make_file(sandbox.home() + L"\\sub\\held", "x");
    make_file(sandbox.home() + L"\\sub\\other", "x");
    // Declared after the sandbox and so destroyed before it: the file is free again when the
    // sandbox deletes its tree, even if an assertion ends the test early.
    Holder holder(sandbox.home() + L"\\sub\\held");
    ASSERT_TRUE(holder.holds());
    const primer::RemovalResult result = sandbox.remove();
    EXPECT_FALSE(result.gone);
    EXPECT_EQ(result.trouble.error, static_cast<int>(ERROR_SHARING_VIOLATION));
    const std::string home = utf8(sandbox.home());
    std::string expected = "warning: scenario home \"" + home + "\" was not removed: \"" + home +
                           "\\sub\\held\": Os { code: 32, kind: PermissionDenied, message: ";
    // The message shows paths with backslashes doubled: \sub\held becomes \\sub\\held. Each
    // insertion puts a second backslash at the same place, and the step of two passes over the
    // pair; a smaller step would double it again without end.
    for (std::size_t at = 0; (at = expected.find('\\', at)) != std::string::npos; at += 2) {
        if (expected.compare(at, 2, "\\\"") != 0) expected.insert(at, 1, '\\');
    }
    // Only the beginning and the end of the line are checked, because the system's own message
    // text stands between them.
    const std::string line = primer::home_left_message(home, result.trouble);
    EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    EXPECT_NE(line.find("(NTSTATUS 0xC0000043); remove it by hand\n"), std::string::npos) << line;
    // What nobody held went.
    EXPECT_FALSE(exists(sandbox.home() + L"\\sub\\other"));
    EXPECT_TRUE(exists(sandbox.home() + L"\\sub\\held"));
    // With the file let go, a second removal must take what the first one left.
    holder.release();
    EXPECT_EQ(describe(sandbox.remove(), sandbox.home()), "gone");
}

TEST(WindowsHomeRemoval, LeavesAHardLinkedReadOnlyFileOutsideAsItIs) {
    Sandbox sandbox;
    const std::wstring outside_file = sandbox.outside() + L"\\linked";
    make_file(outside_file, "outside content", true);
    // Both names now lead to one file, and attributes belong to the file, not to the name.
    // Clearing read-only through the link would clear it outside too, which the checks after the
    // removal would show.
    ASSERT_TRUE(
        ::CreateHardLinkW((sandbox.home() + L"\\link").c_str(), outside_file.c_str(), nullptr))
        << ::GetLastError();
    const primer::RemovalResult result = sandbox.remove();
    EXPECT_TRUE(is_read_only(outside_file));
    EXPECT_EQ(read_file(outside_file), "outside content");
    if (under_wine()) {
        // Without POSIX semantics the link could only go by clearing the
        // attribute it shares with the file outside: it stays, and is named.
        EXPECT_FALSE(result.gone);
        // "H" takes the place of the sandbox's changing path, so the whole line can be compared,
        // with wine's own message text in it.
        EXPECT_EQ(
            primer::home_left_message("H", result.trouble),
            "warning: scenario home \"H\" was not removed: \"H\\\\link\": Os { code: 5, kind: "
            "PermissionDenied, message: \"Access denied.\" }; remove it by hand\n");
    } else {
        EXPECT_EQ(describe(result, sandbox.home()), "gone");
    }
}

// ---- Links: Windows only -------------------------------------------------------

TEST(WindowsHomeRemoval, RemovesLinksAsThemselvesWithoutTouchingTheirTargets) {
    if (under_wine()) {
        GTEST_SKIP() << "wine cannot make symbolic links from Windows code, and "
                        "FILE_FLAG_OPEN_REPARSE_POINT follows a Unix symbolic link there";
    }
    Sandbox sandbox;
    make_directory(sandbox.outside() + L"\\dir");
    make_file(sandbox.outside() + L"\\dir\\file", "outside", true);
    make_file(sandbox.outside() + L"\\file", "outside", true);
    // Lets an account without the symbolic link privilege make links where Windows is in developer
    // mode; elsewhere the calls may still fail, and the test skips itself.
    const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!::CreateSymbolicLinkW((sandbox.home() + L"\\dir-link").c_str(),
                               (sandbox.outside() + L"\\dir").c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
        !::CreateSymbolicLinkW((sandbox.home() + L"\\file-link").c_str(),
                               (sandbox.outside() + L"\\file").c_str(), unprivileged)) {
        GTEST_SKIP() << "this account may not make symbolic links (error " << ::GetLastError()
                     << ")";
    }
    EXPECT_EQ(describe(sandbox.remove(), sandbox.home()), "gone");
    // Had the removal gone through dir-link, this file would be gone and read_file would return
    // "<cannot open>".
    EXPECT_EQ(read_file(sandbox.outside() + L"\\dir\\file"), "outside");
    EXPECT_EQ(read_file(sandbox.outside() + L"\\file"), "outside");
    EXPECT_TRUE(is_read_only(sandbox.outside() + L"\\file"));
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    // Taken from the wide command line because argv is narrow and might not carry every character
    // of a path.
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Comes before GoogleTest starts: the copy that Holder runs must only hold its file, not run
    // the tests. The word and the count of three match the command line that Holder builds.
    if (count == 3 && std::wstring(arguments[1]) == L"--hold") return hold(arguments[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
