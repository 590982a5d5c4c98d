// A build for another architecture runs its programs under an emulator
// (qemu-user for aarch64): CTest starts the test executables through it, and
// a test that starts one of our programs must do the same.
#pragma once

#include <string>
#include <vector>

namespace selftest {

// `argv` as started through the build's emulator; unchanged in a native build.
std::vector<std::string> through_emulator(std::vector<std::string> argv);

// What a program wrote on standard error, less the emulator's own line about
// a signal that ended it ("qemu: uncaught target signal ..."); unchanged in a
// native build.
std::string without_emulator_notes(std::string err);

}  // namespace selftest
