// The libzip functions the project calls, loaded from the system's libzip the first time one is called.
//
// libzip brings libcrypto with it (see libcrypto.cpp) and bzip2, though only the user bundles, the firmware
// packages and the tactile model files are zip archives. These definitions take its place at link time; each
// forwards to the library's own function.
#include <zip.h>

#include "on_demand/library.hpp"

#define REAL(name) ZARN_ON_DEMAND("libzip.so.4", name)

extern "C" {

void zip_discard(zip_t* a0) {
  REAL(zip_discard);
  real(a0);
}

void zip_error_fini(zip_error_t* a0) {
  REAL(zip_error_fini);
  real(a0);
}

void zip_error_init(zip_error_t* a0) {
  REAL(zip_error_init);
  real(a0);
}

void zip_error_init_with_code(zip_error_t* a0, int a1) {
  REAL(zip_error_init_with_code);
  real(a0, a1);
}

const char* zip_error_strerror(zip_error_t* a0) {
  REAL(zip_error_strerror);
  return real(a0);
}

int zip_fclose(zip_file_t* a0) {
  REAL(zip_fclose);
  return real(a0);
}

zip_t* zip_fdopen(int a0, int a1, int* a2) {
  REAL(zip_fdopen);
  return real(a0, a1, a2);
}

zip_error_t* zip_file_get_error(zip_file_t* a0) {
  REAL(zip_file_get_error);
  return real(a0);
}

int zip_file_get_external_attributes(zip_t* a0, zip_uint64_t a1, zip_flags_t a2, zip_uint8_t* a3, zip_uint32_t* a4) {
  REAL(zip_file_get_external_attributes);
  return real(a0, a1, a2, a3, a4);
}

const char* zip_file_strerror(zip_file_t* a0) {
  REAL(zip_file_strerror);
  return real(a0);
}

zip_file_t* zip_fopen(zip_t* a0, const char* a1, zip_flags_t a2) {
  REAL(zip_fopen);
  return real(a0, a1, a2);
}

zip_file_t* zip_fopen_index(zip_t* a0, zip_uint64_t a1, zip_flags_t a2) {
  REAL(zip_fopen_index);
  return real(a0, a1, a2);
}

zip_int64_t zip_fread(zip_file_t* a0, void* a1, zip_uint64_t a2) {
  REAL(zip_fread);
  return real(a0, a1, a2);
}

zip_error_t* zip_get_error(zip_t* a0) {
  REAL(zip_get_error);
  return real(a0);
}

const char* zip_get_name(zip_t* a0, zip_uint64_t a1, zip_flags_t a2) {
  REAL(zip_get_name);
  return real(a0, a1, a2);
}

zip_int64_t zip_get_num_entries(zip_t* a0, zip_flags_t a1) {
  REAL(zip_get_num_entries);
  return real(a0, a1);
}

zip_int64_t zip_name_locate(zip_t* a0, const char* a1, zip_flags_t a2) {
  REAL(zip_name_locate);
  return real(a0, a1, a2);
}

zip_t* zip_open_from_source(zip_source_t* a0, int a1, zip_error_t* a2) {
  REAL(zip_open_from_source);
  return real(a0, a1, a2);
}

zip_source_t* zip_source_buffer_create(const void* a0, zip_uint64_t a1, int a2, zip_error_t* a3) {
  REAL(zip_source_buffer_create);
  return real(a0, a1, a2, a3);
}

void zip_source_free(zip_source_t* a0) {
  REAL(zip_source_free);
  real(a0);
}

int zip_stat_index(zip_t* a0, zip_uint64_t a1, zip_flags_t a2, zip_stat_t* a3) {
  REAL(zip_stat_index);
  return real(a0, a1, a2, a3);
}

void zip_stat_init(zip_stat_t* a0) {
  REAL(zip_stat_init);
  real(a0);
}

const char* zip_strerror(zip_t* a0) {
  REAL(zip_strerror);
  return real(a0);
}

}  // extern "C"
