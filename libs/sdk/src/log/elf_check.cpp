#include "log/elf_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zarn::sdk::log {
namespace {

class Reader {
 public:
  Reader(int fd, bool big_endian) : fd_(fd), big_(big_endian) {}

  bool read(std::uint64_t offset, void* out, std::size_t n) const {
    return ::pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
  std::uint64_t uint(const std::uint8_t* p, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[big_ ? width - 1 - i : i]) << (8 * i);
    return v;
  }

 private:
  int fd_;
  bool big_;
};

bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

bool check(int fd, std::uint64_t size) {
  std::uint8_t ident[EI_NIDENT];
  if (size < EI_NIDENT || ::pread(fd, ident, EI_NIDENT, 0) != EI_NIDENT) return false;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  const bool is64 = ident[EI_CLASS] == ELFCLASS64;
  if (!is64 && ident[EI_CLASS] != ELFCLASS32) return false;
  if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
  const Reader r(fd, ident[EI_DATA] == ELFDATA2MSB);

  const std::size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  std::uint8_t eh[sizeof(Elf64_Ehdr)];
  if (size < ehsize || !r.read(0, eh, ehsize)) return false;
  const std::size_t w = is64 ? 8 : 4;  // width of offsets and addresses
  const std::uint8_t* after_entry = eh + 24 + w;
  const std::uint64_t phoff = r.uint(after_entry, w);
  const std::uint64_t shoff = r.uint(after_entry + w, w);
  const std::uint8_t* sizes = after_entry + 2 * w + 4;  // past e_flags
  const std::uint64_t phentsize = r.uint(sizes + 2, 2);
  const std::uint64_t phnum = r.uint(sizes + 4, 2);
  const std::uint64_t shentsize = r.uint(sizes + 6, 2);
  const std::uint64_t shnum = r.uint(sizes + 8, 2);
  if (phnum != 0 && !within(phoff, phentsize * phnum, size)) return false;
  if (shnum == 0) return true;
  const std::size_t min_shentsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  if (shentsize < min_shentsize || !within(shoff, shentsize * shnum, size)) return false;

  std::vector<std::uint8_t> sh(shentsize);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    if (!r.read(shoff + i * shentsize, sh.data(), sh.size())) return false;
    const std::uint64_t type = r.uint(&sh[4], 4);
    const std::uint64_t offset = r.uint(&sh[is64 ? 24 : 16], w);
    const std::uint64_t length = r.uint(&sh[is64 ? 32 : 20], w);
    if (type != SHT_NOBITS && type != SHT_NULL && !within(offset, length, size)) return false;
  }
  return true;
}

}  // namespace

bool elf_file_is_complete(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && check(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return ok;
}

}  // namespace zarn::sdk::log
