// The opening balances: balances.csv read into the dense table that every
// tier indexes by account id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "job/input.h"
#include "common/zeroed_array.h"

namespace job {

// Dense table of opening balances indexed by account id; its length N is the
// number of account slots.
using OpeningBalances = common::ZeroedArray<std::int64_t>;

// Reads input_dir/balances.csv into the dense table. Returns the table (N =
// its size, 0 for a header-only or empty file), or the first error: the OS
// error when the file cannot be opened or read, the reader's message for a
// rejected record, or a message naming the line for a row with fewer than 2
// fields or an id whose tables cannot be allocated. Lenient rows are read by
// the digit rule and a repeated id keeps its last balance. With `strict`,
// rows must hold the strict forms (see strict_balances_row), every data row
// must have the header's field count, a balance may be negative, and a
// repeated id is an error naming both lines.
//
// Files without a line break inside quotes, a repeated id or a rejected or
// faulty record are read in `chunks` line-aligned parts at once (0: the
// job's chunk count), by the same reader and rules; anything else is read
// again in file order by load_balances_in_order, which alone decides every
// message.
[[nodiscard]] common::Result<OpeningBalances> load_balances(const InputPath& input_dir,
                                                            bool strict = false, std::size_t chunks = 0);

// The same load, one record after another in file order.
[[nodiscard]] common::Result<OpeningBalances> load_balances_in_order(const InputPath& input_dir,
                                                                     bool strict = false);

}  // namespace job
