#include "mpi/collective.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "job/tables.h"

namespace mpi {

namespace {

// An error as bytes: the message and each cause, each ended by a NUL.
std::string pack(const common::Error& e) {
  std::string out = e.message;
  out += '\0';
  for (const auto& c : e.causes) {
    out += c;
    out += '\0';
  }
  return out;
}

common::Error unpack(const std::string& bytes) {
  common::Error e;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    std::size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) nul = bytes.size();
    std::string part = bytes.substr(at, nul - at);
    if (first) e.message = std::move(part);
    else e.causes.push_back(std::move(part));
    first = false;
    at = nul + 1;
  }
  return e;
}

// The message of the last error agree() gave, kept on the communicator: the
// same error passed through agree() again (a step whose error was agreed
// inside it, then agreed by the frame) comes from every rank at once, and
// the lowest rank must not claim it as its own.
int delete_agreed(MPI_Comm, int, void* value, void*) {
  delete static_cast<std::string*>(value);
  return MPI_SUCCESS;
}

int agreed_key() {
  static const int key = [] {
    int k = MPI_KEYVAL_INVALID;
    MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, delete_agreed, &k, nullptr);
    return k;
  }();
  return key;
}

bool was_agreed(MPI_Comm comm, const std::string& message) {
  void* value = nullptr;
  int found = 0;
  MPI_Comm_get_attr(comm, agreed_key(), &value, &found);
  return found != 0 && *static_cast<const std::string*>(value) == message;
}

void remember_agreed(MPI_Comm comm, const std::string& message) {
  // Setting the attribute again deletes the earlier value.
  MPI_Comm_set_attr(comm, agreed_key(), new std::string(message));
}

// Slots per rank in one reduce-scatter piece: 2^18 slots over all ranks, or
// 6 MiB of staging for the three tables, whatever the rank count.
constexpr std::uint64_t PIECE_SLOTS = std::uint64_t{1} << 18;

}  // namespace

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "an unnamed host";
  return name;
}

std::string this_rank(MPI_Comm comm) { return "rank " + std::to_string(rank_of(comm)) + " on host " + host_name(); }

