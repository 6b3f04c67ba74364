#pragma once
// A loopback address of this process's own, for the tests whose simulated device must sit on a fixed port (the
// Zenoh port 7447, which the road to such a device requires). On 127.0.0.1 two test programs on one host (two
// suites at once, or two tests of one) would meet on that port; every address of 127.0.0.0/8 is this host's, and
// one taken from the process id is no other live process's.

#include <unistd.h>

#include <string>

namespace zarn::sim {

inline std::string own_loopback_address() {
  // Process ids are below 2^22: the second byte takes the high six bits, from 1 on so that 127.0.0.1 is never one.
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x3f)) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string(pid & 0xff);
}

}  // namespace zarn::sim
