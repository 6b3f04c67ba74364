// The libarchive functions the self-update calls, loaded from the system's libarchive the first time one is called.
//
// Linking libarchive directly makes every command load and relocate it and the libraries behind it (XML, ICU,
// nettle, ACL, LZMA), though only `zarn update` reads an archive. These definitions take its place at link time;
// each forwards to the library's own function.
#include <archive.h>
#include <archive_entry.h>

#include "on_demand/library.hpp"

#define REAL(name) ZARN_ON_DEMAND("libarchive.so.13", name)

extern "C" {

struct archive* archive_read_new(void) {
  REAL(archive_read_new);
  return real();
}

int archive_read_free(struct archive* a) {
  REAL(archive_read_free);
  return real(a);
}

int archive_read_support_filter_gzip(struct archive* a) {
  REAL(archive_read_support_filter_gzip);
  return real(a);
}

int archive_read_support_format_tar(struct archive* a) {
  REAL(archive_read_support_format_tar);
  return real(a);
}

int archive_read_support_format_zip(struct archive* a) {
  REAL(archive_read_support_format_zip);
  return real(a);
}

int archive_read_open_filename(struct archive* a, const char* filename, size_t block_size) {
  REAL(archive_read_open_filename);
  return real(a, filename, block_size);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  REAL(archive_read_next_header);
  return real(a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  REAL(archive_read_data);
  return real(a, buffer, size);
}

const char* archive_error_string(struct archive* a) {
  REAL(archive_error_string);
  return real(a);
}

const char* archive_entry_pathname(struct archive_entry* e) {
  REAL(archive_entry_pathname);
  return real(e);
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  REAL(archive_entry_filetype);
  return real(e);
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  REAL(archive_entry_hardlink);
  return real(e);
}

int archive_entry_size_is_set(struct archive_entry* e) {
  REAL(archive_entry_size_is_set);
  return real(e);
}

la_int64_t archive_entry_size(struct archive_entry* e) {
  REAL(archive_entry_size);
  return real(e);
}

}  // extern "C"
