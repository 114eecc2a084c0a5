#include "validator/compare.h"

#include <sys/stat.h>

#include "common/file.h"
#include "job/report.h"

namespace validator {

namespace {
// Follows symbolic links: a dangling link counts as a missing file.
bool status_ok(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

common::Result<std::vector<std::string>> compare_outputs(const std::filesystem::path& ref_dir,
                                                         const std::filesystem::path& other_dir) {
  std::vector<std::string> diffs;
  for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
    const auto ref = ref_dir / name;
    const auto other = other_dir / name;
    if (!status_ok(ref)) {
      diffs.push_back(std::string(name) + ": reference missing in " + ref_dir.string());
      continue;
    }
    if (!status_ok(other)) {
      diffs.push_back(std::string(name) + ": missing in " + other_dir.string());
      continue;
    }
    auto a = common::read_whole_file(ref);
    if (!a) return std::unexpected(a.error());
    auto b = common::read_whole_file(other);
    if (!b) return std::unexpected(b.error());
    if (*a != *b) diffs.push_back(std::string(name) + ": content differs");
  }
  return diffs;
}

}  // namespace validator
