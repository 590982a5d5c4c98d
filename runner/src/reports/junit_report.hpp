// A JUnit XML document, written when the run finishes. It stays one
// well-formed XML 1.0 line whatever names, notes and outputs hold (xml_text.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testrun/options.hpp"
#include "testrun/report_formatter.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

// The classname and name attributes of a test, by its category: Integration
// under "integration", Unknown under "unknown", a Unit name split at its last
// "::" (a name without one under UNIT_TOP_LEVEL_CLASS), a Doc name split at
// " - " with both parts trimmed.
std::pair<std::string, std::string> junit_class_and_name(std::string_view name,
                                                         TestCategory category);

inline constexpr std::string_view UNIT_TOP_LEVEL_CLASS = "root";

class JunitReport final : public ReportFormatter {
public:
    explicit JunitReport(std::unique_ptr<ReportOutput> output);

    void on_listing_start() override;
    void on_test_listed(const TestDescriptor& test, std::string_view kind) override;
    void on_listing_finish(const ListingCounts& counts) override;
    void on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) override;
    void on_test_start(const TestDescriptor& test) override;
    void on_test_timeout(const TestDescriptor& test) override;
    void on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> run_time,
                        std::string_view captured_output, const RunState& state) override;
    bool on_run_finish(const RunState& state) override;

private:
    // One result as it arrived; the output is a copy of the test's own
    // captured bytes, kept until the document is written.
    struct StoredResult {
        const TestDescriptor* test;
        TestOutcome outcome;
        std::chrono::nanoseconds run_time;  // zero when not measured
        std::string output;
    };

    void write_piece(std::string_view piece);

    std::unique_ptr<ReportOutput> output_;
    std::vector<StoredResult> stored_results_;
};

}  // namespace testrun
