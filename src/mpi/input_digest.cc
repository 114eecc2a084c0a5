/*
 * Boils each rank's view of the input files down to one 64-bit hash and turns a mismatch between
 * ranks into one shared error. input_digest runs locally: it derives sample points from the file
 * sizes and feeds sizes and sampled bytes through a single running hash, so the order of the
 * add_file calls is part of the value. check_same_inputs is the collective half: it gathers the
 * hashes, picks the most common one, and lets one rank from each side supply its host name.
 */
#include "mpi/input_digest.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/file.h"
#include "job/input.h"
#include "mpi/collective.h"

namespace mpi {

namespace {

// FNV-1a over 64 bits: a changed byte changes the hash with near certainty,
// which is all a comparison of copies needs.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and flip
      // the upper 56 bits too.
      h ^= static_cast<unsigned char>(bytes[i]);
      h *= 0x100000001b3ull;
    }
  }
  void add(std::uint64_t v) {
    char b[8];
    std::memcpy(b, &v, sizeof v);
    add(b, sizeof b);
  }
};

// Adds the file's size and the bytes [at - before, at + after) of every
// point `at` in `points`, clipped to the file.
common::Result<void> add_file(Fnv& fnv, const std::filesystem::path& path, const std::vector<std::uint64_t>& points,
                              std::uint64_t before, std::uint64_t after) {
  auto file = job::open_input_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = common::file_size(*file);
  if (!size) return std::unexpected(size.error());
  fnv.add(*size);
  std::vector<char> buf;
  for (const std::uint64_t at : points) {
    // Clamps at the start of the file, since the unsigned subtraction would wrap: at 100 with
    // before 512 gives 0.
    const std::uint64_t from = at - std::min(at, before);
    const std::uint64_t to = std::min(*size, at + after);
    // Nothing is left after clipping when the file is empty or ends before this window.
    if (to <= from) continue;
    buf.resize(static_cast<std::size_t>(to - from));
    auto n = common::pread_full(*file, buf.data(), buf.size(), from);
    if (!n) return std::unexpected(n.error());
    fnv.add(buf.data(), *n);
  }
  return {};
}

// The points where `parts` equal parts of a file of `size` bytes meet.
std::vector<std::uint64_t> cuts(std::uint64_t size, std::uint64_t parts) {
  std::vector<std::uint64_t> out;
  // The division rounds down, so the last part takes the remainder: 1000 bytes in 3 parts cut at
  // 333 and 666. Zero parts or one give no cuts.
  const std::uint64_t c = size / std::max<std::uint64_t>(parts, 1);
  for (std::uint64_t k = 1; k < parts; ++k) out.push_back(k * c);
  return out;
}

common::Result<std::uint64_t> size_of(const std::filesystem::path& path) {
  auto st = common::stat_path(path, common::ErrorName::none);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace

common::Result<std::uint64_t> input_digest(const std::filesystem::path& input_dir, std::size_t ranks,
                                           std::size_t chunks) {
  Fnv fnv;
  const auto balances = input_dir / job::BALANCES_CSV;
  const auto transactions = input_dir / job::TRANSACTIONS_CSV;
  auto bsize = size_of(balances);
  if (!bsize) return std::unexpected(bsize.error());
  const auto inner = cuts(*bsize, ranks);
  // The header, then the edges of the ranks' ranges.
  if (auto ok = add_file(fnv, balances, {0}, 0, DIGEST_HEAD); !ok) return std::unexpected(ok.error());
  if (auto ok = add_file(fnv, balances, inner, DIGEST_EDGE, DIGEST_EDGE); !ok) return std::unexpected(ok.error());
  auto tsize = size_of(transactions);
  if (!tsize) return std::unexpected(tsize.error());
  const auto edges = cuts(*tsize, static_cast<std::uint64_t>(ranks) * std::max<std::size_t>(chunks, 1));
  if (auto ok = add_file(fnv, transactions, edges, DIGEST_EDGE, DIGEST_EDGE); !ok) return std::unexpected(ok.error());
  return fnv.h;
}

// Every rank must pass the same `chunks`, or the sample points differ and equal files hash
// differently.
common::Result<void> check_same_inputs(MPI_Comm comm, const std::filesystem::path& input_dir, std::size_t chunks) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  auto digest = input_digest(input_dir, static_cast<std::size_t>(ranks), chunks);
  // Must come before the gather: past this point every rank holds a digest, so dereferencing it is
  // valid and no rank is missing from the collective.
  if (auto ok = agree_on(comm, digest, input_dir); !ok) return ok;

  std::vector<std::uint64_t> all(static_cast<std::size_t>(ranks));
  MPI_Allgather(&*digest, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, comm);
  std::map<std::uint64_t, int> votes;
  for (const std::uint64_t d : all) ++votes[d];
  if (votes.size() == 1) return {};
  std::uint64_t job_copy = all[0];
  // Strictly greater, so a tie keeps rank 0's copy. Digests 7, 5, 5, 9, 9 start at 7, move to 5
  // with two votes, and stay there.
  for (const auto& [d, n] : votes) {
    if (n > votes[job_copy]) job_copy = d;
  }
  // Both searches end inside the array because at least two distinct digests exist. Every rank
  // scans the same array, so all agree on the two roots below.
  int odd = 0, usual = 0;
  while (all[static_cast<std::size_t>(odd)] == job_copy) ++odd;
  while (all[static_cast<std::size_t>(usual)] != job_copy) ++usual;
  // The odd rank names its own host, the usual one its host, for one error.
  std::string odd_host = rank == odd ? host_name() : std::string();
  std::string usual_host = rank == usual ? host_name() : std::string();
  // All ranks make both broadcasts in this order; the empty strings of the other ranks are
  // replaced by the root's text.
  broadcast(comm, odd_host, odd);
  broadcast(comm, usual_host, usual);
  std::size_t divergent = 0;
  for (const std::uint64_t d : all) divergent += d != job_copy ? 1 : 0;
  return common::fail("ranks see different inputs: rank " + std::to_string(odd) + " on host " + odd_host +
                      " reads a copy of " + input_dir.string() + " whose sizes, balances.csv header or bytes at " +
                      "the ranks' range edges differ from those rank " + std::to_string(usual) + " on host " +
                      usual_host + " reads" +
                      (divergent > 1 ? " (" + std::to_string(divergent) + " ranks read a divergent copy)" : ""));
}

}  // namespace mpi
