// The batch job's input rules, shared by every tier: the input files, the
// opening balances, the chunking of transactions.csv and the row rules.
#pragma once

#include "job/balances.h"
#include "job/csv_reader.h"
#include "job/input.h"
#include "job/plan.h"
#include "job/rows.h"
#include "job/strict.h"
#include "job/tables.h"
