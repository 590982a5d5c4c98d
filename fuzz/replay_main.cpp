// A fuzz target's entry point run once on each input: the committed corpus
// replayed as an ordinary test, built with whatever compiler and sanitizers
// the build uses. New inputs come from scripts/fuzz, which links the same
// targets with libFuzzer.
//   fuzz_replay_NAME FILE_OR_DIRECTORY...
// A directory stands for the regular files in it, in name order. A crash or
// a sanitizer's report ends the process as it would under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& place) {
    std::vector<std::filesystem::path> inputs;
    if (!std::filesystem::is_directory(place)) return {place};
    for (const auto& entry : std::filesystem::directory_iterator(place)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int index = 1; index < argc; ++index) {
        for (const auto& input : inputs_in(argv[index])) {
            std::ifstream file(input, std::ios::binary);
            if (!file) {
                std::cerr << "cannot read " << input << "\n";
                return 2;
            }
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
            // A copy of exactly its size, as libFuzzer passes it, so that a
            // read past the end is the sanitizer's to see.
            const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), data.get());
            LLVMFuzzerTestOneInput(data.get(), bytes.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::cerr << "no input to replay\n";
        return 2;
    }
    std::cout << replayed << " inputs replayed\n";
    return 0;
}
