/* The front end's main and encode loop for the fuzz targets, which bring
 * their own entry point. */
#define main ovra_cli_main
#include "ovra.cpp"
#undef main
