// Which tests of a registry a run or a listing takes, in registry order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "testrun/options.hpp"
#include "testrun/records.hpp"

namespace testrun {

struct Selection {
    // Copies of the selected descriptors, with the ignored mark as the
    // ignored policy leaves it.
    std::vector<TestDescriptor> tests;
    // Registry entries not selected.
    std::size_t filtered_out = 0;
};

Selection select_tests(const RunOptions& options, std::span<const TestDescriptor> registry);

}  // namespace testrun
