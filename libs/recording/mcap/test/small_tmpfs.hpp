#pragma once
// Runs a piece of a test against a small file system of its own: a tmpfs of `size` bytes, mounted
// in a user and mount namespace of a child process, so that a full disk can be had without root.

#include <zarn/nlohmann_json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace zarn::recording::mcap::testing {

// `body` runs in the child with the mount point and returns what the parent should see. Null when
// this machine refuses user namespaces (the caller skips).
nlohmann::json in_small_tmpfs(std::uint64_t size, const std::function<nlohmann::json(const std::filesystem::path&)>& body);

}  // namespace zarn::recording::mcap::testing
