/* test_input_sources.cpp: the front end's input and output modules built into
 * the test binary. */
#include "input/raw.cpp"
#include "input/y4m.cpp"
#include "output/raw.cpp"
