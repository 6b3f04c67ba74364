#pragma once
// Random bytes for seeds and ids (not for keys): from the kernel, by getrandom.
//
//   std::uint64_t seed = rt::random_u64();
//   rt::random_bytes(id.data(), id.size());

#include <cstddef>
#include <cstdint>

namespace zarn::rt {

// std::random_device probes the processor with cpuid each time one is made; under a hypervisor each probe is a
// trip out of the virtual machine, which cost more than the few bytes it gave.
void random_bytes(void* out, std::size_t n);
std::uint64_t random_u64();

}  // namespace zarn::rt
