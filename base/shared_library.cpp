/*
 * Opens shared libraries with dlopen and looks up their functions, gathering failed lookups into
 * one final status.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace vela {

Result<void*> openLibrary(const char* soname, std::string_view what) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Reading dlerror clears it, so the pointer is kept.
    const char* why = ::dlerror();
    return fail("cannot load " + std::string(what) + ": " + (why ? why : "unknown error"));
  }
  return library;
}

void* FunctionBinder::resolve(const char* name) {
  void* function = ::dlsym(library_, name);
  // Never set back to true: later successes cannot hide one missing name.
  if (function == nullptr) complete_ = false;
  return function;
}

Status FunctionBinder::status(std::string_view what) const {
  if (!complete_) return fail("cannot load " + std::string(what) + ": a function is missing");
  return {};
}

}  // namespace vela
