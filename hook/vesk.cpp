// The stand-in for the KVR plugin's hook executable. `vesk hook-check` shows
// the KVR primer once per version, inside a PreToolUse hook envelope, and
// records that it did in $KVR_HOME/last-seen-version.json.
//
// A hook that fails must never break the assistant that calls it: whatever goes
// wrong, hook-check says so in one line on standard error, shows no primer and
// exits 0. Only a wrong command line exits non-zero.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host.hpp"
#include "payload.hpp"
#include "sentinel.hpp"
#include "skip.hpp"
#include "text.hpp"

namespace {

using vesk::Skip;

constexpr int EXIT_USAGE = 2;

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

using vesk::environment;

// Any bytes may come from the environment; the recorded form is exact text.
std::string current_version() {
    return vesk::recorded_form(environment("KVR_OVERRIDE_PKG_VERSION").value_or(VESK_VERSION));
}

std::string envelope_line(const std::string& version) {
    const std::string primer =
        "<kvr-primer>\n<version>" + version + "</version>\n" + std::string(PRIMER_BODY);
    const nlohmann::ordered_json envelope = {
        {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", primer}}}};
    return envelope.dump() + "\n";
}

int hook_check() {
    const vesk::Payload payload = vesk::read_payload(vesk::STANDARD_INPUT);
    // A nested echo call runs inside a session that already had its chance.
    if (environment("VESK_ECHO_COMMUNE") == "1") return 0;
    // The primer is for the user's own session, never for a subagent's.
    if (payload.names_a_subagent) return 0;

    const auto home = environment("KVR_HOME");
    if (!home) throw Skip{"KVR_HOME is not set"};
    const std::string version = current_version();
    // The record comes first, and decides which of several concurrent calls
    // shows the primer. A primer that could not be recorded would show again
    // on every call; one recorded but not delivered (its reader gone) is the
    // caller's loss, and undoing the record would let another call win
    // meanwhile.
    if (!vesk::claim_primer(*home, version)) return 0;
    if (const int error = vesk::write_all(vesk::STANDARD_OUTPUT, envelope_line(version))) {
        throw Skip{"cannot write the primer to standard output: " + vesk::errno_text(error)};
    }
    return 0;
}

void say_no_primer(std::string_view reason) {
    // Nothing is left to do when standard error fails as well.
    (void)vesk::write_all(vesk::STANDARD_ERROR,
                          "vesk: no primer: " + vesk::one_line(reason) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    vesk::prepare_standard_streams();
    if (argc != 2 || std::string_view(argv[1]) != "hook-check") {
        (void)vesk::write_all(
            vesk::STANDARD_ERROR,
            "usage: vesk hook-check (reads the hook's JSON payload on standard input)\n");
        return EXIT_USAGE;
    }
    try {
        return hook_check();
    } catch (const Skip& skip) {
        say_no_primer(skip.reason);
    } catch (const std::exception& error) {
        say_no_primer(error.what());
    }
    return 0;
}
