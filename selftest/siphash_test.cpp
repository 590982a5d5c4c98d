// SipHash-1-3 and the reproducible shuffle built on it. Every expected value
// here comes from selftest/reference/siphash_reference.py, an implementation
// written apart from ours (and itself checked against a published SipHash-2-4
// vector), so a fault in our hash or permutation cannot hide in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/shuffle.hpp"
#include "run/siphash.hpp"
#include "testrun/failure.hpp"

namespace {

using testrun::SipHasher13;

constexpr std::uint64_t KEY0 = 0x0706050403020100ULL;  // key bytes 00..07
constexpr std::uint64_t KEY1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

// Key 00..0f; the message of length n is the bytes 00, 01, ..., n-1.
constexpr std::array<std::uint64_t, 16> VECTORS = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
    0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
};

std::string counting_bytes(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

TEST(SipHash13, MatchesReferenceVectorsForEveryTailLength) {
    for (std::size_t length = 0; length < VECTORS.size(); ++length) {
        SipHasher13 hasher(KEY0, KEY1);
        hasher.write(counting_bytes(length));
        EXPECT_EQ(hasher.finish(), VECTORS[length]) << "message length " << length;
    }
}

TEST(SipHash13, SplittingTheInputAnywhereGivesTheSameHash) {
    const std::string message = counting_bytes(15);
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        SipHasher13 hasher(KEY0, KEY1);
        hasher.write(std::string_view(message).substr(0, cut));
        hasher.write(std::string_view(message).substr(cut));
        EXPECT_EQ(hasher.finish(), VECTORS[15]) << "cut at " << cut;
    }
}

TEST(SipHash13, WordsAreFedAsLittleEndianBytes) {
    SipHasher13 by_word(KEY0, KEY1);
    by_word.write_u64(0x0706050403020100ULL);
    EXPECT_EQ(by_word.finish(), VECTORS[8]);
}

TEST(SipHash13, ZeroKeysAreTheDefault) { EXPECT_EQ(SipHasher13().finish(), 0xd1fba762150c532cULL); }

const std::vector<std::string_view> SEVEN = {
    "alpha_one", "bravo_two",   "charlie_three", "delta_four",
    "echo_five", "foxtrot_six", "golf_seven",
};

TEST(ShuffleOrder, MatchesReferencePermutations) {
    struct Case {
        std::vector<std::string_view> names;
        std::uint64_t seed;
        std::vector<std::size_t> order;
    };
    const std::vector<Case> cases = {
        {SEVEN, 0, {2, 3, 1, 6, 5, 4, 0}},
        {SEVEN, 1, {6, 0, 2, 1, 5, 3, 4}},
        {SEVEN, 42, {5, 4, 3, 1, 0, 2, 6}},
        {SEVEN, UINT64_MAX, {0, 1, 6, 4, 2, 3, 5}},
        // The same seed with another selection: the names enter the order.
        {{SEVEN[0], SEVEN[1], SEVEN[2]}, 42, {2, 0, 1}},
        {{"a", "b"}, 7, {0, 1}},
        {{"only"}, 5, {0}},
        {{}, 9, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testrun::shuffled_order(c.names, c.seed), c.order)
            << c.names.size() << " names, seed " << c.seed;
    }
}

TEST(ShuffleSeed, ClockSeedIsNanosecondsSince1970AndEarlierIsFatal) {
    using namespace std::chrono;
    EXPECT_EQ(testrun::seed_from_clock(sys_time<nanoseconds>(nanoseconds(1'234'567'890'123))),
              1'234'567'890'123u);
    EXPECT_EQ(testrun::seed_from_clock(sys_time<nanoseconds>{}), 0u);
    try {
        testrun::seed_from_clock(sys_time<nanoseconds>(-seconds(1)));
        ADD_FAILURE() << "a clock before 1970 gave a seed";
    } catch (const testrun::FailureNotice& notice) {
        EXPECT_EQ(notice.message().rfind("Failed to get system time", 0), 0u) << notice.message();
    }
}

TEST(ShuffleSeed, GivenSeedWinsAndNoShuffleMeansNoSeed) {
    testrun::RunOptions options;
    EXPECT_EQ(testrun::find_shuffle_seed(options), std::nullopt);
    options.shuffle = true;
    options.shuffle_seed = 17;
    EXPECT_EQ(testrun::find_shuffle_seed(options), 17u);
    options.shuffle_seed.reset();
    EXPECT_TRUE(testrun::find_shuffle_seed(options).has_value());
}

// A clock seed counts single nanoseconds, whatever the standard library's
// system_clock counts: three readings that are all whole microseconds would
// come from a coarser clock (by chance, once in a billion).
TEST(ShuffleSeed, ClockSeedsCountSingleNanoseconds) {
    testrun::RunOptions options;
    options.shuffle = true;
    std::vector<std::uint64_t> seeds;
    for (int reading = 0; reading < 3; ++reading) {
        seeds.push_back(*testrun::find_shuffle_seed(options));
    }
    EXPECT_FALSE(std::all_of(seeds.begin(), seeds.end(),
                             [](std::uint64_t seed) { return seed % 1000 == 0; }))
        << seeds[0] << " " << seeds[1] << " " << seeds[2];
}

}  // namespace
