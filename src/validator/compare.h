// Byte comparison of the two reports of two output directories.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file.h"

namespace validator {

// Compares final_balances.csv and summary_report.csv of `ref_dir` and
// `other_dir`. Returns the difference lines in the order found (empty when
// identical), or the error of a file that exists but cannot be read. A
// directory that holds an unfinished commit of its reports (a commit record,
// see common::commit_together) is refused with an error before anything is
// compared.
// Directories appear in the lines exactly as given.
[[nodiscard]] common::Result<std::vector<std::string>> compare_outputs(const std::filesystem::path& ref_dir,
                                                                       const std::filesystem::path& other_dir);
// The same for directories held open: the reports and the commit record are
// looked for in the directories the handles hold (beneath them when they
// are confined), whatever their paths come to lead to. A null handle stands
// for a directory that could not be opened, which holds no report. The
// lines name `ref_dir` and `other_dir`.
[[nodiscard]] common::Result<std::vector<std::string>> compare_outputs(const std::filesystem::path& ref_dir,
                                                                       const common::Dir* ref,
                                                                       const std::filesystem::path& other_dir,
                                                                       const common::Dir* other);

// The record of a comparison whose difference lines are `diffs`:
//   {"tool", "version", "command": "validate",
//    "ref_dir": {"path", "final_balances.csv": {"size", "sha256"},
//                "summary_report.csv": ...}, "other_dir": ...,
//    "verdict": "identical" | "different", "differences": [lines]}
// A report missing from a directory is null. Reads every report once;
// errors name the report that cannot be read.
[[nodiscard]] common::Result<nlohmann::json> comparison_record(const std::filesystem::path& ref_dir,
                                                               const std::filesystem::path& other_dir,
                                                               const std::vector<std::string>& diffs);

}  // namespace validator
