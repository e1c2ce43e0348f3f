/* test_output_sources.cpp: the container output modules and their writers
 * built into the test binary. */
#include "output/avcc.cpp"
#include "output/ebml.cpp"
#include "output/flv.cpp"
#include "output/flv_bytestream.cpp"
#include "output/isom.cpp"
#include "output/mkv.cpp"
#include "output/mp4.cpp"
