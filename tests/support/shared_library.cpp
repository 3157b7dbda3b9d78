/*
 * Loads the library once in the constructor, keeping either the handle or dlerror's message, and
 * looks symbols up through that handle.
 */
#include "shared_library.h"

#include <dlfcn.h>

namespace vqtest {

SharedLibrary::SharedLibrary(const std::string &path) : path_(path)
{
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        error_ = dlerror();
}

void *SharedLibrary::symbol(const char *name) const
{
    return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

} // namespace vqtest
