// A shared library loaded with dlopen, as a host program loads its plug-in: its symbols as
// typed functions and data objects. The library is never unloaded: a plug-in may leave a
// thread of its own running in it.
//
//   vqtest::SharedLibrary lib("/path/to/plugin.so");
//   ASSERT_TRUE(lib.ok()) << lib.error();
//   auto entry = lib.function<int (*)(void *)>("EntryPoint");
#pragma once

#include <string>

namespace vqtest {

class SharedLibrary {
  public:
    // RTLD_NOW | RTLD_LOCAL: every reference bound at once, nothing shared with later loads.
    explicit SharedLibrary(const std::string &path);
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    bool ok() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; } // dlerror() of a failed load
    const std::string &path() const { return path_; }

    void *symbol(const char *name) const; // null when absent or not loaded
    template <class T> T *data(const char *name) const { return static_cast<T *>(symbol(name)); }
    template <class F> F function(const char *name) const
    {
        return reinterpret_cast<F>(symbol(name));
    }

  private:
    std::string path_;
    void *handle_ = nullptr;
    std::string error_;
};

} // namespace vqtest
