/* test_cli_sources.cpp: the front end's main and encode loop built into the
 * test binary, so that their steps can be driven directly (main under
 * another name). */
#define main ovra_cli_main
#include "ovra.cpp"
#undef main
