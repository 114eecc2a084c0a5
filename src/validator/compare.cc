#include "validator/compare.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/file.h"
#include "common/version.h"
#include "job/record.h"
#include "job/report.h"

namespace validator {

namespace {

// Reports are compared a block at a time, so memory does not grow with their
// size, and the comparison stops at the first block that differs.
constexpr std::size_t COMPARE_BLOCK = std::size_t{1} << 16;

// Follows symbolic links: a dangling link counts as a missing file.
bool status_ok(const std::filesystem::path& p) { return common::stat_path(p).has_value(); }

// An output directory as compared: its path, and the handle it is held by
// (none when it could not be opened, and then holds no report).
struct Side {
  const std::filesystem::path& path;
  const common::Dir* dir;
};

// Whether the report `name` is there, links followed (beneath a confined
// directory only): a dangling link counts as a missing file.
bool present(const Side& side, std::string_view name) {
  return side.dir != nullptr && common::open_in(*side.dir, name, O_PATH).has_value();
}

// Opens a report for comparing. A directory is opened so that reading it
// fails with the system's own error; a device or FIFO could be endless (or
// silent) and is refused. Its errors leave the file out, as the
// validator's messages of unreadable reports do.
common::Result<common::File> open_report(const Side& side, std::string_view name, std::uint64_t& size) {
  auto file = common::open_input(*side.dir, name, common::ErrorName::none);
  if (!file) return file;
  auto st = common::stat_of(*file);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return common::fail("report " + (side.path / name).string() + " is not a regular file");
  }
  size = static_cast<std::uint64_t>(st->st_size);
  return file;
}

// Reads up to a block, as many bytes as there are.
common::Result<std::size_t> read_block(const common::File& file, char* buf) {
  return common::read_full(file, buf, COMPARE_BLOCK);
}

common::Result<bool> same_content(const Side& ref, const Side& other, std::string_view name) {
  std::uint64_t ref_size = 0, other_size = 0;
  auto a = open_report(ref, name, ref_size);
  if (!a) return std::unexpected(a.error());
  auto b = open_report(other, name, other_size);
  if (!b) return std::unexpected(b.error());
  std::vector<char> block_a(COMPARE_BLOCK), block_b(COMPARE_BLOCK);
  // The first reads come before the size check, so a directory fails with
  // its read error rather than comparing unequal.
  bool first = true;
  for (;;) {
    auto n = read_block(*a, block_a.data());
    if (!n) return std::unexpected(n.error());
    auto m = read_block(*b, block_b.data());
    if (!m) return std::unexpected(m.error());
    if (first && ref_size != other_size) return false;
    first = false;
    if (*n != *m || std::memcmp(block_a.data(), block_b.data(), *n) != 0) return false;
    if (*n == 0) return true;
  }
}

common::Result<std::vector<std::string>> compare_sides(const Side& ref, const Side& other) {
  // A killed run may have left one new report beside one previous report;
  // comparing such a pair would judge a mix that no run wrote.
  for (const Side* side : {&ref, &other}) {
    if (side->dir != nullptr && common::has_unfinished_commit(*side->dir)) {
      return common::fail(side->path.string() +
                          " holds an unfinished commit of its reports; run bench into it again to finish it");
    }
  }
  std::vector<std::string> diffs;
  for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
    if (!present(ref, name)) {
      diffs.push_back(std::string(name) + ": reference missing in " + ref.path.string());
      continue;
    }
    if (!present(other, name)) {
      diffs.push_back(std::string(name) + ": missing in " + other.path.string());
      continue;
    }
    auto same = same_content(ref, other, name);
    if (!same) return std::unexpected(same.error());
    if (!*same) diffs.push_back(std::string(name) + ": content differs");
  }
  return diffs;
}

}  // namespace

common::Result<std::vector<std::string>> compare_outputs(const std::filesystem::path& ref_dir,
                                                         const std::filesystem::path& other_dir) {
  // Each directory is opened once; one that cannot be opened holds no
  // report, as its reports' own paths would say.
  const auto ref = common::open_dir(ref_dir, common::ErrorName::none);
  const auto other = common::open_dir(other_dir, common::ErrorName::none);
  return compare_outputs(ref_dir, ref ? &*ref : nullptr, other_dir, other ? &*other : nullptr);
}

common::Result<std::vector<std::string>> compare_outputs(const std::filesystem::path& ref_dir, const common::Dir* ref,
                                                         const std::filesystem::path& other_dir,
                                                         const common::Dir* other) {
  return compare_sides({ref_dir, ref}, {other_dir, other});
}

common::Result<nlohmann::json> comparison_record(const std::filesystem::path& ref_dir,
                                                 const std::filesystem::path& other_dir,
                                                 const std::vector<std::string>& diffs) {
  nlohmann::json record = {{"tool", "tallyvex-core"}, {"version", common::VERSION}, {"command", "validate"}};
  for (const auto& [key, dir] : {std::pair{"ref_dir", &ref_dir}, std::pair{"other_dir", &other_dir}}) {
    nlohmann::json side = {{"path", dir->string()}};
    for (std::string_view name : {job::FINAL_BALANCES_CSV, job::SUMMARY_REPORT_CSV}) {
      const auto path = *dir / name;
      if (!status_ok(path)) {
        side[std::string(name)] = nullptr;
        continue;
      }
      auto digest = common::digest_file(path);
      if (!digest) return std::unexpected(digest.error());
      side[std::string(name)] = job::digest_record(*digest);
    }
    record[key] = std::move(side);
  }
  record["verdict"] = diffs.empty() ? "identical" : "different";
  record["differences"] = diffs;
  return record;
}

}  // namespace validator
