#include "app/run.hpp"

int main(int argc, char** argv) { return zarn::cli::run_main(argc, argv); }
