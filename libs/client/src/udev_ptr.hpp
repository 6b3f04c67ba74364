#pragma once
// Owns one libudev object and drops its reference at scope end.

namespace zarn::client {

template <class T, T* (*Unref)(T*)>
struct UdevPtr {
  T* p;
  ~UdevPtr() {
    if (p) Unref(p);
  }
};

}  // namespace zarn::client
