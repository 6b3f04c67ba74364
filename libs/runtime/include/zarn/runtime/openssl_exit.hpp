#pragma once
// libcrypto without its clean-up at exit, for the code that loads a library bringing it (libcrypto itself, libzip,
// libcurl, the HTTP module) when first needed.
//
// The library frees a thread's state (its error queue) when the thread ends, through a thread key; its clean-up at
// exit frees every thread's state and deletes that key. Registered at the library's first use, that clean-up runs
// before the destructors of the static objects made earlier, so a thread that used the library and ends after it
// (a worker a static object stops, a thread still running at exit) either keeps its state for good (a leak) or has
// it freed twice (by the clean-up, then by the thread's own end). Without the clean-up each thread frees its own
// state when it ends, and what is left at exit goes with the process.

namespace zarn::rt {

// Loads libcrypto and tells it so before anything else can first use it; once per process, later calls do nothing.
// Without libcrypto on the system it does nothing either: the library that needed it then fails to load as before.
void openssl_without_exit_cleanup();

}  // namespace zarn::rt
