#pragma once
// Owns one libudev object and drops its reference on scope exit.

#include <libudev.h>

namespace zarn::client {

template <class T, T* (*Unref)(T*)>
struct UdevPtr {
  T* p;
  explicit UdevPtr(T* ptr) : p(ptr) {}
  UdevPtr(const UdevPtr&) = delete;
  UdevPtr& operator=(const UdevPtr&) = delete;
  ~UdevPtr() {
    if (p) Unref(p);
  }
};

}  // namespace zarn::client
