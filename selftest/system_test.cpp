// The small calls the scenarios ask the containment library for instead of
// the system (system.hpp), the one EINTR retry and the one place that makes a
// home (home.hpp). No reaper runs in this process, so make_home takes the path
// it takes when none answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "containment.hpp"
#include "files.hpp"
#include "home.hpp"
#include "posix_io.hpp"
#include "support/private_dir.hpp"
#include "system.hpp"

namespace fs = std::filesystem;

namespace {

// The wait status of a child that ended as `how` says (an exit code, or a
// signal when `signal` is set).
int status_of_child(int code, int signal) {
    // A real child supplies the status, so the test does not depend on how the system packs one
    // into an int.
    const pid_t child = ::fork();
    if (child == 0) {
        // The signals used here end the child at this line, so its exit code is not reached.
        if (signal != 0) ::raise(signal);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(System, DecodesWaitStatusesIntoExitCodesAndSignals) {
    struct Case {
        int code;
        int signal;
        primer::ProcessEnd expected;
    };
    // The expected values are exited, code and signal, with 0 for the one that does not apply. 255
    // is the largest code that a wait status from waitpid can carry.
    const std::vector<Case> cases = {
        {0, 0, {true, 0, 0}},
        {3, 0, {true, 3, 0}},
        {255, 0, {true, 255, 0}},
        {0, SIGKILL, {false, 0, SIGKILL}},
        {0, SIGTERM, {false, 0, SIGTERM}},
    };
    for (const Case& c : cases) {
        const primer::ProcessEnd end =
            primer::decode_wait_status(status_of_child(c.code, c.signal));
        EXPECT_EQ(end.exited, c.expected.exited) << c.code << " " << c.signal;
        EXPECT_EQ(end.code, c.expected.code) << c.code << " " << c.signal;
        EXPECT_EQ(end.signal, c.expected.signal) << c.code << " " << c.signal;
    }
}

TEST(System, NamesSignalsWithoutTheirPrefixAndNothingForANumberWithNoName) {
    EXPECT_STREQ(primer::signal_abbreviation(SIGKILL), "KILL");
    EXPECT_STREQ(primer::signal_abbreviation(SIGSEGV), "SEGV");
    // 1000 lies beyond the system's signal numbers; the answer is a null pointer, not an empty
    // string.
    EXPECT_EQ(primer::signal_abbreviation(1000), nullptr);
}

TEST(System, TellsWhatAPathNamesFollowingLinks) {
    selftest::PrivateDir dir("system");
    const fs::path regular = dir.path() / "regular";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next step.
    std::ofstream(regular) << "x";
    fs::create_directory(dir.path() / "directory");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // A relative target is resolved from the directory that holds the link, wherever the test
    // itself runs.
    fs::create_symlink("regular", dir.path() / "link");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "socket").native();
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
    // which the copy below includes; a long temporary directory fails here instead of overrunning
    // it.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // bind creates the socket's entry in the directory, and that entry stays after the descriptor
    // is closed.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    struct Case {
        fs::path path;
        primer::FileType type;
    };
    // The link is expected as Regular, the type of the file it names, which shows that the lookup
    // follows it.
    const std::vector<Case> cases = {
        {regular, primer::FileType::Regular},
        {dir.path() / "directory", primer::FileType::Directory},
        {dir.path() / "fifo", primer::FileType::Fifo},
        {dir.path() / "link", primer::FileType::Regular},
        {dir.path() / "socket", primer::FileType::Socket},
        {"/dev/null", primer::FileType::CharacterDevice},
    };
    for (const Case& c : cases) {
        const primer::SysResult<primer::FileType> type = primer::file_type_of(c.path);
        // An assertion that stops the test, because the next line reads the value, which a failed
        // result does not have.
        ASSERT_TRUE(type) << c.path;
        EXPECT_EQ(*type, c.type) << c.path;
    }
    const primer::SysResult<primer::FileType> missing =
        primer::file_type_of(dir.path() / "missing");
    EXPECT_FALSE(missing);
    // The error is the plain errno value, so tests can compare it with the system's constants.
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(System, ReadsOnlyARegularFileAndNoMoreThanOnePastTheLimit) {
    selftest::PrivateDir dir("system");
    std::ofstream(dir.path() / "small") << "12345";
    // Ten times the limit of 10 used below, so the cut is sure to show.
    std::ofstream(dir.path() / "large") << std::string(100, 'a');
    fs::create_symlink("small", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // Names below are resolved against this descriptor; false means that a link at the end of the
    // path is refused.
    const primer::SysResult<primer::UniqueFd> directory =
        primer::open_directory_for_search(dir.path(), false);
    ASSERT_TRUE(directory);

    const primer::SysResult<std::string> small =
        primer::read_regular_file_at(directory->get(), "small", 10);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, "12345");
    const primer::SysResult<std::string> large =
        primer::read_regular_file_at(directory->get(), "large", 10);
    ASSERT_TRUE(large);
    // Limit 10 returns 11 of the 100 bytes. The extra byte lets a caller tell a file that is too
    // long from one of exactly 10.
    EXPECT_EQ(*large, std::string(11, 'a'));

    struct Refused {
        const char* name;
        int error;
    };
    // A link is not followed, a FIFO not read (nor waited on).
    for (const Refused& refused :
         {Refused{"link", ELOOP}, Refused{"fifo", EINVAL}, Refused{"missing", ENOENT}}) {
        // The three names fail for different reasons, and the errno tells them apart: ELOOP for
        // the link, EINVAL for something that is not a regular file, ENOENT for nothing there.
        const primer::SysResult<std::string> content =
            primer::read_regular_file_at(directory->get(), refused.name, 10);
        EXPECT_FALSE(content) << refused.name;
        EXPECT_EQ(content.error(), refused.error) << refused.name;
    }
}

TEST(System, WritesAFileButNeverThroughALinkAtItsName) {
    selftest::PrivateDir dir("system");
    std::ofstream(dir.path() / "target") << "untouched";
    fs::create_symlink("target", dir.path() / "link");
    // Longer than its replacement on purpose: overwriting without truncation would leave "shortger
    // text than the new one".
    std::ofstream(dir.path() / "old") << "a longer text than the new one";
    const primer::SysResult<primer::UniqueFd> directory =
        primer::open_directory_for_search(dir.path(), false);
    ASSERT_TRUE(directory);

    // write_file_at returns an errno value directly, 0 for success, unlike the calls that return a
    // SysResult.
    EXPECT_EQ(primer::write_file_at(directory->get(), "new", "text"), 0);
    EXPECT_EQ(selftest::read_file(dir.path() / "new"), "text");
    EXPECT_EQ(primer::write_file_at(directory->get(), "old", "short"), 0);
    EXPECT_EQ(selftest::read_file(dir.path() / "old"), "short");
    EXPECT_EQ(primer::write_file_at(directory->get(), "link", "changed"), ELOOP);
    // The error alone would not prove it: the target's content shows that nothing was written
    // through the link before the refusal.
    EXPECT_EQ(selftest::read_file(dir.path() / "target"), "untouched");
}

TEST(System, OpensADirectoryFollowingALinkAtItsEndOnlyWhenAsked) {
    selftest::PrivateDir dir("system");
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink("real", dir.path() / "link");
    // The same link is opened with both values of the flag, so the flag alone accounts for the
    // different outcomes.
    EXPECT_TRUE(primer::open_directory_for_search(dir.path() / "link", true));
    const primer::SysResult<primer::UniqueFd> refused =
        primer::open_directory_for_search(dir.path() / "link", false);
    EXPECT_FALSE(refused);
    // O_DIRECTORY with O_NOFOLLOW: the link itself is no directory.
    EXPECT_EQ(refused.error(), ENOTDIR);
}

TEST(Files, ListsEntriesSortedWithoutFollowingLinksOrMovingTheCallersPosition) {
    selftest::PrivateDir dir("files");
    // The entries are not created in alphabetical order, so a listing in creation order would fail
    // the comparison.
    std::ofstream(dir.path() / "b-file") << "12345";
    fs::create_directory(dir.path() / "c-dir");
    fs::create_symlink("b-file", dir.path() / "a-link");
    ASSERT_EQ(::mkfifo((dir.path() / "d-fifo").c_str(), 0600), 0);
    fs::create_directory_symlink("c-dir", dir.path() / "e-dir-link");
    const primer::SysResult<primer::UniqueFd> directory =
        primer::open_directory_for_reading(dir.path());
    ASSERT_TRUE(directory);

    // Twice through the same descriptor: a listing that shared its reading
    // position would find nothing the second time.
    for (int round = 0; round < 2; ++round) {
        // Five entries are expected, without "." and "..", which a raw directory read also
        // returns.
        const auto names = primer::sorted_entry_names(directory->get());
        ASSERT_TRUE(names);
        EXPECT_EQ(*names,
                  (std::vector<std::string>{"a-link", "b-file", "c-dir", "d-fifo", "e-dir-link"}));
    }
    const auto link = primer::entry_info_at(directory->get(), "a-link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, primer::FileType::Link);
    // The target comes back as the link stores it, relative and unresolved.
    EXPECT_EQ(link->link_target, std::optional<std::string>("b-file"));
    const auto file = primer::entry_info_at(directory->get(), "b-file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, primer::FileType::Regular);
    // The five bytes of "12345"; the link to this file was described by its own type above.
    EXPECT_EQ(file->size, 5U);
    EXPECT_EQ(primer::entry_info_at(directory->get(), "d-fifo")->type, primer::FileType::Fifo);
    EXPECT_EQ(primer::entry_info_at(directory->get(), "missing").error(), ENOENT);
    EXPECT_TRUE(primer::open_directory_at(directory->get(), "c-dir"));
    // A link to a directory is not entered: the link itself is no directory.
    EXPECT_EQ(primer::open_directory_at(directory->get(), "e-dir-link").error(), ENOTDIR);
}

TEST(Files, MakesANewFileOnlyWhereNothingIsAndWritesAllOfIt) {
    selftest::PrivateDir dir("files");
    std::ofstream(dir.path() / "taken") << "untouched";
    // Points at a name that does not exist, so a creation that followed the link would make
    // "elsewhere".
    fs::create_symlink("elsewhere", dir.path() / "dangling");
    const primer::SysResult<primer::UniqueFd> directory =
        primer::open_directory_for_search(dir.path(), false);
    ASSERT_TRUE(directory);

    EXPECT_EQ(primer::create_new_file_at(directory->get(), "taken", 0600).error(), EEXIST);
    // The name counts as taken although its target is missing, as with O_CREAT and O_EXCL.
    EXPECT_EQ(primer::create_new_file_at(directory->get(), "dangling", 0600).error(), EEXIST);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    // 1 << 20 is 1048576 bytes, a size at which a write that stopped early would show in the
    // comparison below.
    const std::string text(std::size_t{1} << 20, 'x');
    {
        // The inner block ends the life of the descriptor before the file is read back.
        const auto file = primer::create_new_file_at(directory->get(), "new", 0600);
        ASSERT_TRUE(file);
        EXPECT_EQ(primer::write_all(file->get(), text), 0);
    }
    EXPECT_EQ(selftest::read_file(dir.path() / "new"), text);
    // Exactly 0600: the mask drops the special bits, and any right for group or others would break
    // the equality.
    EXPECT_EQ(fs::status(dir.path() / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(primer::make_directory_at(directory->get(), "sub", 0700), 0);
    // The second call meets the directory made by the first; an existing directory is an error,
    // not a success.
    EXPECT_EQ(primer::make_directory_at(directory->get(), "sub", 0700), EEXIST);
}

TEST(System, DuplicatesADescriptorThatOutlivesTheOriginal) {
    selftest::PrivateDir dir("system");
    std::ofstream(dir.path() / "file") << "kept";
    primer::SysResult<primer::UniqueFd> directory =
        primer::open_directory_for_search(dir.path(), false);
    ASSERT_TRUE(directory);
    primer::SysResult<primer::UniqueFd> copy = primer::duplicate(directory->get());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->get(), directory->get());
    // The close-on-exec flag belongs to the descriptor and plain dup clears it, so the copy has to
    // be checked for it.
    EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
    // Given up before the copy is used; the read below then works only if the copy keeps the
    // directory open by itself.
    directory->reset();
    const primer::SysResult<std::string> content =
        primer::read_regular_file_at(copy->get(), "file", 10);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "kept");
    // -1 is no open descriptor, so the failure must come back as a result without a value.
    EXPECT_FALSE(primer::duplicate(-1));
}

TEST(System, AResultOfAnIntTellsItsValueFromAnError) {
    // A wait status of 0 is a success; an errno of the same number is not.
    const primer::SysResult<int> status = 0;
    // An int converts to a success, so an error needs the named function: ECHILD given as a plain
    // int would read as a value.
    const primer::SysResult<int> failed = primer::SysResult<int>::failure(ECHILD);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), ECHILD);
}

TEST(System, RetriesACallOnlyForAsLongAsEintrInterruptsIt) {
    struct Case {
        std::vector<int> errors;  // each answer's errno; 0 is a success
        int calls;
        int answer;
    };
    // In the third case EINTR causes one retry and EAGAIN ends it after 2 calls with -1; the
    // success behind it is never reached. In the second, two interruptions lead to a third call
    // that succeeds.
    const std::vector<Case> cases = {
        {{0}, 1, 0},
        {{EINTR, EINTR, 0}, 3, 0},
        {{EINTR, EAGAIN, 0}, 2, -1},
        {{EIO}, 1, -1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const int answer = primer::retry_on_eintr([&] {
            // Each call takes the next entry. A list must hold an entry other than EINTR, where
            // the retrying stops, or the index would run past its end.
            const int error = c.errors[static_cast<std::size_t>(calls++)];
            errno = error;
            return error == 0 ? 0 : -1;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(Home, WithNoReaperIsMadePrivateAndOpenAndRefusesATakenName) {
    selftest::PrivateDir dir("home");
    const primer::SysResult<primer::UniqueFd> parent =
        primer::open_directory_for_search(dir.path(), false);
    ASSERT_TRUE(parent);

    // Not const, because the descriptor is moved out of it below.
    primer::NewHome made = primer::make_home(parent->get(), "home");
    ASSERT_EQ(made.error, 0);
    // Owns the descriptor for the rest of the test, so the home stays open through the checks on
    // it.
    const primer::UniqueFd home = std::move(made.home_fd);
    // 0 is the value expected when no reaper has taken charge of the home.
    EXPECT_EQ(made.reaper_ticket, 0u);
    struct stat info {};
    ASSERT_EQ(::fstat(home.get(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 07777 also covers the setuid, setgid and sticky bits, so the home must have 0700 and none of
    // these.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_NE(::fcntl(home.get(), F_GETFD) & FD_CLOEXEC, 0);

    // A name taken by a directory, a file or a link (dangling or not) is
    // refused, and what stands there is left as it was.
    std::ofstream(dir.path() / "file") << "kept";
    fs::create_symlink("elsewhere", dir.path() / "dangling");
    // "home" is the directory made above, so the first round is a second call with the same name.
    for (const char* taken : {"home", "file", "dangling"}) {
        const primer::NewHome again = primer::make_home(parent->get(), taken);
        EXPECT_EQ(again.error, EEXIST) << taken;
        // A refusal must not hand out a descriptor to what already stands there.
        EXPECT_FALSE(again.home_fd.is_open()) << taken;
    }
    EXPECT_EQ(selftest::read_file(dir.path() / "file"), "kept");
    // Had the dangling link been followed, its target would exist now.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
