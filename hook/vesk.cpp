// The stand-in for the KVR plugin's hook executable. `vesk hook-check` shows
// the KVR primer once per version, inside a PreToolUse hook envelope, and
// records that it did in $KVR_HOME/last-seen-version.json.
//
// A hook that fails must never break the assistant that calls it: whatever goes
// wrong, hook-check says so in one line on standard error, shows no primer and
// exits 0. Only a wrong command line exits non-zero.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_USAGE = 2;
constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";

// The primer after its opening tag and the version tag, which envelope_line adds.
constexpr std::string_view PRIMER_BODY =
    "--- KVR Getting Started ---\n"
    "The KVR plugin is installed! Do you want a brief primer?\n"
    "\n"
    "Ask the user this question once, offering two answers: \"Yes\" or \"Skip\".\n"
    "On \"Yes\", walk them through the commands below in a few short lines.\n"
    "On \"Skip\", carry on with their task and do not bring the primer up again.\n"
    "\n"
    "Commands:\n"
    "  /live         start or join a live session\n"
    "  /clear        clear the session's message history\n"
    "  /commune      talk with the other agents in the session\n"
    "  /list-agents  list the agents in the session\n"
    "  /send         send a message to one agent\n"
    "  /signoff      leave the session\n"
    "</kvr-primer>";

// Ends hook-check without a primer; `reason` goes to standard error.
struct Skip {
    std::string reason;
};

std::string errno_text(int error) { return std::strerror(error); }

// Reads `fd` to its end with read(2): streams would mistake a closed or
// unreadable descriptor for empty input, or throw on a directory. Returns 0 or
// the error.
int read_all(int fd, std::string& data) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            data.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

std::string read_standard_input() {
    std::string data;
    if (const int error = read_all(STDIN_FILENO, data)) {
        throw Skip{"cannot read standard input: " + errno_text(error)};
    }
    return data;
}

nlohmann::json parse_payload(const std::string& input) {
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(input);
    } catch (const nlohmann::json::parse_error& error) {
        throw Skip{"standard input is not JSON (byte " + std::to_string(error.byte) + ")"};
    }
    if (!payload.is_object()) throw Skip{"standard input is not a JSON object"};
    return payload;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string current_version() {
    return environment("KVR_OVERRIDE_PKG_VERSION").value_or(VESK_VERSION);
}

// The version the sentinel records; nothing when the file is missing or not a
// record we wrote, which counts as never primed.
std::optional<std::string> recorded_version(const fs::path& sentinel) {
    const int fd = ::open(sentinel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const int error = read_all(fd, text);
    ::close(fd);
    if (error != 0) return std::nullopt;
    const auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    const auto version = record.find("version");
    if (version == record.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

// Replaces invalid UTF-8 (a version taken from the environment may hold any
// bytes) instead of throwing.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes all of `text`, flushes it to the disk and closes `fd`; returns 0 or
// the first error.
int write_and_close(int fd, std::string_view text) {
    int error = 0;
    while (error == 0 && !text.empty()) {
        const ssize_t count = ::write(fd, text.data(), text.size());
        if (count >= 0) {
            text.remove_prefix(static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Written to a temporary file in the same directory and renamed over the
// sentinel, so that neither a reader nor a crash ever meets half a record.
void write_sentinel(const fs::path& sentinel, const std::string& version) {
    const std::string text = dump({{"version", version}});
    std::string temporary = (sentinel.parent_path() / ("." + std::string(SENTINEL_NAME) + ".XXXXXX")).string();
    const auto failure = [&](int error) {
        return Skip{"cannot write " + sentinel.string() + ": " + errno_text(error)};
    };
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw failure(errno);
    int error = write_and_close(fd, text);
    if (error == 0 && ::rename(temporary.c_str(), sentinel.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw failure(error);
    }
}

std::string envelope_line(const std::string& version) {
    const std::string primer = "<kvr-primer>\n<version>" + version + "</version>\n" + std::string(PRIMER_BODY);
    const nlohmann::ordered_json envelope = {
        {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", primer}}}};
    return dump(envelope) + "\n";
}

int hook_check() {
    const nlohmann::json payload = parse_payload(read_standard_input());
    // A nested echo call runs inside a session that already had its chance.
    if (environment("VESK_ECHO_COMMUNE") == "1") return 0;
    // The primer is for the user's own session, never for a subagent's.
    if (payload.contains("agent_id")) return 0;

    const auto home = environment("KVR_HOME");
    if (!home) throw Skip{"KVR_HOME is not set"};
    const fs::path sentinel = fs::path(*home) / SENTINEL_NAME;
    const std::string version = current_version();
    if (recorded_version(sentinel) == version) return 0;

    // The record comes first: a primer that could not be recorded would show
    // again on every call.
    write_sentinel(sentinel, version);
    std::cout << envelope_line(version) << std::flush;
    if (!std::cout) throw Skip{"cannot write the primer to standard output"};
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "hook-check") {
        std::cerr << "usage: vesk hook-check (reads the hook's JSON payload on standard input)\n";
        return EXIT_USAGE;
    }
    try {
        return hook_check();
    } catch (const Skip& skip) {
        std::cerr << "vesk: no primer: " << skip.reason << '\n';
    } catch (const std::exception& error) {
        std::cerr << "vesk: no primer: " << error.what() << '\n';
    }
    return 0;
}
