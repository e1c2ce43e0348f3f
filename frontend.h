/*
 * frontend.h: the front end's records and the steps of main and the encode
 * loop that can be driven on their own.
 */
#ifndef OVRA_FRONTEND_H
#define OVRA_FRONTEND_H

#include <signal.h>
#include <stdio.h>

#include "common/common.h"
#include "input/input.h"
#include "output/output.h"

/* Options of the encode loop, filled by main. */
typedef struct
{
    int b_show_progress;
    int i_seek;                 /* input frames skipped before the first encoded one */
    hnd_t input_handle;
    hnd_t output_handle;        /* none until the output is opened */
    const char *psz_output;     /* opened when the first frame is ready */
    FILE *qpfile;               /* forced frame types and QPs, or none */
    const char *psz_tcfile_out; /* timecode file (format v2) to write, or none */
    FILE *timecode_out;         /* opened with the first frame read */
    double timestamp_multiplier; /* applied to input pts after --timebase; 0 = none */
    int i_pulldown;             /* 0 none .. 6 euro */
    int b_count_estimate;       /* the input's frame count is its container's word, for progress only */
    uint64_t i_given_ranges;    /* rows of ovra_param_range given by the user that the encoder may change */
} frontend_opts_t;

/* Everything that main gathers from the command line. */
typedef struct
{
    frontend_opts_t opt;
    input_opts_t input_opt;

    const char *psz_output;
    const char *psz_input;
    const char *psz_preset;
    const char *psz_tune;
    const char *psz_profile;
    const char *psz_muxer;      /* "auto" unless given */
    const char *psz_demuxer;    /* "auto" unless given */
    const char *psz_tcfile_in;
    const char *psz_qpfile;
    const char *psz_tcfile_out;

    int b_turbo;                /* apply the fast-first-pass adjustments */
    int b_user_ref;
    int b_user_interlaced;
    int b_user_fps;
    int b_user_fullrange;
    int b_thread_input;
    int b_visualize;            /* asked for, though this build has none */
} cli_opts_t;

/* One pulldown mode: the pic_struct codes of its cycle and the mean display
 * duration of the cycle's codes in frames. */
typedef struct
{
    int mod;
    uint8_t pattern[24];
    float fps_factor;
} pulldown_pattern_t;

extern const pulldown_pattern_t pulldown_patterns[7];
extern const float pic_struct_durations[10];

/* How the encode loop stamps each input picture. */
typedef struct
{
    const pulldown_pattern_t *pulldown; /* none without pulldown */
    double pulldown_pts;                /* accumulated display duration in ticks */
    double timestamp_multiplier;        /* 0 = none */
    int b_vfr;
    int i_log_level;
    int64_t ticks_per_frame;
    int64_t mult;                       /* loop pts times mult = encoder pts */
    int64_t last_ts;                    /* pts of the previous picture, -1 at the start */
    int64_t prev_ts;                    /* pts of the one before it */
    int pts_warning_cnt;                /* non-monotonic pts seen */
} timestamp_state_t;

extern volatile sig_atomic_t b_interrupted;

/* Parses the command line into param and cli.  0 to go on; 1 when help or
 * version text was printed (exit with 0); -1 on failure (after a message
 * where there is one). */
int parse_options(int argc, char **argv, ovra_param_t *param, cli_opts_t *cli);

/* Chooses the output module by --muxer or the output name's extension and
 * sets what the container needs in the record; the encode loop opens the
 * output.  0. */
int select_output(ovra_param_t *param, cli_opts_t *cli);

/* --timebase on variable-frame-rate input: the record takes the new
 * timebase and *multiplier the factor for the input's timestamps; -1 after
 * its message when the text is not a timebase. */
int convert_timebase(ovra_param_t *param, const char *text, double *multiplier);

/* Without --ref: lowers the reference count (not below 1) until it fits the
 * DPB of the record's level; no change when the level is not in the table. */
void limit_ref_to_level(ovra_param_t *param);

void show_help(const ovra_param_t *defaults, int longhelp);
char *join_names(char *buf, const char * const *names);

/* Pulldown setup for the loop; 0, or -1 after its message. */
int pulldown_setup(ovra_param_t *param, int i_pulldown, const pulldown_pattern_t **pp_pulldown);

/* Sets i_pts and i_pic_struct of the picture for input frame i_frame; the
 * caller records the pts with timestamp_commit after encoding it. */
void timestamp_stamp(timestamp_state_t *ts, ovra_picture_t *pic, int i_frame);
void timestamp_commit(timestamp_state_t *ts, int64_t i_pts);

/* Reads "framenumber frametype QP" the way a "%d %c %d\n" scan would, but
 * with numbers saturated instead of overflowing: EOF, or the number of
 * fields read. */
int qpfile_scan(FILE *fh, int *num, char *type, int *qp);
/* Forced type and QP of input frame i_frame from the qpfile; drops the
 * qpfile after a message when its line for the frame is malformed. */
void parse_qpfile(frontend_opts_t *opt, ovra_picture_t *pic, int i_frame);

int run_encode(ovra_param_t *param, frontend_opts_t *opt);

#endif
