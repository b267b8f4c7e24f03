/*
 * Opens a group of shared libraries with dlopen and resolves a list of function names in them,
 * returning the addresses in the order of the names. Any library that fails to open or any name
 * found in none of them logs a FATAL line and aborts.
 */
#include "app/gtk/libraries_on_demand.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace {

[[noreturn]] void unavailable(const char* what, const std::string& why) {
  KVNLog("[KVN] FATAL: %s is not available: %s", what, why.c_str());
  std::abort();
}

}  // namespace

std::vector<void*> KVNOpenLibrariesOnDemand(const char* what, std::initializer_list<const char*> libraries,
                                            const char* const* names, size_t count) {
  std::vector<void*> handles;
  for (const char* library : libraries) {
    // Local: the libraries' own calls between themselves bind inside them, and nothing
    // of theirs is seen by libraries opened later.
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      unavailable(what, error ? error : library);
    }
    handles.push_back(handle);
  }
  std::vector<void*> functions(count, nullptr);
  for (size_t k = 0; k < count; ++k) {
    for (void* handle : handles) {
      // Each name is tried in the libraries in the order given, and the first library that exports
      // it wins.
      functions[k] = ::dlsym(handle, names[k]);
      if (functions[k]) break;
    }
    if (!functions[k]) unavailable(what, std::string("no function ") + names[k]);
  }
  return functions;
}
