/*
 * Hands the process arguments to `front_main` and returns its result as the exit status.
 */
#include "app/front.hpp"

int main(int argc, char** argv) { return zarn::cli::front_main(argc, argv); }
