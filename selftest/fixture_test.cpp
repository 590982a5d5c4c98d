// The scenario fixture against fake hooks: the lock, the home, the
// environment guard, how the hook is found and how it is run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "fixture.hpp"
#include "hook_invocation.hpp"
#include "posix_io.hpp"
#include "process_tree.hpp"
#include "reaper.hpp"
#include "support/build_guarantees.hpp"
#include "support/fake_hook.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/private_dir.hpp"
#include "support/scoped_variable.hpp"
#include "support/text_scan.hpp"
#include "support/unprivileged.hpp"
#include "system.hpp"

// Runs the fixture's locks, guards and directories, and real child processes, and compares what
// comes back with exact expected values. Scripts given to FakeHook leave what they saw on their
// streams or in the hook's records directory, where the test reads it after the run. Tests that
// change this process's environment take primer::lock_env() first and change variables through
// objects declared after it, so reverse destruction restores the values before the lock is
// released. failure_message_of turns a failure into its text, or into nothing after a normal
// return. Tests that need unusual process-wide state fork, and report through an exit status or a
// pipe.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using primer::HookOutput;
using primer::ScenarioHome;
using selftest::failure_message_of;
using selftest::FakeHook;
using selftest::PrivateDir;
using selftest::ScopedVariable;

// Keeps an unset variable (nullopt) apart from an empty one, a difference the EnvGuard cases
// depend on. The value is copied because the pointer from getenv need not survive a later change
// to the environment.
std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

using selftest::read_file;

void write_file(const fs::path& path, std::string_view bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its mode changes. An existing file is truncated, which lets a test overwrite a fake
    // hook in place.
    std::ofstream(path, std::ios::binary) << bytes;
    // This replaces the whole mode, so the result does not depend on the umask; scripts pass
    // owner_all to become executable.
    fs::permissions(path, perms);
}

