#pragma once
// Libraries the application opens at their first use instead of at start-up (see
// libav_on_demand.cpp and libcurl_on_demand.cpp): the application defines the functions
// it calls itself and forwards each call to the library's function, looked up once.

#include <cstddef>
#include <initializer_list>
#include <vector>

// Opens `libraries` (by file name, in that order; kept open for the life of the
// process) and looks up each of `names` in them. Called once per group, by the first
// call into it. Without a library or a function the installation is broken and the
// process ends with a FATAL line naming `what` (it would not have started at all with
// the library linked the usual way).
std::vector<void*> KVNOpenLibrariesOnDemand(const char* what, std::initializer_list<const char*> libraries,
                                            const char* const* names, size_t count);
