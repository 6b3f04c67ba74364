// The libarchive functions the self-update calls, loaded from the system's libarchive the first time one is
// called.
//
// Linking libarchive directly makes every command load and relocate it and the libraries behind it (XML, ICU,
// nettle, ACL, LZMA), though only `zarn update` reads an archive. These definitions take the place of the
// library at link time; each forwards to the real function. Should the library be missing, every call fails
// the way libarchive reports a fatal error, which the caller already handles.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

namespace {

constexpr const char* kLibrary = "libarchive.so.13";

struct Api {
  bool loaded = false;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip) support_format_zip = nullptr;
  decltype(&::archive_read_open_filename) open_filename = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

Api load() {
  Api a;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return a;
  a.loaded = bind(lib, a.read_new, "archive_read_new") && bind(lib, a.read_free, "archive_read_free") &&
             bind(lib, a.support_filter_gzip, "archive_read_support_filter_gzip") &&
             bind(lib, a.support_format_tar, "archive_read_support_format_tar") &&
             bind(lib, a.support_format_zip, "archive_read_support_format_zip") &&
             bind(lib, a.open_filename, "archive_read_open_filename") &&
             bind(lib, a.next_header, "archive_read_next_header") && bind(lib, a.read_data, "archive_read_data") &&
             bind(lib, a.error_string, "archive_error_string") &&
             bind(lib, a.entry_pathname, "archive_entry_pathname") &&
             bind(lib, a.entry_filetype, "archive_entry_filetype") &&
             bind(lib, a.entry_hardlink, "archive_entry_hardlink") &&
             bind(lib, a.entry_size_is_set, "archive_entry_size_is_set") &&
             bind(lib, a.entry_size, "archive_entry_size");
  // The library stays loaded for the life of the process: readers made from it may outlive any caller.
  return a;
}

const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

// Without the library there is no reader; every call on the null reader below fails.
struct archive* archive_read_new(void) { return api().loaded ? api().read_new() : nullptr; }

int archive_read_free(struct archive* a) { return api().loaded && a != nullptr ? api().read_free(a) : ARCHIVE_OK; }

int archive_read_support_filter_gzip(struct archive* a) {
  return api().loaded ? api().support_filter_gzip(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  return api().loaded ? api().support_format_tar(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip(struct archive* a) {
  return api().loaded ? api().support_format_zip(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(struct archive* a, const char* filename, size_t block_size) {
  return api().loaded ? api().open_filename(a, filename, block_size) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  return api().loaded ? api().next_header(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  return api().loaded ? api().read_data(a, buffer, size) : ARCHIVE_FATAL;
}

const char* archive_error_string(struct archive* a) {
  return api().loaded ? api().error_string(a) : "libarchive (libarchive.so.13) could not be loaded";
}

// No entry exists without the library; these answer only for completeness.
const char* archive_entry_pathname(struct archive_entry* e) { return api().loaded ? api().entry_pathname(e) : nullptr; }

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return api().loaded ? api().entry_filetype(e) : 0; }

const char* archive_entry_hardlink(struct archive_entry* e) { return api().loaded ? api().entry_hardlink(e) : nullptr; }

int archive_entry_size_is_set(struct archive_entry* e) { return api().loaded ? api().entry_size_is_set(e) : 0; }

la_int64_t archive_entry_size(struct archive_entry* e) { return api().loaded ? api().entry_size(e) : 0; }

}  // extern "C"
