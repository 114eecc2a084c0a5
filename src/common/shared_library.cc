/*
 * Owns a dlopen handle through moves and destruction, and resolves functions with dlsym, holding
 * back a missing name until result() turns it into an error.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

namespace common {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) dlclose(handle_);
    // Leaves `o` null, so its destructor does not close the same handle again.
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<SharedLibrary> SharedLibrary::open(const std::string& path, Lifetime lifetime) {
  // RTLD_NOW makes undefined symbols fail here, not at a later call.
  const int flags = RTLD_NOW | RTLD_LOCAL | (lifetime == Lifetime::process ? RTLD_NODELETE : 0);
  void* handle = dlopen(path.c_str(), flags);
  if (handle == nullptr) {
    // Reading dlerror clears it, so the one result is kept for both uses.
    const char* why = dlerror();
    return fail(why != nullptr ? why : path + ": unknown loader error");
  }
  SharedLibrary lib;
  lib.handle_ = handle;
  lib.path_ = path;
  return lib;
}

void* FunctionBinder::lookup(const char* name) {
  void* sym = dlsym(library_.get(), name);
  if (sym == nullptr) missing_ = name;
  return sym;
}

Result<void> FunctionBinder::result() const {
  if (missing_.empty()) return {};
  return fail("the " + kind_ + " " + library_.path() + " has no function " + missing_);
}

}  // namespace common
