// The libudev functions the project calls, loaded from the system's libudev the first time one is called.
//
// Only the listing of serial ports and the host diagnostics ask udev; these definitions take the library's place
// at link time, and each forwards to the library's own function.
#include <libudev.h>

#include "on_demand/library.hpp"

#define REAL(name) ZARN_ON_DEMAND("libudev.so.1", name)

extern "C" {

const char* udev_device_get_devnode(udev_device* a0) {
  REAL(udev_device_get_devnode);
  return real(a0);
}

const char* udev_device_get_devtype(udev_device* a0) {
  REAL(udev_device_get_devtype);
  return real(a0);
}

udev_device* udev_device_get_parent(udev_device* a0) {
  REAL(udev_device_get_parent);
  return real(a0);
}

udev_device* udev_device_get_parent_with_subsystem_devtype(udev_device* a0, const char* a1, const char* a2) {
  REAL(udev_device_get_parent_with_subsystem_devtype);
  return real(a0, a1, a2);
}

const char* udev_device_get_subsystem(udev_device* a0) {
  REAL(udev_device_get_subsystem);
  return real(a0);
}

const char* udev_device_get_sysattr_value(udev_device* a0, const char* a1) {
  REAL(udev_device_get_sysattr_value);
  return real(a0, a1);
}

const char* udev_device_get_syspath(udev_device* a0) {
  REAL(udev_device_get_syspath);
  return real(a0);
}

udev_device* udev_device_new_from_syspath(udev* a0, const char* a1) {
  REAL(udev_device_new_from_syspath);
  return real(a0, a1);
}

udev_device* udev_device_unref(udev_device* a0) {
  REAL(udev_device_unref);
  return real(a0);
}

int udev_enumerate_add_match_subsystem(udev_enumerate* a0, const char* a1) {
  REAL(udev_enumerate_add_match_subsystem);
  return real(a0, a1);
}

udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* a0) {
  REAL(udev_enumerate_get_list_entry);
  return real(a0);
}

udev_enumerate* udev_enumerate_new(udev* a0) {
  REAL(udev_enumerate_new);
  return real(a0);
}

int udev_enumerate_scan_devices(udev_enumerate* a0) {
  REAL(udev_enumerate_scan_devices);
  return real(a0);
}

udev_enumerate* udev_enumerate_unref(udev_enumerate* a0) {
  REAL(udev_enumerate_unref);
  return real(a0);
}

const char* udev_list_entry_get_name(udev_list_entry* a0) {
  REAL(udev_list_entry_get_name);
  return real(a0);
}

udev_list_entry* udev_list_entry_get_next(udev_list_entry* a0) {
  REAL(udev_list_entry_get_next);
  return real(a0);
}

udev* udev_new() {
  REAL(udev_new);
  return real();
}

udev* udev_unref(udev* a0) {
  REAL(udev_unref);
  return real(a0);
}

}  // extern "C"
