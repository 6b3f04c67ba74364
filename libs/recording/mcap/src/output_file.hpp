#pragma once
// The file under its temporary name: whole-or-nothing appends, the running CRC of what is in it,
// and the final sync and move to the target name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>

#include "zarn/recording/mcap/error.hpp"

namespace zarn::recording::mcap {

class OutputFile {
 public:
  // Creates "<target>.<random>.part" beside the target (mode 0666 less the umask).
  static std::expected<OutputFile, Error> create(const std::filesystem::path& target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();  // closes the file and leaves it where it is

  // Writes the pieces one after the other, straight to the operating system. On failure the file is
  // cut back to where it was, so that it ends on a whole record; if even that fails it is damaged and
  // every later append fails.
  std::expected<void, Error> append(std::initializer_list<std::span<const std::uint8_t>> pieces);

  std::uint64_t position() const { return position_; }
  std::uint32_t crc() const;  // CRC-32 of every byte written so far

  // Syncs and closes the file and moves it over the target.
  std::expected<void, Error> commit();
  // Closes and removes the file.
  void discard();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary);

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::uint64_t position_ = 0;
  std::uint32_t crc_state_;
  bool damaged_ = false;
};

}  // namespace zarn::recording::mcap
