#pragma once
// System libraries that only some commands need, loaded when first called instead of at every start.

namespace zarn::sdk::on_demand {

// The address of `symbol` in the shared library `soname`, which is loaded on the first call and stays loaded. A
// missing library or symbol ends the process with the dynamic loader's message and status, as it would have at
// start-up had the program been linked to the library.
void* symbol(const char* soname, const char* symbol);

}  // namespace zarn::sdk::on_demand

// Inside a stand-in for the library function NAME: `real` is the library's own NAME.
#define ZARN_ON_DEMAND(soname, name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(::zarn::sdk::on_demand::symbol(soname, #name))
