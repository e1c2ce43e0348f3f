/* Fuzzes the timecode-file reader: the file is opened around an input of
 * twelve frames and the frames are read through it. */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "frontend.h"

static int frames_open(const char *, hnd_t *h, input_props_t *, input_opts_t *)
{
    *h = (hnd_t)1;
    return 0;
}
static int frames_count(hnd_t)
{
    return 12;
}
static int frames_alloc(ovra_picture_t *pic, int, int, int)
{
    memset(pic, 0, sizeof(*pic));
    return 0;
}
static int frames_read(ovra_picture_t *, hnd_t, int n)
{
    // Nonzero means no such frame: 11 is the last good one, and this ends the read loop.
    return n >= 12;
}
static void frames_free(ovra_picture_t *) {}
static int frames_close(hnd_t)
{
    return 0;
}
static const input_module_t frames_input = { frames_open, frames_count, frames_alloc, frames_read,
                                             NULL,        frames_free,  frames_close };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    /* the first byte picks the seek and the timebase text */
    static const char *timebases[] = { NULL, "1/1000", "1001", "1/30000", "7/3", "1" };
    char name[64];
    snprintf(name, sizeof(name), "/tmp/fuzz_timecode_%d.txt", (int)getpid());
    FILE *f = fopen(name, "wb");
    if (!f)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    input_props_t props;
    memset(&props, 0, sizeof(props));
    props.i_fps_num = (data[0] & 8) ? 30000 : 25;
    props.i_fps_den = (data[0] & 8) ? 1001 : 1;
    input_opts_t opts;
    memset(&opts, 0, sizeof(opts));
    opts.seek = data[0] & 7;
    // Example: 0x9D gives seek 5, rate 30000/1001 and entry 9 % 6 = 3, "1/30000".
    opts.timebase = (char *)timebases[(data[0] >> 4) % 6];

    hnd_t h;
    current_input = frames_input;
    current_input.open("", &h, &props, &opts);
    if (!timecode_input.open(name, &h, &props, &opts)) {
        if (props.i_timebase_num <= 0 || props.i_timebase_den <= 0)
            __builtin_trap();
        ovra_picture_t pic;
        timecode_input.alloc_picture(&pic, 0, 16, 16);
        for (int n = opts.seek; !timecode_input.read_picture(&pic, h, n); n++) {
            if (n == opts.seek && pic.i_pts)
                __builtin_trap();
        }
        timecode_input.free_picture(&pic);
        timecode_input.close(h);
    }
    unlink(name);
    return 0;
}
