/* Fuzzes the qpfile reader over a run of frames. */
#include <stdint.h>
#include <stdio.h>

#include "frontend.h"

// Runs parse_qpfile over frames 0 to 255 of an in-memory stream and traps when a frame type or
// i_qpplus1 leaves its range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    frontend_opts_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.qpfile = fmemopen((void *)data, size, "rb");
    if (!opt.qpfile)
        return 0;
    for (int frame = 0; frame < 256 && opt.qpfile; frame++) {
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        parse_qpfile(&opt, &pic, frame);
        if (pic.i_type < OVRA_TYPE_AUTO || pic.i_type > OVRA_TYPE_B || pic.i_qpplus1 < 0 || pic.i_qpplus1 > 52)
            __builtin_trap();
    }
    // A null opt.qpfile also ends the loop, so the stream is closed here only while it is still
    // set.
    if (opt.qpfile)
        fclose(opt.qpfile);
    return 0;
}