// The environment the fake hook recorded with `env -0`.
std::map<std::string, std::string> recorded_environment(const FakeHook& hook) {
    std::map<std::string, std::string> variables;
    const std::string records = read_file(hook.records() / "env");
    std::size_t start = 0;
    while (start < records.size()) {
        // With the records "A=1\0B=x=y\0" the first turn takes "A=1" and moves start to 4, and the
        // second takes "B=x=y". The final NUL leaves start equal to the size, which ends the loop
        // without an empty entry.
        const std::size_t end = records.find('\0', start);
        const std::string entry = records.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        // Splitting at the first equals sign keeps later ones in the value: "B=x=y" gives B the
        // value "x=y". If a name is recorded twice, the later entry wins.
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        // A last record without a closing NUL has already been taken whole, since substr clamps
        // its length. Leaving here matters because npos + 1 wraps to 0 and would start the scan
        // again.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return variables;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& variables,
                                  const std::string& name) {
    const auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one matches everywhere and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The count includes the descriptor that the directory iterator itself holds open. That adds the
// same one to every call, so the number is only good for comparing a count before with a count
// after.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// ---------------------------------------------------------------- ENV_LOCK

TEST(EnvLock, IsPoisonedOnlyByAFailureWhileHeldAndStillTaken) {
    // A lock of the test's own keeps the poisoning away from primer::ENV_LOCK, which the other
    // tests share.
    primer::PoisonableLock lock;
    { const primer::EnvLockGuard guard(lock); }
    EXPECT_FALSE(lock.is_poisoned()) << "a holder that returned normally";

    {
        const primer::EnvLockGuard guard(lock);
        // The failure is caught inside failure_message_of, so it is over by the time guard is
        // destroyed at the end of the block. What counts is whether the guard goes while a failure
        // is leaving its scope, not whether one happened during its lifetime.
        EXPECT_TRUE(failure_message_of([] { testrun::fail("caught inside"); }));
    }
    EXPECT_FALSE(lock.is_poisoned()) << "a failure caught before the guard was dropped";

    // Here the guard lives inside the lambda, so it is destroyed by the failure on its way out,
    // before failure_message_of catches it.
    EXPECT_TRUE(failure_message_of([&] {
        const primer::EnvLockGuard guard(lock);
        testrun::fail("scenario failed");
    }));
    EXPECT_TRUE(lock.is_poisoned());

    // The next taker proceeds, and releases it again.
    { const primer::EnvLockGuard guard(lock); }
    { const primer::EnvLockGuard guard(lock); }
    EXPECT_TRUE(lock.is_poisoned()) << "the mark is never cleared";
}

// ---------------------------------------------------------------- ScenarioHome

TEST(ScenarioHome, IsAFreshPrivateDirectoryInTheTemporaryDirectory) {
    // Both homes are alive at once, so the different paths show that names are not shared, not
    // merely that a removed name was taken again.
    const ScenarioHome first;
    const ScenarioHome second;
    EXPECT_NE(first.path(), second.path());
    for (const ScenarioHome* home : {&first, &second}) {
        SCOPED_TRACE(home->path());
        EXPECT_TRUE(home->path().is_absolute());
        // equivalent compares the directories themselves and not their spelling, so a temporary
        // directory reached through a link or written with a trailing slash still passes.
        EXPECT_TRUE(fs::equivalent(home->path().parent_path(), fs::temp_directory_path()));
        EXPECT_TRUE(
            selftest::matches_shape(home->path().filename().string(), R"(\.tmp[A-Za-z0-9]{6})"));
        struct stat info {};
        ASSERT_EQ(::stat(home->path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask covers the set-user-ID, set-group-ID and sticky bits as well as the
        // permissions, so the mode has to be exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(home->path()));
    }
}

TEST(ScenarioHome, IsRemovedWithItsContentsWhetherTheScenarioPassesOrFails) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "ended by a failure notice" : "returned normally");
        // The path is kept outside the lambda because the home is already gone when the checks
        // run.
        fs::path path;
        const auto message = failure_message_of([&] {
            const ScenarioHome home;
            path = home.path();
            // The directory veskery loses its write permission below while it still holds deep. An
            // ordinary user cannot delete entries from such a directory, so removal has to give
            // the permission back before it can empty it.
            fs::create_directories(home.path() / "veskery" / "deep");
            write_file(home.path() / "last-seen-version.json", "{}");
            write_file(home.path() / "veskery" / "deep" / "file", "x");
            // A directory the hook left without permissions for its owner.
            fs::permissions(home.path() / "veskery", fs::perms::owner_read | fs::perms::owner_exec);
            if (fails) testrun::fail("scenario failed");
        });
        EXPECT_EQ(message.has_value(), fails);
        // An empty path would also count as not existing, so this makes sure the scenario got far
        // enough to record one.
        EXPECT_FALSE(path.empty());
        // symlink_status looks at the name itself, so even a dangling link left at that path would
        // count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
}

TEST(ScenarioHome, RemovalNeverFollowsLinksOutOfTheHome) {
    // The three links cover the ways out of the home: a link to a directory, a link to a file, and
    // one a level down that points at the parent of both targets. A removal that followed any of
    // them would delete keep/precious or alone, which are read back at the end.
    const PrivateDir outside;
    fs::create_directory(outside.path() / "keep");
    write_file(outside.path() / "keep" / "precious", "precious");
    write_file(outside.path() / "alone", "alone");
    fs::path path;
    {
        const ScenarioHome home;
        path = home.path();
        fs::create_directory_symlink(outside.path() / "keep", home.path() / "link-to-dir");
        fs::create_symlink(outside.path() / "alone", home.path() / "link-to-file");
        fs::create_directory(home.path() / "sub");
        fs::create_directory_symlink(outside.path(), home.path() / "sub" / "link-to-parent");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(read_file(outside.path() / "keep" / "precious"), "precious");
    EXPECT_EQ(read_file(outside.path() / "alone"), "alone");
}

TEST(ScenarioHome, MakesARelativeTemporaryDirectoryAbsolute) {
    const auto lock = primer::lock_env();
    // The scratch directory is made before TMPDIR changes and, being declared before variables, is
    // removed after TMPDIR has its old value again.
    const PrivateDir scratch;
    fs::create_directory(scratch.path() / "rel");
    // The working directory belongs to the whole process and no guard here restores it, so it is
    // saved now and put back by hand before any check runs.
    const fs::path saved_cwd = fs::current_path();
    ScopedVariable variables;
    variables.set("TMPDIR", "rel");
    fs::current_path(scratch.path());
    fs::path path;
    {
        // The home is made and removed while the relative name still resolves below the scratch
        // directory. If scratch were /tmp/s, its path would be /tmp/s/rel/.tmp followed by six
        // characters, and the parent compared below /tmp/s/rel.
        const ScenarioHome home;
        path = home.path();
    }
    fs::current_path(saved_cwd);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path.parent_path(), scratch.path() / "rel");
}

TEST(ScenarioHome, CreationFailureNamesKindMessageAndPath) {
    const auto lock = primer::lock_env();
    const PrivateDir scratch;
    // An ordinary file used as TMPDIR gives the second case its error: the path exists, but
    // nothing can be created below it, which the system reports as code 20 and not as code 2.
    write_file(scratch.path() / "file", "");
    struct Case {
        const char* name;
        fs::path tmpdir;
        std::string message;  // <scratch> stands for the scratch directory
    };
    const Case cases[] = {
        {"missing directory", scratch.path() / "missing",
         R"(unexpected error result: PathError { path: "<scratch>/missing", )"
         R"(error: Os { code: 2, kind: NotFound, message: "No such file or directory" } })"},
        {"a file", scratch.path() / "file",
         R"(unexpected error result: PathError { path: "<scratch>/file", )"
         R"(error: Os { code: 20, kind: NotADirectory, message: "Not a directory" } })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case starts from the TMPDIR the process came with and
        // not from the previous case's value.
        ScopedVariable variables;
        variables.set("TMPDIR", c.tmpdir.string());
        const auto message = failure_message_of([] { const ScenarioHome home; });
        ASSERT_TRUE(message);
        // The scratch directory has a different name in each run, so it is swapped for <scratch>
        // before the whole message is compared.
        EXPECT_EQ(replace_all(*message, scratch.path().string(), "<scratch>"), c.message);
    }
}

// ---------------------------------------------------------------- EnvGuard

TEST(EnvGuard, SetsTheThreeVariablesAndRestoresTheFormerValues) {
    const auto lock = primer::lock_env();
    // The order matters: the arrays before and after in each case are matched to these names by
    // index.
    const std::string names[] = {"KVR_HOME", "CLAUDE_PLUGIN_ROOT", "KVR_OVERRIDE_PKG_VERSION"};
    struct Case {
        const char* name;
        // nullopt means the variable is unset, and an empty string means it is set to nothing; the
        // last case shows that the guard keeps the two apart.
        std::optional<std::string> before[3];
        std::optional<std::string> after[3];
    };
    // The literal holds a two-byte and a three-byte UTF-8 sequence, so a guard that altered or
    // dropped non-ASCII text on the way back would be noticed. The bytes 0xFF, 0xFE and 0xC0 in
    // the third case cannot occur in UTF-8 at all.
    const std::string unicode = "/h\xC3\xA4user/\xE2\x9C\x93";
    const Case cases[] = {
        {"all unset",
         {std::nullopt, std::nullopt, std::nullopt},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"Unicode values come back exactly",
         {unicode, unicode + "2", "1.0.0"},
         {unicode, unicode + "2", "1.0.0"}},
        {"values that are not UTF-8 are removed",
         {"\xFF\xFE", "/ok", "\xC0"},
         {std::nullopt, "/ok", std::nullopt}},
        {"empty values are values", {"", "", ""}, {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable variables;
        for (int i = 0; i < 3; ++i) variables.set(names[i], c.before[i]);
        {
            // The guard has a block of its own so that it has already restored the variables when
            // after is compared, while the ScopedVariable outside has not yet put back the values
            // from before the test.
            const primer::EnvGuard guard("/scenario/home", "/scenario/root", "9.9.9");
            EXPECT_EQ(get_env("KVR_HOME"), "/scenario/home");
            EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), "/scenario/root");
            EXPECT_EQ(get_env("KVR_OVERRIDE_PKG_VERSION"), "9.9.9");
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get_env(names[i]), c.after[i]) << names[i];
    }
}

TEST(EnvGuard, WithoutAVersionRemovesItButTheHookStillGetsTheOverride) {
    const auto lock = primer::lock_env();
    ScopedVariable variables;
    variables.set("KVR_OVERRIDE_PKG_VERSION", "1.2.3");
    // The hook is not passed to run_hook_check, which finds the fake one while this object exists;
    // it therefore has to be made before the run. Its printf adds no newline, so the output can be
    // compared with the bare version.
    const FakeHook hook(R"(printf '%s' "$KVR_OVERRIDE_PKG_VERSION")");
    const ScenarioHome home;
    {
        const primer::EnvGuard guard(home.path(), home.path(), std::nullopt);
        EXPECT_EQ(get_env("KVR_OVERRIDE_PKG_VERSION"), std::nullopt);
        // The variable is absent from this process at this point, so the 9.9.9 the child prints
        // comes from the changes run_hook_check makes for the child, not from inheritance.
        EXPECT_EQ(primer::run_hook_check(home.path(), "{}").stdout_bytes, "9.9.9");
    }
    EXPECT_EQ(get_env("KVR_OVERRIDE_PKG_VERSION"), "1.2.3");
}

TEST(EnvGuard, AValueThatCannotBeSetFailsAndUndoesTheRest) {
    const auto lock = primer::lock_env();
    ScopedVariable variables;
    variables.set("KVR_HOME", "/before");
    variables.set("CLAUDE_PLUGIN_ROOT", std::nullopt);
    const auto message = failure_message_of([] {
        // The explicit length 9 keeps the bytes after the NUL; built from the plain literal, the
        // string would end at "/bad" and be accepted. An environment value is a C string and
        // cannot carry a NUL, hence the invalid-argument error.
        const primer::EnvGuard guard("/home", fs::path(std::string("/bad\0root", 9)), "9.9.9");
    });
    EXPECT_EQ(message,
              "failed to set environment variable `\"CLAUDE_PLUGIN_ROOT\"` to `\"/bad\\0root\"`: "
              "Os { code: 22, kind: InvalidInput, message: \"Invalid argument\" }");
    // The failure comes out of the constructor, so the caller never holds a guard that could
    // restore anything. KVR_HOME, which was /before, must be put back on the way out of the
    // constructor itself.
    EXPECT_EQ(get_env("KVR_HOME"), "/before");
    EXPECT_EQ(get_env("CLAUDE_PLUGIN_ROOT"), std::nullopt);
}

TEST(Fixture, IsReleasedInReverseOrderWhenAFailureEndsTheScenario) {
    fs::path path;
    std::optional<std::string> home_during;
    std::optional<std::string> home_before;
    {
        // The former value is read under the lock, in a block of its own, so that the lock is free
        // again when the scenario below takes it on the same thread.
        const auto lock = primer::lock_env();
        home_before = get_env("KVR_HOME");
    }
    const auto message = failure_message_of([&] {
        // This order is the one a scenario uses: lock, home, guard. Destruction runs backwards, so
        // the variables stop naming the home before it is deleted, and both happen before another
        // holder can get the lock.
        const auto lock = primer::lock_env();
        const ScenarioHome home;
        const primer::EnvGuard guard(home.path(), home.path(), "9.9.9");
        path = home.path();
        home_during = get_env("KVR_HOME");
        testrun::fail("exit non-zero: ExitStatus(ExitStatus(1))");
    });
    EXPECT_EQ(message, "exit non-zero: ExitStatus(ExitStatus(1))");
    EXPECT_EQ(home_during, path.string());
    EXPECT_FALSE(fs::exists(path));
    // The lock was released (taking it again does not block) and is poisoned.
    const auto lock = primer::lock_env();
    // The failure above ended while the lock was held, and the mark is not cleared again. Tests
    // that run later in this process therefore work with a poisoned ENV_LOCK, which must not stop
    // them from taking it.
    EXPECT_TRUE(primer::ENV_LOCK.is_poisoned());
    EXPECT_EQ(get_env("KVR_HOME"), home_before);
}

// ---------------------------------------------------------------- run_hook_check

TEST(RunHookCheck, GivesTheChildTheTenChangesAndInheritsTheRest) {
    const auto lock = primer::lock_env();
    ScopedVariable variables;
    // Eleven variables get a recognisable value: the ten that run_hook_check changes and one it
    // does not know. A change that was not made would show up as from-suite in the child's record.
    for (const char* name :
         {"VESK_ECHO_COMMUNE", "VESK_SESSION_ID", "VESK_HANDOFF_CHILD", "VESK_SKIP_RESUME", "HOME",
          "USERPROFILE", "KVR_TRAMPOLINE_GUARD", "KVR_OVERRIDE_PKG_VERSION", "KVR_HOME",
          "CLAUDE_PLUGIN_ROOT", "PRIMER_FIXTURE_INHERITED"}) {
        variables.set(name, "from-suite");
    }
    const FakeHook hook(R"(env -0 > "$FAKE_HOOK_RECORDS/env")");
    const ScenarioHome home;
    const HookOutput output = primer::run_hook_check(home.path(), "{}");
    ASSERT_TRUE(output.status.success()) << output.stderr_bytes;

    const auto child = recorded_environment(hook);
    const std::string h = home.path().string();
    // Six variables are expected with new values and four are expected to be gone, written as
    // nullopt. The last two show inheritance: the unknown variable and PATH arrive as this process
    // has them.
    const std::pair<std::string, std::optional<std::string>> expected[] = {
        {"KVR_HOME", h},
        {"CLAUDE_PLUGIN_ROOT", h},
        {"HOME", h},
        {"USERPROFILE", h},
        {"KVR_OVERRIDE_PKG_VERSION", "9.9.9"},
        {"KVR_TRAMPOLINE_GUARD", "1"},
        {"VESK_ECHO_COMMUNE", std::nullopt},
        {"VESK_SESSION_ID", std::nullopt},
        {"VESK_HANDOFF_CHILD", std::nullopt},
        {"VESK_SKIP_RESUME", std::nullopt},
        {"PRIMER_FIXTURE_INHERITED", "from-suite"},
        {"PATH", get_env("PATH")},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(lookup(child, name), value) << name;
    // The suite's own environment is untouched.
    EXPECT_EQ(get_env("HOME"), "from-suite");
    // The changes belong to the child alone. The parent still sees from-suite both for a variable
    // the child got replaced and for one it had removed.
    EXPECT_EQ(get_env("VESK_SESSION_ID"), "from-suite");
}

TEST(RunHookCheck, ExtraPairsComeAfterTheChangesAndOverrideThem) {
    const auto lock = primer::lock_env();
    // One hook serves all the cases: its redirection truncates the env file at each run, so
    // recorded_environment sees only the latest child.
    const FakeHook hook(R"(env -0 > "$FAKE_HOOK_RECORDS/env")");
    const ScenarioHome home;
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Case {
        const char* name;
        // The pairs are views, which is sound here because they point into string literals that
        // outlive every run.
        Pairs extra;
        std::string variable;
        std::string value;
    };
    const Case cases[] = {
        {"restores a removed variable", {{"VESK_ECHO_COMMUNE", "1"}}, "VESK_ECHO_COMMUNE", "1"},
        {"replaces the override version",
         {{"KVR_OVERRIDE_PKG_VERSION", "2.0.0"}},
         "KVR_OVERRIDE_PKG_VERSION",
         "2.0.0"},
        {"replaces the home", {{"HOME", "/elsewhere"}}, "HOME", "/elsewhere"},
        {"the later pair wins",
         {{"PRIMER_EXTRA", "first"}, {"PRIMER_EXTRA", "second"}},
         "PRIMER_EXTRA",
         "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HookOutput output = primer::run_hook_check(home.path(), "{}", c.extra);
        ASSERT_TRUE(output.status.success()) << output.stderr_bytes;
        EXPECT_EQ(lookup(recorded_environment(hook), c.variable), c.value);
    }
}

TEST(RunHookCheck, FeedsThePayloadBytesExactly) {
    const auto lock = primer::lock_env();
    const FakeHook hook(R"(cat > "$FAKE_HOOK_RECORDS/stdin")");
    const ScenarioHome home;
    std::string large(1 << 20, '\0');
    // The bytes step by 7 modulo 256, so index 37 holds 259 - 256 = 3. As 7 is odd, all 256 values
    // appear before the pattern repeats, and a lost, doubled or shifted block would not compare
    // equal.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    // The payloads cover plain text, no input at all, bytes a text-minded copy would change, and 1
    // MiB, which takes more than one pipe buffer. The length 11 also takes the literal's closing
    // NUL, so that payload has a NUL both inside and at its end.
    const std::string payloads[] = {
        R"({"session_id":"sess-echo"})",
        "",
        std::string("nul\0and\xFF\r\n", 11),
        large,
    };
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.size());
        const HookOutput output = primer::run_hook_check(home.path(), payload);
        ASSERT_TRUE(output.status.success()) << output.stderr_bytes;
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data;
        // the trace above gives the payload's size instead.
        EXPECT_TRUE(read_file(hook.records() / "stdin") == payload);
    }
    EXPECT_EQ(std::string_view(R"({"session_id":"sess-echo"})").size(), 26u);
}

TEST(RunHookCheck, ReportsHowTheChildEnded) {
    const auto lock = primer::lock_env();
    const ScenarioHome home;
    struct Case {
        const char* name;
        const char* script;
        bool block_sigterm_in_caller;
        std::string rendered;
        bool success;
    };
    // Ignored and blocked signals are both inherited through fork and exec. If the child still had
    // them, the kill in the last two scripts would not end the shell, it would reach exit 0, and
    // the status would read 0 instead of signal 13 or 15.
    const Case cases[] = {
        {"exit 0", "exit 0", false, "ExitStatus(ExitStatus(0))", true},
        {"exit 2", "exit 2", false, "ExitStatus(ExitStatus(2))", false},
        {"exit 255", "exit 255", false, "ExitStatus(ExitStatus(255))", false},
        {"killed", "kill -KILL $$", false, "ExitStatus(signal: 9 (SIGKILL))", false},
        // The suite ignores SIGPIPE; the child must get the default back.
        {"SIGPIPE default restored", "kill -PIPE $$; exit 0", false,
         "ExitStatus(signal: 13 (SIGPIPE))", false},
        // A signal blocked in the calling thread must not stay blocked.
        {"signal mask emptied", "kill -TERM $$; exit 0", true, "ExitStatus(signal: 15 (SIGTERM))",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both streams are written before the script ends itself, so the output must be complete
        // even for a child that a signal kills.
        const FakeHook hook(std::string("printf out; printf err >&2; ") + c.script);
        sigset_t term;
        sigset_t previous;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // previous is filled in only when the mask is really changed, and the restore after the
        // run stands under the same condition so that it never reads an unset mask.
        if (c.block_sigterm_in_caller) ::pthread_sigmask(SIG_BLOCK, &term, &previous);
        const HookOutput output = primer::run_hook_check(home.path(), R"({"session_id":"s"})");
        if (c.block_sigterm_in_caller) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        EXPECT_EQ(output.status.render(), c.rendered);
        EXPECT_EQ(output.status.success(), c.success);
        EXPECT_EQ(output.stdout_bytes, "out");
        EXPECT_EQ(output.stderr_bytes, "err");
    }
}

TEST(RunHookCheck, ChildThatNeverReadsItsInputIsNoError) {
    const auto lock = primer::lock_env();
    const FakeHook hook("printf done; exit 3");
    const ScenarioHome home;
    // Larger than a pipe's buffer, so every run's write meets a closed pipe.
    const std::string payload(256 * 1024, 'p');
    // Taken once the hook and the home exist, so that only what the runs themselves leave open can
    // make a difference. Over 300 runs even an occasional leak adds up.
    const std::size_t descriptors_before = open_descriptor_count();
    for (int run = 0; run < 300; ++run) {
        const HookOutput output = primer::run_hook_check(home.path(), payload);
        // The failed write must not hide the child's own result: exit code 3 and the output are
        // still reported. ASSERT stops at the first bad run rather than repeating the failure 300
        // times.
        ASSERT_EQ(output.status.render(), "ExitStatus(ExitStatus(3))") << "run " << run;
        ASSERT_EQ(output.stdout_bytes, "done") << "run " << run;
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST(RunHookCheck, DrainsTensOfMegabytesOnBothStreams) {
    const auto lock = primer::lock_env();
    // Standard error fills first while the child has not read its input yet:
    // only concurrent writing and draining gets through. Each stream keeps its
    // first 1 MiB, counts the rest and says so after what it kept.
    const FakeHook hook(
        "head -c 20000000 /dev/zero | tr '\\0' e >&2\n"
        "head -c 20000000 /dev/zero | tr '\\0' o\n"
        "wc -c > \"$FAKE_HOOK_RECORDS/stdin-size\"\n");
    const ScenarioHome home;
    // 1 MiB does not fit in a pipe's usual buffer, so a parent that wrote all of it before reading
    // would block while the child blocks on its full standard error, and neither would go on.
    const std::string payload(1 << 20, 'p');
    const HookOutput output = primer::run_hook_check(home.path(), payload);
    ASSERT_TRUE(output.status.success());
    constexpr std::size_t KEPT = std::size_t{1} << 20;
    // The kept part is 1048576 bytes, so the marker reads 20000000 - 1048576 = 18951424 more
    // bytes. It has to match exactly, with the newline before and after it.
    const std::string marker = "\n[" + std::to_string(20000000 - KEPT) + " more bytes not kept]\n";
    EXPECT_EQ(output.stdout_not_kept, 20000000 - KEPT);
    EXPECT_EQ(output.stderr_not_kept, 20000000 - KEPT);
    EXPECT_EQ(output.stdout_bytes, std::string(KEPT, 'o') + marker);
    EXPECT_EQ(output.stderr_bytes, std::string(KEPT, 'e') + marker);
    // The child counts its input last, after 40 million bytes of output, so the full size shows
    // that the payload was still delivered whole. stoul skips leading blanks and stops at the
    // newline that wc prints.
    EXPECT_EQ(std::stoul(read_file(hook.records() / "stdin-size")), payload.size());
}

// The watcher of standard output sees every byte in order, kept or not, in
// more than one piece, and nothing of standard error.
TEST(RunChild, TheWatcherSeesAllOfStandardOutputInOrder) {
    primer::ChildRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "seq 1 300000; echo err >&2"};
    // The limit applies to what the result keeps, not to what the watcher is given. The 300000
    // lines come to 1988895 bytes, so 1987895 are counted as not kept.
    request.kept_bytes = 1000;
    std::string seen;
    std::size_t pieces = 0;
    request.watch_stdout = [&](std::string_view bytes) {
        seen.append(bytes);
        ++pieces;
    };
    const primer::ChildResult result = primer::run_child(request);
    std::string expected;
    for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
    ASSERT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected);
    EXPECT_GT(pieces, 1U);
    // The result holds exactly the first 1000 bytes with no marker after them, unlike the output
    // of run_hook_check, where a line about the dropped bytes follows.
    EXPECT_EQ(result.stdout_bytes, expected.substr(0, 1000));
    EXPECT_EQ(result.stdout_not_kept, expected.size() - 1000);
    EXPECT_EQ(result.stderr_bytes, "err\n");
}

// A child that leaves a process its user cannot kill (a set-user-ID program
// that made every user id root's): run_child still returns, after the sweep
// has given up, and its result names what was left, for the transcript. Run
// by nobody in a forked child that starts a reaper of its own, as the suite
// does.
TEST(RunChild, NamesWhatTheSweepAfterItCouldNotEnd) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    selftest::PrivateDir programs("setuid");
    selftest::give_to_nobody(programs.path());
    const fs::path program = programs.path() / "unkillable";
    fs::copy_file(LEADER_EXITS_FIRST_EXE, program);
    // The owner has to change before the mode is set, because changing the owner of an executable
    // can clear its set-user-ID bit. In the other order the program might run as nobody and could
    // be killed after all.
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    const selftest::NobodysAnswer answer = selftest::ask_as_nobody([&] {
        primer::reaper::start();
        primer::ChildRequest request;
        // With sh -c, the argument after the script becomes $0, so the program's path reaches the
        // script without being quoted into it. The script waits until the process shows state Z
        // before it prints the pid, so the sweep meets it already out of reach.
        request.program = "/bin/sh";
        // Its pid once it is root's for good (its main thread ends after that).
        request.arguments = {
            "-c",
            "\"$0\" --stay-root </dev/null >/dev/null 2>&1 & p=$!\n"
            "until grep -q '^State:[[:space:]]*Z' /proc/$p/status; do sleep 0.01; done\n"
            "echo $p",
            program.string()};
        const primer::ChildResult result = primer::run_child(request);
        // Two lines are sent back: the pid the shell printed and what the sweep could not end. For
        // a pid of 4711 the report is "4711\n4711 (unkillable)\n".
        return result.stdout_bytes + result.sweep_left + "\n";
    });
    const int status = answer.wait_status;
    const std::string& report = answer.text;
    const std::string pid = report.substr(0, report.find('\n'));
    // This comes before the assertions, so that the leftover process is ended even when one of
    // them fails. The check for an empty pid is needed because stoi throws on an empty string.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);  // root may
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(report, pid + "\n" + pid + " (unkillable)\n");
}

// Where the tree must be found among every process of the machine (forced
// here; a kernel without children lists), a run whose child left a daemon
// says so once, however many children do it, in one line on standard error;
// the daemons are killed all the same.
TEST(RunChild, SaysOnceWhenItLookedAmongEveryProcess) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The tree source is a global setting, and the note is meant to appear once per process, so
    // both are tried in a child of their own that starts without either.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // Set before the reaper starts, so that the reaper works from the same source from its
        // first look.
        primer::tree_source_for_tests = primer::TreeSource::EveryProcess;  // the reaper's too
        primer::reaper::start();
        int code = 0;
        // Two runs each leave a daemon; a single one could not show that the second stays silent.
        // The loop ends early once code is set, so the first problem is the one reported.
        for (int run = 0; run < 2 && code == 0; ++run) {
            // The job started in the background by a non-interactive shell leads no group, so
            // setsid need not fork and $! stays the daemon's pid. Field 6 of its stat record is
            // the session id, which equals the pid once the new session exists.
            primer::ChildRequest request;
            request.program = "/bin/sh";
            // Its pid once it has left the group for a session of its own.
            request.arguments = {
                "-c",
                "setsid sleep 300 </dev/null >/dev/null 2>&1 & p=$!\n"
                "until [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = $p ]; do sleep 0.01; done\n"
                "echo $p"};
            const primer::ChildResult result = primer::run_child(request);
            const pid_t daemon = std::atoi(result.stdout_bytes.c_str());
            // atoi gives 0 when no pid was printed. That must be caught before the kill below,
            // where 0 would address this process's own group; the test of code keeps that line
            // from running.
            if (daemon <= 0 || !result.sweep_left.empty()) code = 2;
            // Signal 0 only asks whether the process exists, and a zombie still answers. The call
            // fails only when the daemon has been both killed and collected, so success here means
            // it is still around.
            if (code == 0 && ::kill(daemon, 0) == 0) code = 3;  // killed and reaped
        }
        primer::reaper::finish();
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string err;
    char buffer[4096];
    // Reading comes before waiting, since a child blocked on a full pipe could not exit. The end
    // arrives when the last write end closes: the parent's was closed just above, the child's goes
    // with its exit, and the daemons write to /dev/null.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(
        err,
        "note: a hook left processes running outside its process group; this kernel does not "
        "list a process's children (/proc/PID/task/TID/children), so they are looked for among "
        "every process on the machine, which takes longer the more processes run; "
        "PRIMER_HOOK_ISOLATION=pid ends them with the hook instead\n");
}

// A suite started with its standard streams closed would get pipe ends
// numbered 0, 1 and 2, and then write its own output into the hook's input:
// pipe ends are kept above them, close-on-exec, and the hook's streams are
// still wired to the right pipes.
TEST(RunChild, WiresTheChildsStreamsWhenThisProcessHasItsOwnClosed) {
    // Closing the standard streams would cut off the test program's own output, so it is done in a
    // child. That child can neither print nor usefully assert, and so reports through its exit
    // code alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a hang fails the test instead of stopping it
        // A new descriptor gets the lowest free number, so with these three closed the next pipe
        // would land on 0 and 1 unless make_pipe moves it.
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
        int code = 0;
        try {
            const primer::Pipe pipe = primer::make_pipe();
            // The pipe is inspected directly first: if an end is at 0 to 2 or lacks close-on-exec,
            // code 6 names the cause, where the run below could only show its effects.
            for (const int fd : {pipe.read_end.get(), pipe.write_end.get()}) {
                if (fd <= STDERR_FILENO || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(6);
            }
            primer::ChildRequest request;
            request.program = "/bin/sh";
            // cat sends standard input to standard output, and err goes to standard error. Each
            // stream carries its own text, so a crossed or missing connection changes at least one
            // of the results.
            request.arguments = {"-c", "cat; printf err >&2"};
            request.stdin_bytes = "in";
            const primer::ChildResult result = primer::run_child(request);
            if (!WIFEXITED(result.wait_status) || WEXITSTATUS(result.wait_status) != 0) {
                code = 2;
            } else if (result.stdout_bytes != "in") {
                code = 3;
            } else if (result.stderr_bytes != "err") {
                code = 4;
            }
        } catch (...) {
            // An exception must not leave this block, or the forked copy would go on as a second
            // test program. It becomes an exit code like any other outcome.
            code = 5;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the alarm ended the child there is no exit code to read, so this has to hold before the
    // code is compared.
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: the child failed, 3: wrong stdout, 4: wrong stderr, 5: threw, 6: a pipe end at 0-2";
}

// The hook leads a group of its own, so that whatever it starts can be killed
// with it, and gets an empty signal mask even from a thread that blocks the
// runner's interruption signals.
TEST(RunHookCheck, StartsTheHookAsLeaderOfItsOwnGroupWithAnEmptyMask) {
    const auto lock = primer::lock_env();
    const ScenarioHome home;
    // No subshell before the exec: a shell may block signals around a fork.
    const FakeHook hook(
        "read -r stat < /proc/$$/stat\n"
        "set -- $stat\n"
        "printf '%s %s ' \"$1\" \"$5\"\n"
        "exec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status\n");
    sigset_t interruptions;
    sigset_t previous;
    sigemptyset(&interruptions);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&interruptions, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &interruptions, &previous);
    const HookOutput output = primer::run_hook_check(home.path(), "{}");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The shell splits its own stat record into words and prints the first and fifth, its pid and
    // its process group. It then becomes sed by exec, so the blocked mask read from
    // /proc/self/status is that of the same process.
    std::istringstream fields(output.stdout_bytes);
    long pid = 0;
    long group = 0;
    std::string blocked;
    fields >> pid >> group >> blocked;
    EXPECT_EQ(group, pid) << output.stdout_bytes;
    // Being its own leader is not enough to tell the groups apart in words a reader can check, so
    // the runner's group is compared too: killing the hook's group must not reach the runner.
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
    // The kernel prints the mask in hexadecimal, one bit for each signal, so sixteen zeros mean
    // that none is blocked although the calling thread blocks three.
    EXPECT_EQ(blocked, "0000000000000000");
}

// What the hook leaves running in its group is killed before the run returns;
// at the bound the hook goes too, and the notice names the bound and shows
// what the hook printed.
TEST(RunHookCheck, KillsWhatTheHookLeftAndAHookPastTheBound) {
    const auto lock = primer::lock_env();
    const ScenarioHome home;
    ScopedVariable variables;
    {
        // Unset so that a bound from the surrounding environment cannot decide this half of the
        // test.
        variables.set("PRIMER_HOOK_TIMEOUT", std::nullopt);
        // The sleep inherits the hook's output streams and would hold them open for 300 seconds.
        // The hook itself ends at once, so the run has to get rid of the sleep to finish promptly,
        // and done must still be delivered.
        const FakeHook hook("sleep 300 &\n" + selftest::record_pid("$!") + "printf done");
        const HookOutput output = primer::run_hook_check(home.path(), "{}");
        EXPECT_EQ(output.stdout_bytes, "done");
        EXPECT_EQ(selftest::still_running(selftest::recorded_pids(hook)), std::vector<pid_t>{});
    }
    {
        variables.set("PRIMER_HOOK_TIMEOUT", "1");
        // Two pids are recorded, that of the background sleep and that of the shell. The final
        // exec keeps the shell's pid, so the second one still names the hook when the bound is
        // reached.
        const FakeHook hook("printf out\nprintf err >&2\nsleep 300 &\n" +
                            selftest::record_pid("$!") + selftest::record_pid("$$") +
                            "exec sleep 300");
        const auto message = failure_message_of([&] { primer::run_hook_check(home.path(), "{}"); });
        EXPECT_EQ(message,
                  "vesk hook-check did not end within PRIMER_HOOK_TIMEOUT=1 s; its process group "
                  "was killed: stderr=err stdout=out");
        const std::vector<pid_t> pids = selftest::recorded_pids(hook);
        EXPECT_EQ(pids.size(), 2u);
        EXPECT_EQ(selftest::still_running(pids), std::vector<pid_t>{});
    }
}

// The text names what could not be started (<hook> is the fake hook's path).
TEST(RunHookCheck, AChildThatCannotStartFailsWithTheOsError) {
    const auto lock = primer::lock_env();
    const ScenarioHome home;
    struct Case {
        const char* name;
        // Applied after the fake hook has been made and before the run, so each case starts from a
        // hook that would work and breaks one thing about it.
        std::function<void(const FakeHook&, ScopedVariable&)> spoil;
        std::string message;
    };
    // The message names the program that was to be started: the hook even where its interpreter is
    // what is missing, and the runner alone, without its -q, where the runner cannot be found.
    const Case cases[] = {
        {"not executable",
         [](const FakeHook& hook, ScopedVariable&) {
             fs::permissions(hook.path(), fs::perms::owner_read | fs::perms::owner_write);
         },
         R"(vesk hook-check subprocess failed to spawn: "<hook>": Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
        {"missing interpreter",
         [](const FakeHook& hook, ScopedVariable&) {
             write_file(hook.path(), "#!/nonexistent/interpreter\n", fs::perms::owner_all);
         },
         R"(vesk hook-check subprocess failed to spawn: "<hook>": Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {"runner not on PATH",
         [](const FakeHook&, ScopedVariable& variables) {
             variables.set("PRIMER_HOOK_RUNNER", "primer-no-such-runner -q");
         },
         R"(vesk hook-check subprocess failed to spawn: "primer-no-such-runner": Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {"extra pair that is no variable name", [](const FakeHook&, ScopedVariable&) {},
         R"(vesk hook-check subprocess failed to spawn: "<hook>": Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
    };
    const std::size_t descriptors_before = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeHook hook("exit 0");
        ScopedVariable variables;
        c.spoil(hook, variables);
        // An equals sign cannot be part of a variable's name, as the first one ends it; this pair
        // would otherwise arrive as variable A with the value B=x.
        const std::pair<std::string_view, std::string_view> bad_pair[] = {{"A=B", "x"}};
        // The bad pair is chosen by the beginning of the case's name, so that case has to keep its
        // wording for the pair to be passed.
        const bool bad_name = std::string_view(c.name).starts_with("extra pair");
        const auto message = failure_message_of([&] {
            primer::run_hook_check(home.path(), "{}",
                                   bad_name ? primer::ExtraEnv(bad_pair) : primer::ExtraEnv());
        });
        ASSERT_TRUE(message);
        EXPECT_EQ(replace_all(*message, hook.path().string(), "<hook>"), c.message);
    }
    // A start that fails has already opened its pipes, so this checks that they are closed on that
    // way out as well.
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST(RunHookCheck, LeaksNoDescriptorOnAnyPath) {
    const auto lock = primer::lock_env();
    const ScenarioHome home;
    const std::size_t descriptors_before = open_descriptor_count();
    for (int round = 0; round < 20; ++round) {
        // The scripts end in three ways: after reading all input and writing, by a signal, and by
        // a failing exit without reading. The hook that cannot be started is the fourth way, and
        // each round takes them all.
        for (const char* script : {"cat; printf x >&2", "kill -KILL $$", "exit 1"}) {
            const FakeHook hook(script);
            primer::run_hook_check(home.path(), "payload");
        }
        const FakeHook broken("exit 0");
        fs::permissions(broken.path(), fs::perms::owner_read);
        EXPECT_TRUE(failure_message_of([&] { primer::run_hook_check(home.path(), "payload"); }));
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

// ---------------------------------------------------------------- locating the hook

TEST(LocateHookExecutable, TakesThePathVariableAsItIs) {
    const auto lock = primer::lock_env();
    const PrivateDir scratch;
    ScopedVariable variables;
    // A runner prefix would become the program in the command, with the hook among its arguments,
    // so it is cleared to compare the hook's own path.
    variables.set("PRIMER_HOOK_RUNNER", std::nullopt);
    write_file(scratch.path() / "hook", "", fs::perms::owner_all);
    fs::create_symlink(scratch.path() / "hook", scratch.path() / "link");
    fs::create_directory(scratch.path() / "dir");
    fs::create_symlink(scratch.path() / "dir", scratch.path() / "link-to-dir");
    const std::string s = scratch.path().string();
    struct Case {
        const char* name;
        std::string value;
        std::string
            result;  // the program, or "failure: " and the message; <s> is the scratch directory
    };
    // Links are followed only to judge the file type. The returned path is the one given, so a
    // link to a file comes back as the link, and a link to a directory is refused under the link's
    // own name.
    const Case cases[] = {
        {"a regular file", s + "/hook", s + "/hook"},
        {"a link to a regular file", s + "/link", s + "/link"},
        {"a directory", s + "/dir",
         R"(failure: vesk binary must be built: LookupError { path: "<s>/dir", error: NotARegularFile { file_type: Directory } })"},
        {"a link to a directory", s + "/link-to-dir",
         R"(failure: vesk binary must be built: LookupError { path: "<s>/link-to-dir", error: NotARegularFile { file_type: Directory } })"},
        {"nothing there", s + "/missing",
         R"(failure: vesk binary must be built: LookupError { path: "<s>/missing", error: Os { code: 2, kind: NotFound, message: "No such file or directory" } })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables.set("PRIMER_BIN_vesk", c.value);
        std::string result;
        const auto message = failure_message_of([&] {
            const primer::HookCommand command = primer::locate_hook_executable("vesk");
            EXPECT_TRUE(command.leading_arguments.empty());
            result = command.program;
        });
        // When the lookup fails, result is still empty and takes the message instead, so one
        // column of the table can describe both outcomes.
        if (message) result = "failure: " + replace_all(*message, s, "<s>");
        EXPECT_EQ(result, c.result);
    }
}

TEST(LocateHookExecutable, FindsTheHookBesideTheRunningExecutable) {
    const auto lock = primer::lock_env();
    ScopedVariable variables;
    // PRIMER_BIN_vesk would settle the lookup by itself, so it has to go before the search beside
    // the executable can be seen.
    variables.set("PRIMER_BIN_vesk", std::nullopt);
    variables.set("PRIMER_HOOK_RUNNER", std::nullopt);
    // The build puts the stand-in hook beside our tests. Where no /proc tells
    // a program its path, the name it was started by does, which the suite's
    // main hands over and a test hands over here.
    primer::remember_invocation(fs::read_symlink("/proc/self/exe").c_str());
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "vesk";
    // A precondition of the test: without the file there, the comparison below would say nothing
    // about the lookup.
    ASSERT_TRUE(fs::is_regular_file(beside));
    EXPECT_EQ(primer::locate_hook_executable("vesk").program, beside.string());
}

TEST(LocateHookExecutable, StartsTheHookThroughTheRunnerPrefix) {
    const auto lock = primer::lock_env();
    const PrivateDir scratch;
    const fs::path recorder = scratch.path() / "recorder";
    // The recorder prints each of its arguments in brackets and does not start the hook, so even
    // an empty argument shows up, as [].
    write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n",
               fs::perms::owner_all);
    // ${PRIMER_VIA_RUNNER-unset} prints unset only if the variable does not exist, which shows
    // whether the hook was started through env or directly.
    const FakeHook hook(R"(printf 'hook:%s;via:%s' "$*" "${PRIMER_VIA_RUNNER-unset}")");
    const ScenarioHome home;
    const std::string h = hook.path().string();
    struct Case {
        const char* name;
        std::optional<std::string> prefix;
        std::string stdout_bytes;
    };
    // The prefix is cut at each single space: the recorder's path, two spaces and second give the
    // program, an empty argument and second. The hook's path and hook-check follow, which makes
    // "[][second]" the start of the output.
    const Case cases[] = {
        {"no prefix", std::nullopt, "hook:hook-check;via:unset"},
        {"double space gives an empty argument", recorder.string() + "  second",
         "[][second][" + h + "][hook-check]"},
        {"program without a slash is looked up on PATH", "env PRIMER_VIA_RUNNER=yes",
         "hook:hook-check;via:yes"},
        {"not UTF-8: ignored", "env\xFF PRIMER_VIA_RUNNER=yes", "hook:hook-check;via:unset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable variables;
        variables.set("PRIMER_HOOK_RUNNER", c.prefix);
        const HookOutput output = primer::run_hook_check(home.path(), "{}");
        EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
        EXPECT_EQ(output.stdout_bytes, c.stdout_bytes);
    }
}

// Runs only as a child of the layout test below, from a copy of this
// executable placed in a chosen directory layout.
constexpr const char* PROBE_OUTPUT_VARIABLE = "PRIMER_LOCATE_PROBE_OUT";

TEST(LocateProbe, ReportsTheLookup) {
    const char* output_path = std::getenv(PROBE_OUTPUT_VARIABLE);
    // In an ordinary run of the suite the variable is absent and the test skips itself; the layout
    // test sets it to the file where it wants the answer.
    if (output_path == nullptr)
        GTEST_SKIP() << "runs only from LocateHookExecutable.FollowsTheBuildLayout";
    primer::remember_invocation(fs::read_symlink("/proc/self/exe").c_str());  // as above
    std::string result;
    const auto message =
        failure_message_of([&] { result = primer::locate_hook_executable("vesk").program; });
    if (message) result = "failure: " + *message;
    // A failed lookup is written down as an answer and not treated as a test failure, so the probe
    // exits with 0 either way and the parent compares the text.
    std::ofstream(output_path, std::ios::binary) << result;
}

TEST(LocateHookExecutable, FollowsTheBuildLayout) {
    const PrivateDir scratch;
    const fs::path root = scratch.path();
    const fs::path original = root / "original";
    // One copy is made inside the scratch directory so that each case can hard-link to it, which
    // works only within one file system.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), original);
    const std::string r = root.string();
    const std::string unset_line = "failure: `PRIMER_BIN_vesk` is unset\n";
    struct Case {
        const char* name;
        std::vector<std::string> directories;  // made below the case's root
        std::vector<std::string> hook_files;
        std::string executable;  // where the copy of this test runs from
        std::vector<std::pair<std::string, std::string>> other_variables;
        std::string result;  // <r> is the case's root
    };
    // The hook is looked for beside the executable, or one level up when the executable sits in a
    // directory named deps. In the third case the hook lies inside deps and is not found; in the
    // fourth, a directory called vesk stands where the hook should be.
    const Case cases[] = {
        {"beside the executable", {"bin"}, {"bin/vesk"}, "bin/probe", {}, "<r>/bin/vesk"},
        {"above a deps directory", {"deps"}, {"vesk"}, "deps/probe", {}, "<r>/vesk"},
        {"not inside the deps directory",
         {"deps"},
         {"deps/vesk"},
         "deps/probe",
         {},
         unset_line +
             "help: if this is running within a unit test, move it to an integration test to gain "
             "access to `PRIMER_BIN_vesk`"},
        {"a directory in the way",
         {"deps", "vesk"},
         {},
         "deps/probe",
         {},
         R"(failure: vesk binary must be built: LookupError { path: "<r>/vesk", error: NotARegularFile { file_type: Directory } })"},
        {"nothing, no other binaries",
         {"bin"},
         {},
         "bin/probe",
         {},
         unset_line +
             "help: if this is running within a unit test, move it to an integration test to gain "
             "access to `PRIMER_BIN_vesk`"},
        {"nothing, other binaries in environment order",
         {"bin"},
         {},
         "bin/probe",
         {{"PRIMER_BIN_zeta", "/z"}, {"PRIMER_BIN_alpha", "/a"}, {"PRIMER_BIN_we\"ird", "/w"}},
         unset_line + R"(help: available binary names are "zeta", "alpha", "we\"ird")"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a numbered root of its own, so that hooks and directories made for one
        // layout cannot be found by the next.
        const fs::path case_root = root / std::to_string(index++);
        fs::create_directory(case_root);
        for (const auto& directory : c.directories) fs::create_directories(case_root / directory);
        for (const auto& file : c.hook_files)
            write_file(case_root / file, "#!/bin/sh\n", fs::perms::owner_all);
        const fs::path executable = case_root / c.executable;
        std::error_code link_error;
        // A hard link and not a symbolic one: /proc/self/exe resolves symbolic links, so the probe
        // would see the original's directory instead of the chosen layout.
        fs::create_hard_link(original, executable, link_error);
        // Copying is the way out where the file system refuses hard links; it costs time and space
        // but gives the probe the same location.
        if (link_error) fs::copy_file(original, executable);

        primer::ChildRequest request;
        request.program = executable.string();
        request.arguments = {"--gtest_filter=LocateProbe.ReportsTheLookup"};
        // Every lookup variable of our own environment goes; the case's come after.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // PRIMER_BIN_vesk would answer the lookup outright, and other names with this prefix
            // would appear in the list of available binaries, so the whole prefix is cleared and
            // not just the one name.
            if (text.starts_with("PRIMER_BIN_"))
                request.env_changes.push_back(
                    {std::string(text.substr(0, text.find('='))), std::nullopt});
        }
        request.env_changes.push_back({"PRIMER_HOOK_RUNNER", std::nullopt});
        request.env_changes.push_back({PROBE_OUTPUT_VARIABLE, (case_root / "result").string()});
        // These follow the removals, so a name that was cleared can be given a new value. Their
        // order counts too: the last case expects zeta before alpha, as they are added here.
        for (const auto& [name, value] : c.other_variables)
            request.env_changes.push_back({name, value});
        const primer::ChildResult child = primer::run_child(request);
        // A raw wait status of 0 means that the probe exited normally with code 0; a signal or a
        // failed test gives another value, and the probe's output is then shown.
        ASSERT_EQ(child.wait_status, 0) << child.stdout_bytes << child.stderr_bytes;
        EXPECT_EQ(replace_all(read_file(case_root / "result"), case_root.string(), "<r>"),
                  c.result);
    }
}

}  // namespace
