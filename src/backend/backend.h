// The tier registry: every tier the programs offer, found by its backend
// name. The command line's `bench`, the MCP `bench` tool and the MPI program
// all choose their tier here.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "job/runner.h"

namespace backend {

// The tier named `backend`: exactly a registered name (case-sensitive)
// selects its tier; every other name, unknown and wrongly cased ones
// included, selects the CPU tier. An unknown name is not an error and
// nothing says it fell back.
[[nodiscard]] job::Tier tier_named(std::string_view backend);

// A tier added to the registry for as long as the handle lives; moving the
// handle moves the registration.
class Registration {
 public:
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend common::Result<Registration> register_tier(job::Tier tier);
  explicit Registration(std::string name) : name_(std::move(name)) {}
  std::string name_;  // empty once moved from
};

// Adds `tier` under its name, after the built-in tiers. Fails with "tier
// NAME is already registered" for a taken name and "a tier needs a name,
// an aggregation and a closing line" for an incomplete one.
[[nodiscard]] common::Result<Registration> register_tier(job::Tier tier);

}  // namespace backend
