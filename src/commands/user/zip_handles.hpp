#pragma once
// Owners of libzip's handles for std::unique_ptr: an archive opened for reading is discarded (never written
// back), an entry is closed.
#include <zip.h>

namespace zarn::cli::user {

struct ZipDiscard {
  void operator()(zip* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file* f) const { zip_fclose(f); }
};

}  // namespace zarn::cli::user
