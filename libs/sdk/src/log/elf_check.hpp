#pragma once

#include <filesystem>

namespace zarn::sdk::log {

// True when the file is an ELF file whose headers, program and section tables and section contents all lie
// within it: an empty or cut-off file is false.
bool elf_file_is_complete(const std::filesystem::path& path);

}  // namespace zarn::sdk::log
