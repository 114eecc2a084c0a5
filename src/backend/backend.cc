/*
 * Keeps one process-wide list of tiers behind a mutex. Registering appends a tier and returns a
 * handle holding its name; lookups copy a tier out, and the handle's destructor erases the entry
 * of that name.
 */
#include "backend/backend.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "cpu/cpu_tier.h"
#include "cuda/cuda_tier.h"
#include "gpu/gpu_tier.h"

namespace backend {

namespace {

// Adding a tier is its folder under src/ and one line here. The first tier
// is the one an unknown name selects.
std::vector<job::Tier> built_in_tiers() { return {cpu::tier(), gpu::tier(), cuda::tier()}; }

struct Registry {
  std::mutex mutex;
  std::vector<job::Tier> tiers = built_in_tiers();
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

job::Tier tier_named(std::string_view backend) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found =
      std::find_if(r.tiers.begin(), r.tiers.end(), [backend](const job::Tier& t) { return t.name == backend; });
  // A copy, since a later registration or removal may move or erase the list's elements.
  return found != r.tiers.end() ? *found : r.tiers.front();
}

common::Result<Registration> register_tier(job::Tier tier) {
  if (tier.name.empty() || !tier.aggregate || !tier.done_line) {
    return common::fail("a tier needs a name, an aggregation and a closing line");
  }
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // Unique names keep a handle's destructor from erasing a built-in tier, so front() always has an
  // element.
  for (const job::Tier& t : r.tiers) {
    if (t.name == tier.name) return common::fail("tier " + tier.name + " is already registered");
  }
  std::string name = tier.name;
  r.tiers.push_back(std::move(tier));
  return Registration(std::move(name));
}

Registration::Registration(Registration&& other) noexcept : name_(std::exchange(other.name_, {})) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Takes over the current name, so leaving this block unregisters the tier held until now.
    Registration old(std::move(*this));
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

Registration::~Registration() {
  // A moved-from handle must return before locking: register_tier still holds the mutex when its
  // emptied temporary is destroyed.
  if (name_.empty()) return;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  std::erase_if(r.tiers, [this](const job::Tier& t) { return t.name == name_; });
}

}  // namespace backend