int rank_of(MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

int size_of(MPI_Comm comm) {
  int size = 1;
  MPI_Comm_size(comm, &size);
  return size;
}

Slice slice_of(std::uint64_t slots, int rank, int ranks) {
  // slots * r / ranks, split so that no product can wrap for any table size.
  const auto per = slots / static_cast<std::uint64_t>(ranks);
  const auto rest = slots % static_cast<std::uint64_t>(ranks);
  auto bound = [&](int r) {
    const auto ur = static_cast<std::uint64_t>(r);
    return per * ur + rest * ur / static_cast<std::uint64_t>(ranks);
  };
  return {bound(rank), bound(rank + 1)};
}

void broadcast(MPI_Comm comm, std::string& bytes, int root) {
  std::uint64_t len = bytes.size();
  MPI_Bcast(&len, 1, MPI_UINT64_T, root, comm);
  bytes.resize(static_cast<std::size_t>(len));
  MPI_Bcast(bytes.data(), static_cast<int>(len), MPI_CHAR, root, comm);
}

common::Result<void> agree(MPI_Comm comm, const common::Result<void>& local, const std::filesystem::path& concerning) {
  const int size = size_of(comm);
  int failed = local ? size : rank_of(comm);
  int first = size;
  MPI_Allreduce(&failed, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return {};

  // The lowest failed rank sends its error to all, so every rank ends with
  // the same message and any one of them can print it.
  std::string bytes;
  if (first == rank_of(comm)) {
    common::Error named = local.error();
    if (!was_agreed(comm, named.message)) {
      const std::string file = concerning.string();
      const bool says_file = file.empty() || named.message.find(file) != std::string::npos;
      named.message = this_rank(comm) + ": " + (says_file ? "" : file + ": ") + named.message;
    }
    bytes = pack(named);
  }
  broadcast(comm, bytes, first);
  common::Error agreed = unpack(bytes);
  remember_agreed(comm, agreed.message);
  return std::unexpected(std::move(agreed));
}

Range min_max(MPI_Comm comm, std::uint64_t value) {
  // One call: the minimum of v is the complement of the maximum of ~v.
  std::uint64_t in[2] = {~value, value};
  std::uint64_t out[2] = {0, 0};
  MPI_Allreduce(in, out, 2, MPI_UINT64_T, MPI_MAX, comm);
  return {~out[0], out[1]};
}

void sum(MPI_Comm comm, std::span<std::uint64_t> values) {
  // Unsigned: MPI_SUM then wraps as C defines it for unsigned types, and the
  // bits are those of the two's-complement sum the job needs; signed overflow
  // would be undefined in the library's reduction loops.
  MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_UINT64_T, MPI_SUM, comm);
}

common::Result<SliceTables> reduce_scatter(MPI_Comm comm, std::uint64_t slots,
                                           std::span<const std::int64_t> deposits,
                                           std::span<const std::int64_t> withdrawals,
                                           std::span<const std::int64_t> counts) {
  const int size = size_of(comm);
  const int rank = rank_of(comm);
  const Slice mine = slice_of(slots, rank, size);

  SliceTables out;
  common::Result<void> allocated;
  if (!out.deposits.allocate(mine.size()) || !out.withdrawals.allocate(mine.size()) ||
      !out.counts.allocate(mine.size())) {
    allocated = std::unexpected(job::table_allocation_error(mine.size()));
  }
  if (auto ok = agree(comm, allocated); !ok) return std::unexpected(ok.error());

  const std::uint64_t per_rank = std::max<std::uint64_t>(1, PIECE_SLOTS / static_cast<std::uint64_t>(size));
  // Every rank takes part in every round, so all count the rounds alike: the
  // largest slice decides.
  const std::uint64_t widest = slice_of(slots, 0, size).size() + 1;
  const std::uint64_t rounds = (widest + per_rank - 1) / per_rank;

  std::vector<std::uint64_t> send(static_cast<std::size_t>(3 * per_rank * static_cast<std::uint64_t>(size)));
  std::vector<std::uint64_t> recv(static_cast<std::size_t>(3 * per_rank));
  std::vector<int> recv_counts(static_cast<std::size_t>(size));
  const std::span<const std::int64_t> tables[3] = {deposits, withdrawals, counts};
  std::int64_t* const targets[3] = {out.deposits.data(), out.withdrawals.data(), out.counts.data()};

  for (std::uint64_t round = 0; round < rounds; ++round) {
    // The send buffer holds, rank after rank, that rank's part of this round:
    // its deposits, withdrawals and counts one after the other.
    std::size_t at = 0;
    std::uint64_t my_len = 0;
    for (int r = 0; r < size; ++r) {
      const Slice s = slice_of(slots, r, size);
      const std::uint64_t lo = std::min(s.end, s.begin + round * per_rank);
      const std::uint64_t hi = std::min(s.end, lo + per_rank);
      const auto len = static_cast<std::size_t>(hi - lo);
      for (const auto& table : tables) {
        if (len > 0) std::memcpy(send.data() + at, table.data() + lo, len * sizeof(std::uint64_t));
        at += len;
      }
      recv_counts[static_cast<std::size_t>(r)] = static_cast<int>(3 * len);
      if (r == rank) my_len = len;
    }
    // Unsigned sums wrap as the job's 64-bit arithmetic does (see sum()).
    MPI_Reduce_scatter(send.data(), recv.data(), recv_counts.data(), MPI_UINT64_T, MPI_SUM, comm);
    const std::uint64_t offset = round * per_rank;
    for (std::size_t t = 0; t < 3 && my_len > 0; ++t) {
      std::memcpy(targets[t] + offset, recv.data() + t * my_len,
                  static_cast<std::size_t>(my_len) * sizeof(std::uint64_t));
    }
  }
  return out;
}

}  // namespace mpi
