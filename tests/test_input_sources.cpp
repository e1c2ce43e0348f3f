/* test_input_sources.cpp: the front end's input and output modules built into
 * the test binary. */
#include "input/raw.cpp"
#include "input/y4m.cpp"
#include "input/timecode.cpp"
#include "input/thread.cpp"
#include "input/avs.cpp"
#include "input/scale.cpp"
#include "input/avlog.cpp"
#include "input/log.cpp"
#include "input/lavf.cpp"
#include "input/ffms.cpp"
#include "output/raw.cpp"
