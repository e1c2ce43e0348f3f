/* avlog.h: what libavformat and libavcodec report about the input while the
 * libavformat and FFMS2 inputs read it, kept as the first sign of damage. */
#ifndef OVRA_INPUT_AVLOG_H
#define OVRA_INPUT_AVLOG_H

/* The first sign of damage that was seen, with the frame it was seen at. */
typedef struct
{
    int b_damaged;
    int i_frame;                /* -1 when it belongs to no frame */
    char reason[200];
} input_damage_t;

/* Routes FFmpeg's messages through the watch from now on; with b_quiet
 * (the input options' switch) only their errors are shown.  Each module
 * calls it when it opens: the last call's switch holds, for FFmpeg prints
 * through one callback for the whole process. */
void input_avlog_install(int b_quiet);

/* While muted, FFmpeg's messages are neither shown nor watched: a module's
 * own look at the file ahead of the real reading, whose complaints the
 * reading repeats. */
void input_avlog_mute(int b_mute);

/* Notes FFmpeg's messages of damage into d until the next call (none: stop
 * noting).  Every message still goes on to FFmpeg's own printing.  A
 * message counts as damage when a demuxer or decoder reports an error, or
 * the demuxer reports a corrupt packet; i_frame is the frame they are
 * charged to. */
void input_damage_watch(input_damage_t *d, int i_frame);

/* Notes damage found by the module itself (a failed call, a flag on a packet
 * or frame); only the first reason is kept. */
void input_damage_note(input_damage_t *d, int i_frame, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
