/* raw.cpp: raw output, the encoder's NAL units written unchanged. */
#include "output/output.h"

static int raw_open(const char *psz_filename, hnd_t *p_handle)
{
    FILE *fh;
    if (!strcmp(psz_filename, "-"))
        fh = stdout;
    else if (!(fh = fopen(psz_filename, "w+b")))
        return -1;
    *p_handle = fh;
    return 0;
}

static int raw_configure(hnd_t, ovra_param_t *)
{
    return 0;
}

static int raw_write_headers(hnd_t handle, ovra_nal_t *p_nal)
{
    int i_size = p_nal[0].i_payload + p_nal[1].i_payload + p_nal[2].i_payload;
    if (fwrite(p_nal[0].p_payload, i_size, 1, (FILE *)handle) != 1)
        return -1;
    return i_size;
}

static int raw_write_frame(hnd_t handle, uint8_t *p_nalu, int i_size, ovra_picture_t *)
{
    if (i_size > 0 && fwrite(p_nalu, i_size, 1, (FILE *)handle) != 1)
        return -1;
    return i_size;
}

/* Standard output is not closed, but it is flushed so that a failed write
 * still buffered there is reported. */
static int raw_close(hnd_t handle, int64_t, int64_t)
{
    FILE *fh = (FILE *)handle;
    if (!fh)
        return 0;
    if (fh == stdout)
        return fflush(fh) || ferror(fh) ? -1 : 0;
    return fclose(fh);
}

extern "C" const output_module_t raw_output = { raw_open, raw_configure, raw_write_headers, raw_write_frame, raw_close };
