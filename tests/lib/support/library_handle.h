// A shared library loaded the way an outside host loads it, with typed symbol look-up.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

class LibraryHandle {
  public:
    explicit LibraryHandle(const std::string& path, int mode = RTLD_NOW | RTLD_LOCAL)
        : handle_(dlopen(path.c_str(), mode)) {
        // A failed load marks the test as failed but does not throw, so the object lives on with a
        // null handle.
        EXPECT_NE(handle_, nullptr) << "dlopen " << path << ": " << dlerror();
    }
    ~LibraryHandle() {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    template <class T>
    T get(const char* name) const {
        // With glibc a null handle means RTLD_DEFAULT, and dlsym would then search the whole
        // process instead of this library.
        void* symbol = handle_ == nullptr ? nullptr : dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << "dlsym " << name;
        // T is the pointer type itself, also for data: an array symbol is fetched as char*.
        return reinterpret_cast<T>(symbol);
    }

  private:
    void* handle_;
};
