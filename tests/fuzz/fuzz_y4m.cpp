/* Fuzzes the YUV4MPEG2 stream header and frame readers. */
#include <stdint.h>
#include <stdio.h>

#include "input/y4m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    FILE *fh = fmemopen((void *)data, size, "rb");
    if (!fh)
        return 0;
    y4m_input_t h;
    memset(&h, 0, sizeof(h));
    h.fh = fh;
    h.frame_header_len = 6;
    input_props_t props;
    memset(&props, 0, sizeof(props));
    /* frames are read only while they stay small enough to fuzz quickly */
    if (!y4m_read_stream_header(&h, &props) && (int64_t)h.width * h.height <= 1 << 16) {
        ovra_picture_t pic;
        if (!ovra_picture_alloc(&pic, OVRA_CSP_I420, h.width, h.height)) {
            for (int i = 0; i < 4 && !y4m_read_frame(&h, pic.img.plane, i); i++) {
            }
            ovra_picture_clean(&pic);
        }
    }
    fclose(fh);
    return 0;
}
