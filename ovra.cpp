/*
 * ovra.cpp: the command-line front end.
 *
 * main parses the command line in two passes over one option table, builds
 * the parameter record (defaults, preset, tunings, the user's options, the
 * fast first pass, the profile), opens the output and input modules and
 * hands everything to the encode loop run_encode.
 */
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend.h"

input_module_t current_input;
output_module_t current_output;
volatile sig_atomic_t b_interrupted = 0;

/* The input modules that this build may lack (with b_have_*: 0). */
static const input_module_t *const avs_module = &avs_input;
#ifdef HAVE_LAVF
static const input_module_t *const lavf_module = &lavf_input;
static const bool b_have_lavf = true;
#else
static const input_module_t *const lavf_module = NULL;
static const bool b_have_lavf = false;
#endif
#ifdef HAVE_FFMS
static const input_module_t *const ffms_module = &ffms_input;
static const bool b_have_ffms = true;
#else
static const input_module_t *const ffms_module = NULL;
static const bool b_have_ffms = false;
#endif

#define ERR(...) fprintf(stderr, "ovra [error]: " __VA_ARGS__)
#define WARN(...) fprintf(stderr, "ovra [warning]: " __VA_ARGS__)

/* ---- option table -------------------------------------------------------- */

/* Codes of the options that main handles itself. */
enum
{
    OPT_FRAMES = 256,
    OPT_SEEK,
    OPT_QPFILE,
    OPT_THREAD_INPUT,
    OPT_QUIET,
    OPT_NOPROGRESS,
    OPT_VISUALIZE,
    OPT_LONGHELP,
    OPT_PROFILE,
    OPT_PRESET,
    OPT_TUNE,
    OPT_SLOWFIRSTPASS,
    OPT_FULLHELP,
    OPT_FPS,
    OPT_MUXER,
    OPT_DEMUXER,
    OPT_INDEX,
    OPT_INTERLACED,
    OPT_TCFILE_IN,
    OPT_TCFILE_OUT,
    OPT_TIMEBASE,
    OPT_PULLDOWN,
};

/* 8 is accepted by the parser but belongs to no row: -8 ends main. */
static const char short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

static const struct option option_table[] = {
    { "help",              no_argument,       NULL, 'h' },
    { "longhelp",          no_argument,       NULL, OPT_LONGHELP },
    { "fullhelp",          no_argument,       NULL, OPT_FULLHELP },
    { "version",           no_argument,       NULL, 'V' },
    { "profile",           required_argument, NULL, OPT_PROFILE },
    { "preset",            required_argument, NULL, OPT_PRESET },
    { "tune",              required_argument, NULL, OPT_TUNE },
    { "slow-firstpass",    no_argument,       NULL, OPT_SLOWFIRSTPASS },
    { "bitrate",           required_argument, NULL, 'B' },
    { "bframes",           required_argument, NULL, 'b' },
    { "b-adapt",           required_argument, NULL, 0 },
    { "no-b-adapt",        no_argument,       NULL, 0 },
    { "b-bias",            required_argument, NULL, 0 },
    { "b-pyramid",         required_argument, NULL, 0 },
    { "min-keyint",        required_argument, NULL, 'i' },
    { "keyint",            required_argument, NULL, 'I' },
    { "intra-refresh",     no_argument,       NULL, 0 },
    { "scenecut",          required_argument, NULL, 0 },
    { "no-scenecut",       no_argument,       NULL, 0 },
    { "nf",                no_argument,       NULL, 0 },
    { "no-deblock",        no_argument,       NULL, 0 },
    { "filter",            required_argument, NULL, 0 },
    { "deblock",           required_argument, NULL, 'f' },
    { "interlaced",        no_argument,       NULL, OPT_INTERLACED },
    { "tff",               no_argument,       NULL, OPT_INTERLACED },
    { "bff",               no_argument,       NULL, OPT_INTERLACED },
    { "no-interlaced",     no_argument,       NULL, OPT_INTERLACED },
    { "constrained-intra", no_argument,       NULL, 0 },
    { "cabac",             no_argument,       NULL, 0 },
    { "no-cabac",          no_argument,       NULL, 0 },
    { "qp",                required_argument, NULL, 'q' },
    { "qpmin",             required_argument, NULL, 0 },
    { "qpmax",             required_argument, NULL, 0 },
    { "qpstep",            required_argument, NULL, 0 },
    { "crf",               required_argument, NULL, 0 },
    { "rc-lookahead",      required_argument, NULL, 0 },
    { "ref",               required_argument, NULL, 'r' },
    { "asm",               required_argument, NULL, 0 },
    { "no-asm",            no_argument,       NULL, 0 },
    { "sar",               required_argument, NULL, 0 },
    { "fps",               required_argument, NULL, OPT_FPS },
    { "frames",            required_argument, NULL, OPT_FRAMES },
    { "seek",              required_argument, NULL, OPT_SEEK },
    { "output",            required_argument, NULL, 'o' },
    { "muxer",             required_argument, NULL, OPT_MUXER },
    { "demuxer",           required_argument, NULL, OPT_DEMUXER },
    { "stdout",            required_argument, NULL, OPT_MUXER },
    { "stdin",             required_argument, NULL, OPT_DEMUXER },
    { "index",             required_argument, NULL, OPT_INDEX },
    { "analyse",           required_argument, NULL, 0 },
    { "partitions",        required_argument, NULL, 'A' },
    { "direct",            required_argument, NULL, 0 },
    { "weightb",           no_argument,       NULL, 'w' },
    { "no-weightb",        no_argument,       NULL, 0 },
    { "weightp",           required_argument, NULL, 0 },
    { "me",                required_argument, NULL, 0 },
    { "merange",           required_argument, NULL, 0 },
    { "mvrange",           required_argument, NULL, 0 },
    { "mvrange-thread",    required_argument, NULL, 0 },
    { "subme",             required_argument, NULL, 'm' },
    { "psy-rd",            required_argument, NULL, 0 },
    { "no-psy",            no_argument,       NULL, 0 },
    { "psy",               no_argument,       NULL, 0 },
    { "mixed-refs",        no_argument,       NULL, 0 },
    { "no-mixed-refs",     no_argument,       NULL, 0 },
    { "no-chroma-me",      no_argument,       NULL, 0 },
    { "8x8dct",            no_argument,       NULL, 0 },
    { "no-8x8dct",         no_argument,       NULL, 0 },
    { "trellis",           required_argument, NULL, 't' },
    { "fast-pskip",        no_argument,       NULL, 0 },
    { "no-fast-pskip",     no_argument,       NULL, 0 },
    { "no-dct-decimate",   no_argument,       NULL, 0 },
    { "aq-strength",       required_argument, NULL, 0 },
    { "aq-mode",           required_argument, NULL, 0 },
    { "deadzone-inter",    required_argument, NULL, '0' },
    { "deadzone-intra",    required_argument, NULL, '0' },
    { "level",             required_argument, NULL, 0 },
    { "ratetol",           required_argument, NULL, 0 },
    { "vbv-maxrate",       required_argument, NULL, 0 },
    { "vbv-bufsize",       required_argument, NULL, 0 },
    { "vbv-init",          required_argument, NULL, 0 },
    { "crf-max",           required_argument, NULL, 0 },
    { "ipratio",           required_argument, NULL, 0 },
    { "pbratio",           required_argument, NULL, 0 },
    { "chroma-qp-offset",  required_argument, NULL, 0 },
    { "pass",              required_argument, NULL, 'p' },
    { "stats",             required_argument, NULL, 0 },
    { "qcomp",             required_argument, NULL, 0 },
    { "mbtree",            no_argument,       NULL, 0 },
    { "no-mbtree",         no_argument,       NULL, 0 },
    { "qblur",             required_argument, NULL, 0 },
    { "cplxblur",          required_argument, NULL, 0 },
    { "zones",             required_argument, NULL, 0 },
    { "qpfile",            required_argument, NULL, OPT_QPFILE },
    { "threads",           required_argument, NULL, 0 },
    { "sliced-threads",    no_argument,       NULL, 0 },
    { "no-sliced-threads", no_argument,       NULL, 0 },
    { "slice-max-size",    required_argument, NULL, 0 },
    { "slice-max-mbs",     required_argument, NULL, 0 },
    { "slices",            required_argument, NULL, 0 },
    { "thread-input",      no_argument,       NULL, OPT_THREAD_INPUT },
    { "sync-lookahead",    required_argument, NULL, 0 },
    { "non-deterministic", no_argument,       NULL, 0 },
    { "psnr",              no_argument,       NULL, 0 },
    { "ssim",              no_argument,       NULL, 0 },
    { "quiet",             no_argument,       NULL, OPT_QUIET },
    { "verbose",           no_argument,       NULL, 'v' },
    { "no-progress",       no_argument,       NULL, OPT_NOPROGRESS },
    { "visualize",         no_argument,       NULL, OPT_VISUALIZE },
    { "dump-yuv",          required_argument, NULL, 0 },
    { "sps-id",            required_argument, NULL, 0 },
    { "aud",               no_argument,       NULL, 0 },
    { "nr",                required_argument, NULL, 0 },
    { "cqm",               required_argument, NULL, 0 },
    { "cqmfile",           required_argument, NULL, 0 },
    { "cqm4",              required_argument, NULL, 0 },
    { "cqm4i",             required_argument, NULL, 0 },
    { "cqm4iy",            required_argument, NULL, 0 },
    { "cqm4ic",            required_argument, NULL, 0 },
    { "cqm4p",             required_argument, NULL, 0 },
    { "cqm4py",            required_argument, NULL, 0 },
    { "cqm4pc",            required_argument, NULL, 0 },
    { "cqm8",              required_argument, NULL, 0 },
    { "cqm8i",             required_argument, NULL, 0 },
    { "cqm8p",             required_argument, NULL, 0 },
    { "overscan",          required_argument, NULL, 0 },
    { "videoformat",       required_argument, NULL, 0 },
    { "fullrange",         required_argument, NULL, 0 },
    { "colorprim",         required_argument, NULL, 0 },
    { "transfer",          required_argument, NULL, 0 },
    { "colormatrix",       required_argument, NULL, 0 },
    { "chromaloc",         required_argument, NULL, 0 },
    { "force-cfr",         no_argument,       NULL, 0 },
    { "tcfile-in",         required_argument, NULL, OPT_TCFILE_IN },
    { "tcfile-out",        required_argument, NULL, OPT_TCFILE_OUT },
    { "timebase",          required_argument, NULL, OPT_TIMEBASE },
    { "pic-struct",        no_argument,       NULL, 0 },
    { "nal-hrd",           required_argument, NULL, 0 },
    { "pulldown",          required_argument, NULL, OPT_PULLDOWN },
    { 0, 0, 0, 0 }
};
static_assert(sizeof(option_table) / sizeof(option_table[0]) == 139 + 1, "one row per option");

static const char * const demuxer_names[] = { "auto", "yuv", "y4m", "avs", "lavf", "ffms", 0 };
static const char * const muxer_names[] = { "auto", "raw", "mkv", "flv", "mp4", 0 };
static const char * const pulldown_names[] = { "none", "22", "32", "64", "double", "triple", "euro", 0 };

#define TB 4 /* top-bottom */
#define BT 5 /* bottom-top */
#define TBT 6
#define BTB 7
#define DOUBLE 8
#define TRIPLE 9

const pulldown_pattern_t pulldown_patterns[7] = {
    { 0, { 0 }, 0.0f },
    { 1, { TB }, 1.0f },
    { 4, { TBT, BT, BTB, TB }, 1.25f },
    { 2, { DOUBLE, TRIPLE }, 2.5f },
    { 1, { DOUBLE }, 2.0f },
    { 1, { TRIPLE }, 3.0f },
    { 24, { TBT, BT, BT, BT, BT, BT, BT, BT, BT, BT, BT, BT,
            BTB, TB, TB, TB, TB, TB, TB, TB, TB, TB, TB, TB }, 1.0416666f },
};

/* Display duration in frame periods of each pic_struct code. */
const float pic_struct_durations[10] = { 0, 1, 0.5, 0.5, 1, 1, 1.5, 1.5, 2, 3 };

/* ---- small helpers ------------------------------------------------------- */

static int name_index(const char *name, const char * const *names)
{
    for (int i = 0; names[i]; i++)
        if (!strcasecmp(name, names[i]))
            return i;
    return -1;
}

char *join_names(char *buf, const char * const *names)
{
    buf[0] = 0;
    for (int i = 0; names[i]; i++) {
        if (i)
            strcat(buf, ", ");
        strcat(buf, names[i]);
    }
    return buf;
}

static const char *name_of(const char * const *names, int i)
{
    for (int k = 0; names[k]; k++)
        if (k == i)
            return names[k];
    return "???";
}

/* The text after the last "." of a name (a leading "." is skipped), or the
 * whole name when it holds none. */
static const char *get_filename_extension(const char *filename)
{
    const char *ext = filename + strlen(filename);
    while (*ext != '.' && ext > filename)
        ext--;
    ext += *ext == '.';
    return ext;
}

/* The signals that end a run as Ctrl-C does. */
static const int end_signals[] = { SIGINT, SIGTERM, SIGHUP };

static void on_interrupt(int)
{
    b_interrupted = 1;
}

/* ---- help and version ---------------------------------------------------- */

static void print_version(void)
{
    printf("ovra 0.%d%s\n", OVRA_BUILD, OVRA_REVISION);
    printf("built on " __DATE__ "\n");
#ifdef __clang__
    printf("compiler: clang " __clang_version__ "\n");
#else
    printf("compiler: gcc " __VERSION__ "\n");
#endif
}

static const char *yes_no(const void *module)
{
    return module ? "yes" : "no";
}

void show_help(const ovra_param_t *defaults, int longhelp)
{
    char buf[200];
#define H0 printf
#define H1 if (longhelp >= 1) printf
#define H2 if (longhelp == 2) printf
    H0("ovra core:%d%s\n"
       "Syntax: ovra [options] -o outfile infile [widthxheight]\n"
       "\n"
       "Input files:\n"
       "  raw YUV 4:2:0, which needs the resolution (argument or file name)\n"
       "  YUV4MPEG 4:2:0 (*.y4m)\n"
       "  Avisynth scripts: %s\n"
       "  libav* formats, through lavf: %s, or through ffms: %s\n"
       "Output file, chosen by its extension:\n"
       "  .264  raw H.264 byte stream\n"
       "  .mkv  Matroska: %s\n"
       "  .flv  Flash Video: %s\n"
       "  .mp4  MP4: %s\n"
       "\n"
       "Options:\n"
       "\n"
       "  -h, --help                  this list of the basic options\n"
       "      --longhelp              the list with more options\n"
       "      --fullhelp              the list of all options\n"
       "\n",
       OVRA_BUILD, OVRA_REVISION, "yes", b_have_lavf ? "yes" : "no", b_have_ffms ? "yes" : "no",
       yes_no(&mkv_output), yes_no(&flv_output), yes_no(&mp4_output));
    H0("Example usage:\n"
       "\n"
       "  constant quality:\n"
       "    ovra --crf 24 -o <output> <input>\n"
       "  two passes at 1000 kbit/s:\n"
       "    ovra --pass 1 --bitrate 1000 -o <output> <input>\n"
       "    ovra --pass 2 --bitrate 1000 -o <output> <input>\n"
       "  lossless:\n"
       "    ovra --crf 0 -o <output> <input>\n"
       "  highest PSNR, however slow:\n"
       "    ovra --preset placebo --tune psnr -o <output> <input>\n"
       "  constant bit rate of 1000 kbit/s, 2-second buffer:\n"
       "    ovra --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>\n"
       "\n");

    H0("Presets:\n\n");
    H0("      --profile <name>        restrict the stream to a profile [high]\n"
       "                              (applied after every other setting)\n");
    H2("                                baseline: --no-8x8dct --no-cabac --cqm flat\n"
       "                                          --bframes 0 --weightp 0;\n"
       "                                          neither interlaced nor lossless\n"
       "                                main:     --no-8x8dct --cqm flat; not lossless\n"
       "                                high:     not lossless\n");
    else H0("                                baseline, main, high\n");
    H0("      --preset <name>         trade speed against compression [medium]\n"
       "                              (the options you give override it)\n");
    H2("                                ultrafast: --ref 1 --scenecut 0 --no-deblock\n"
       "                                  --no-cabac --bframes 0 --partitions none\n"
       "                                  --no-8x8dct --me dia --subme 0 --aq-mode 0\n"
       "                                  --no-mixed-refs --trellis 0 --b-adapt 0\n"
       "                                  --no-mbtree --weightp 0\n"
       "                                superfast: --partitions i4x4,i8x8 --me dia\n"
       "                                  --subme 1 --ref 1 --no-mixed-refs --trellis 0\n"
       "                                  --no-mbtree --weightp 0\n"
       "                                veryfast: --me hex --subme 2 --ref 1\n"
       "                                  --no-mixed-refs --trellis 0 --no-mbtree\n"
       "                                  --weightp 0\n"
       "                                faster: --no-mixed-refs --ref 2 --subme 4\n"
       "                                  --weightp 1 --rc-lookahead 20\n"
       "                                fast: --ref 2 --subme 6 --rc-lookahead 30\n"
       "                                medium: the defaults\n"
       "                                slow: --me umh --subme 8 --ref 5 --b-adapt 2\n"
       "                                  --direct auto --rc-lookahead 50\n"
       "                                slower: --me umh --subme 9 --ref 8 --b-adapt 2\n"
       "                                  --direct auto, partitions plus p4x4,\n"
       "                                  --trellis 2 --rc-lookahead 60\n"
       "                                veryslow: --me umh --subme 10 --merange 24\n"
       "                                  --ref 16 --b-adapt 2 --direct auto,\n"
       "                                  partitions plus p4x4, --trellis 2\n"
       "                                  --bframes 8 --rc-lookahead 60\n"
       "                                placebo: --me tesa --subme 10 --merange 24\n"
       "                                  --ref 16 --b-adapt 2 --direct auto,\n"
       "                                  partitions plus p4x4, --no-fast-pskip\n"
       "                                  --trellis 2 --bframes 16 --rc-lookahead 60\n");
    else H0("                                %s\n", join_names(buf, ovra_preset_names));
    H0("      --tune <name,...>       adapt the settings to the source or the use\n"
       "                              (the options you give override it; at most\n"
       "                              one psy tuning)\n");
    H2("                                film (psy): --deblock -1:-1, psy-trellis 0.15\n"
       "                                animation (psy): --deblock 1:1, psy-rd 0.4,\n"
       "                                  --aq-strength 0.6, bframes plus 2,\n"
       "                                  ref doubled when above 1, else 1\n"
       "                                grain (psy): --deblock -2:-2, psy-trellis 0.25,\n"
       "                                  --no-dct-decimate --pbratio 1.1 --ipratio 1.1\n"
       "                                  --aq-strength 0.5 --deadzone-inter 6\n"
       "                                  --deadzone-intra 6 --qcomp 0.8\n"
       "                                stillimage (psy): --deblock -3:-3\n"
       "                                  --psy-rd 2.0:0.7 --aq-strength 1.2\n"
       "                                psnr (psy): --aq-mode 0 --no-psy\n"
       "                                ssim (psy): --aq-mode 2 --no-psy\n"
       "                                touhou (psy): --deblock -1:-1, psy-trellis 0.2,\n"
       "                                  --aq-strength 1.3, ref doubled when above 1,\n"
       "                                  else 1, p4x4 added when p8x8 is on\n"
       "                                fastdecode: --no-deblock --no-cabac\n"
       "                                  --no-weightb --weightp 0\n"
       "                                zerolatency: --rc-lookahead 0\n"
       "                                  --sync-lookahead 0 --bframes 0\n"
       "                                  --sliced-threads --force-cfr\n");
    else H0("                                %s\n", join_names(buf, ovra_tune_names));
    H1("      --slow-firstpass        keep the full settings in a first pass (--pass 1)\n");
    H2("                                otherwise it runs with --ref 1 --no-8x8dct\n"
       "                                --partitions none --me dia --trellis 0 and\n"
       "                                --subme 2 when it was higher\n");
    H0("\n");

    H0("Frame-type options:\n\n");
    H0("  -I, --keyint <integer>      longest distance between keyframes [%d]\n", defaults->i_keyint);
    H2("  -i, --min-keyint <integer>  shortest distance between keyframes [auto]\n");
    H2("      --no-scenecut           no keyframes at scene changes\n");
    H2("      --scenecut <integer>    threshold for keyframes at scene changes [%d]\n", defaults->i_scenecut);
    H2("      --intra-refresh         refresh intra columns instead of keyframes\n");
    H1("  -b, --bframes <integer>     most consecutive B-frames [%d]\n", defaults->i_bframes);
    H1("      --b-adapt <integer>     B-frame placement [%d]\n"
       "                                0: none, 1: fast, 2: trellis (slow)\n", defaults->i_b_adapt);
    H2("      --b-bias <integer>      more (positive) or fewer B-frames [%d]\n", defaults->i_b_bias);
    H1("      --b-pyramid <mode>      B-frames as references [%s]\n"
       "                                none, strict (hierarchical), normal\n",
       name_of(ovra_b_pyramid_names, defaults->i_b_pyramid));
    H1("      --no-cabac              CAVLC instead of CABAC\n");
    H1("  -r, --ref <integer>         reference frames [%d]\n", defaults->i_frameref);
    H1("      --no-deblock            no loop filter\n");
    H1("  -f, --deblock <alpha:beta>  loop filter strength and threshold offsets [%d:%d]\n",
       defaults->i_deblock_alpha, defaults->i_deblock_beta);
    H1("      --slices <integer>      slices per frame\n");
    H2("      --slice-max-size <integer> largest slice in bytes\n");
    H2("      --slice-max-mbs <integer> largest slice in macroblocks\n");
    H0("      --tff                   interlaced coding, top field first\n");
    H0("      --bff                   interlaced coding, bottom field first\n");
    H2("      --constrained-intra     intra prediction from intra macroblocks only\n");
    H0("\n");

    H0("Ratecontrol:\n\n");
    H1("  -q, --qp <integer>          constant QP (0-51, 0 lossless)\n");
    H0("  -B, --bitrate <integer>     average bit rate in kbit/s\n");
    H0("      --crf <float>           constant quality (0-51, 0 lossless) [%.1f]\n", defaults->rc.f_crf);
    H1("      --rc-lookahead <integer> frames of frame-type lookahead [%d]\n", defaults->rc.i_lookahead);
    H0("      --vbv-maxrate <integer> largest local bit rate in kbit/s [%d]\n", defaults->rc.i_vbv_maxrate);
    H0("      --vbv-bufsize <integer> VBV buffer in kbit [%d]\n", defaults->rc.i_vbv_bufsize);
    H2("      --vbv-init <float>      initial VBV buffer fill [%.1f]\n", defaults->rc.f_vbv_init);
    H2("      --crf-max <float>       highest rate factor under CRF with VBV\n");
    H2("      --qpmin <integer>       lowest QP [%d]\n", defaults->rc.i_qp_min);
    H2("      --qpmax <integer>       highest QP [%d]\n", defaults->rc.i_qp_max);
    H2("      --qpstep <integer>      largest QP change between frames [%d]\n", defaults->rc.i_qp_step);
    H2("      --ratetol <float>       allowed deviation from the bit rate [%.1f]\n", defaults->rc.f_ratetol);
    H2("      --ipratio <float>       QP factor from P- to I-frames [%.2f]\n", defaults->rc.f_ip_ratio);
    H2("      --pbratio <float>       QP factor from P- to B-frames [%.2f]\n", defaults->rc.f_pb_ratio);
    H2("      --chroma-qp-offset <integer> chroma QP minus luma QP [%d]\n", defaults->analyse.i_chroma_qp_offset);
    H2("      --aq-mode <integer>     adaptive quantisation [%d]\n"
       "                                0: off, 1: by variance, 2: by variance, auto strength\n",
       defaults->rc.i_aq_mode);
    H1("      --aq-strength <float>   strength of adaptive quantisation [%.1f]\n", defaults->rc.f_aq_strength);
    H0("  -p, --pass <integer>        pass of a multi-pass encode\n"
       "                                1: first, writes the statistics file\n"
       "                                2: last, reads it\n");
    H2("                                3: Nth pass, reads and rewrites it\n");
    H1("      --stats <string>        statistics file [\"%s\"]\n", defaults->rc.psz_stat_out);
    H2("      --no-mbtree             no macroblock-tree rate control\n");
    H2("      --qcomp <float>         QP curve compression [%.2f]\n", defaults->rc.f_qcomp);
    H2("      --cplxblur <float>      complexity blur before the curve compression [%.1f]\n", defaults->rc.f_cplxblur);
    H2("      --qblur <float>         QP blur after the curve compression [%.1f]\n", defaults->rc.f_qblur);
    H2("      --zones <zone>/<zone>/... rate control of frame ranges; a zone is\n"
       "                                <first>,<last>,q=<QP> or <first>,<last>,b=<factor>\n");
    H2("      --qpfile <string>       frame types and QPs from a file, one\n"
       "                              \"framenumber type QP\" per line (types I i P B b,\n"
       "                              QP -1 lets the encoder choose)\n");

    H1("\n");
    H1("Analysis:\n\n");
    H1("  -A, --partitions <list>     partitions searched [\"p8x8,b8x8,i8x8,i4x4\"]\n"
       "                                p8x8, p4x4, b8x8, i8x8, i4x4, none, all\n");
    H1("      --direct <mode>         direct MV prediction [\"%s\"]\n"
       "                                none, spatial, temporal, auto\n",
       name_of(ovra_direct_pred_names, defaults->analyse.i_direct));
    H2("      --no-weightb            no implicit weights in B-frames\n");
    H1("      --weightp <integer>     weighted prediction in P-frames [%d]\n"
       "                                0: off, 1: offsets only, 2: analysed weights\n",
       defaults->analyse.i_weightp);
    H1("      --me <method>           integer motion search [\"%s\"]\n"
       "                                dia, hex, umh, esa, tesa\n",
       name_of(ovra_motion_est_names, defaults->analyse.i_me));
    H2("      --merange <integer>     motion search range [%d]\n", defaults->analyse.i_me_range);
    H2("      --mvrange <integer>     longest vertical motion vector [-1 (auto)]\n");
    H2("      --mvrange-thread <int>  rows kept between frame threads [-1 (auto)]\n");
    H1("  -m, --subme <integer>       sub-pel refinement and mode decision, 0-10 [%d]\n",
       defaults->analyse.i_subme);
    H1("      --psy-rd <rd:trellis>   psychovisual strengths [\"%.1f:%.1f\"]\n",
       defaults->analyse.f_psy_rd, defaults->analyse.f_psy_trellis);
    H2("      --no-psy                no psychovisual optimisations\n");
    H2("      --no-mixed-refs         one reference per macroblock\n");
    H2("      --no-chroma-me          motion search on luma only\n");
    H1("      --no-8x8dct             4x4 transform only\n");
    H1("  -t, --trellis <integer>     trellis quantisation, needs CABAC [%d]\n"
       "                                0: off, 1: final encode, 2: all decisions\n",
       defaults->analyse.i_trellis);
    H2("      --no-fast-pskip         no early skip detection in P-frames\n");
    H2("      --no-dct-decimate       keep single small coefficients in P-frames\n");
    H1("      --nr <integer>          noise reduction [%d]\n", defaults->analyse.i_nr);
    H2("      --deadzone-inter <int>  inter luma deadzone, 0-32 [%d]\n", defaults->analyse.i_deadzone[0]);
    H2("      --deadzone-intra <int>  intra luma deadzone, 0-32 [%d]\n", defaults->analyse.i_deadzone[1]);
    H2("      --cqm <name>            quant matrix preset [\"flat\"]: flat, jvt\n");
    H1("      --cqmfile <string>      quant matrices from a file\n");
    H2("      --cqm4 <list>           all 4x4 matrices (16 numbers)\n");
    H2("      --cqm8 <list>           all 8x8 matrices (64 numbers)\n");
    H2("      --cqm4i, --cqm4p, --cqm8i, --cqm8p <list>\n"
       "                              intra or inter matrices, luma and chroma\n");
    H2("      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc <list>\n"
       "                              one 4x4 matrix\n");

    H2("\n");
    H2("Video Usability Info (Annex E):\n\n");
    H2("      --overscan <mode>       overscan [\"%s\"]: undef, show, crop\n",
       name_of(ovra_overscan_names, defaults->vui.i_overscan));
    H2("      --videoformat <name>    video format [\"%s\"]\n"
       "                                component, pal, ntsc, secam, mac, undef\n",
       name_of(ovra_vidformat_names, defaults->vui.i_videoformat));
    H2("      --fullrange <switch>    full-range samples [\"%s\"]: off, on\n",
       name_of(ovra_fullrange_names, defaults->vui.b_fullrange));
    H2("      --colorprim <name>      colour primaries [\"%s\"]\n"
       "                                undef, bt709, bt470m, bt470bg, smpte170m,\n"
       "                                smpte240m, film\n",
       name_of(ovra_colorprim_names, defaults->vui.i_colorprim));
    H2("      --transfer <name>       transfer characteristics [\"%s\"]\n"
       "                                undef, bt709, bt470m, bt470bg, smpte170m,\n"
       "                                smpte240m, linear, log100, log316\n",
       name_of(ovra_transfer_names, defaults->vui.i_transfer));
    H2("      --colormatrix <name>    colour matrix [\"%s\"]\n"
       "                                undef, bt709, fcc, bt470bg, smpte170m,\n"
       "                                smpte240m, GBR, YCgCo\n",
       name_of(ovra_colmatrix_names, defaults->vui.i_colormatrix));
    H2("      --chromaloc <integer>   chroma sample location, 0-5 [%d]\n", defaults->vui.i_chromaloc);
    H2("      --nal-hrd <mode>        HRD signalling, needs --vbv-bufsize [\"%s\"]\n"
       "                                none, vbr, cbr (no cbr in mp4)\n",
       name_of(ovra_nal_hrd_names, defaults->i_nal_hrd));
    H2("      --pic-struct            pic_struct in picture timing SEI\n");

    H0("\n");
    H0("Input/Output:\n\n");
    H0("  -o, --output <string>       output file\n");
    H1("      --muxer <name>          output format [\"%s\"]: %s\n", muxer_names[0], join_names(buf, muxer_names));
    H1("      --demuxer <name>        input format [\"%s\"]: %s\n", demuxer_names[0], join_names(buf, demuxer_names));
    H1("      --index <string>        index file of the input\n");
    H0("      --sar <width:height>    sample aspect ratio\n");
    H0("      --fps <float|rational>  frame rate\n");
    H0("      --seek <integer>        first frame to encode\n");
    H0("      --frames <integer>      most frames to encode\n");
    H0("      --level <string>        level (Annex A)\n");
    H1("  -v, --verbose               statistics of every frame\n");
    H1("      --no-progress           no progress line\n");
    H0("      --quiet                 errors only, no progress\n");
    H1("      --psnr                  compute PSNR\n");
    H1("      --ssim                  compute SSIM\n");
    H1("      --threads <integer>     encoding threads [auto]\n");
    H2("      --sliced-threads        threads share the slices of each frame\n");
    H2("      --thread-input          read the input on a thread of its own\n");
    H2("      --sync-lookahead <integer> frames buffered for the lookahead thread [auto]\n");
    H2("      --non-deterministic     let results depend on thread timing\n");
    H2("      --asm <flags>           CPU capabilities to use instead of the detected ones\n");
    H2("      --no-asm                no SIMD kernels\n");
    H2("      --visualize             show macroblock types (not in this build)\n");
    H2("      --dump-yuv <string>     write the reconstructed frames to a file\n");
    H2("      --sps-id <integer>      SPS and PPS id [%d]\n", defaults->i_sps_id);
    H2("      --aud                   access unit delimiters\n");
    H2("      --force-cfr             timestamps at a constant frame rate\n");
    H2("      --tcfile-in <string>    timestamps from a timecode file\n");
    H2("      --tcfile-out <string>   write the input timestamps as a timecode file (v2)\n");
    H2("      --timebase <int/int>    timebase of the timestamps; a single number is\n"
       "                              the numerator with --tcfile-in, else the\n"
       "                              denominator\n");
    H0("      --pulldown <mode>       soft pulldown (requires cfr input)\n"
       "                                %s\n", join_names(buf, pulldown_names));
    H0("\n");
#undef H0
#undef H1
#undef H2
}

/* ---- option parsing ------------------------------------------------------ */

/* The long name of an option as the user wrote it (its row), for messages. */
static const char *option_name(int c, int long_options_index)
{
    if (long_options_index >= 0)
        return option_table[long_options_index].name;
    for (int i = 0; option_table[i].name; i++)
        if (option_table[i].val == c)
            return option_table[i].name;
    return "?";
}

/* A name that is not in its list: the option, the value and the names it takes. */
static int unknown_name(const char *option, const char *value, const char * const *names)
{
    char buf[200];
    ERR("unknown value for --%s: `%s' (it takes %s)\n", option, value, join_names(buf, names));
    return -1;
}

/* --frames and --seek: a whole number in the range the text names. */
static int parse_count(const char *option, const char *value, const char *range, int *dst)
{
    char *end;
    errno = 0;
    long long v = strtoll(value, &end, 10);
    while (end != value && isspace((unsigned char)*end))
        end++;
    if (end == value || *end) {
        ERR("invalid argument: %s = %s\n", option, value);
        return -1;
    }
    if (errno || v < 0 || v > INT_MAX) {
        ERR("--%s %s is out of range: it takes %s\n", option, value, range);
        return -1;
    }
    *dst = (int)v;
    return 0;
}

/* Refuses a number outside what the option takes (words such as "auto"
 * are the parser's to judge); -1 after the message.  The ranges are the
 * library's table, which open reads as well. */
static int check_range(const char *name, const char *value)
{
    const char *takes = ovra_param_range_check(name, value);
    if (!takes)
        return 0;
    ERR("--%s %s is out of range: it takes %s\n", name, value, takes);
    return -1;
}

/* The words --partitions knows; the parser finds them anywhere in the text
 * and passes over the rest. */
static const char * const partition_names[] = { "p8x8", "p4x4", "b8x8", "i8x8", "i4x4", "none", "all", NULL };

/* Warns of each comma-separated word of a --partitions list that names no
 * partition. */
static void warn_partitions(const char *value)
{
    char buf[200];
    for (const char *w = value; *w;) {
        size_t len = strcspn(w, ",");
        int b_known = 0;
        for (int i = 0; partition_names[i]; i++)
            b_known |= len == strlen(partition_names[i]) && !strncmp(w, partition_names[i], len);
        if (!b_known)
            WARN("unknown value in --partitions: `%.*s' (it takes %s)\n", (int)len, w,
                 join_names(buf, partition_names));
        w += len;
        if (*w == ',')
            w++;
    }
}

/* Remembers that the user gave an option whose value the encoder may
 * change: a bit for each row of its range. */
static void remember_given(cli_opts_t *cli, const char *name)
{
    const ovra_param_range_t *r;
    for (int i = 0; (r = ovra_param_range(i)) && i < 64; i++)
        if (r->b_warn && !strcmp(name, r->psz_name))
            cli->opt.i_given_ranges |= (uint64_t)1 << i;
}

/* Formats the numbers of one option (the rows from first, as many as n)
 * as the user writes them: alpha:beta for two. */
static const char *range_values(char *buf, size_t size, const double *v, int n)
{
    int len = 0;
    for (int k = 0; k < n && len < (int)size; k++)
        len += snprintf(buf + len, size - len, "%s%g", k ? ":" : "", v[k]);
    return buf;
}

/* Warns of each setting the user gave that the encoder changed at open:
 * before is the record handed to the encoder, after its final one. */
static void warn_adjusted(const frontend_opts_t *opt, const ovra_param_t *before, const ovra_param_t *after)
{
    const ovra_param_range_t *r;
    for (int i = 0; (r = ovra_param_range(i)) && i < 64;) {
        /* the rows of one option follow each other */
        int n = 1;
        const ovra_param_range_t *next;
        while ((next = ovra_param_range(i + n)) && !strcmp(next->psz_name, r->psz_name) && n < 4)
            n++;
        double a[4], b[4];
        int b_given = 0, b_unused = 0, b_changed = 0, b_outside = 0;
        for (int k = 0; k < n; k++) {
            const ovra_param_range_t *row = ovra_param_range(i + k);
            a[k] = ovra_param_range_value(row, before);
            b[k] = ovra_param_range_value(row, after);
            b_given |= row->b_warn && i + k < 64 && (opt->i_given_ranges >> (i + k) & 1);
            b_unused |= isnan(a[k]) || isnan(b[k]);
            b_changed |= a[k] != b[k];
            b_outside |= a[k] < row->f_lo || a[k] > row->f_hi;
        }
        if (b_given && !b_unused && b_changed) {
            char was[64], now[64];
            range_values(was, sizeof(was), a, n);
            range_values(now, sizeof(now), b, n);
            if (b_outside)
                WARN("--%s %s is outside %s: the encoder uses %s\n", r->psz_name, was,
                     r->psz_uses ? r->psz_uses : r->psz_takes, now);
            else
                WARN("--%s %s does not go with the other settings: the encoder uses %s\n", r->psz_name, was, now);
        }
        i += n;
    }
}

static void cli_opts_init(cli_opts_t *cli)
{
    memset(cli, 0, sizeof(*cli));
    cli->opt.b_show_progress = 1;
    cli->psz_muxer = "auto";
    cli->psz_demuxer = "auto";
    cli->b_turbo = 1;
}

/* Opens the qpfile, once the names of the run's files are checked. */
static int open_option_files(cli_opts_t *cli)
{
    if (cli->psz_qpfile) {
        /* a pipe would block the open */
        struct stat st;
        if (!stat(cli->psz_qpfile, &st) && !S_ISREG(st.st_mode)) {
            ERR("qpfile incompatible with non-regular file `%s'\n", cli->psz_qpfile);
            return -1;
        }
        cli->opt.qpfile = fopen(cli->psz_qpfile, "rb");
        if (!cli->opt.qpfile) {
            ERR("can't open qpfile `%s'\n", cli->psz_qpfile);
            return -1;
        }
        if (!is_regular_file(cli->opt.qpfile)) {
            ERR("qpfile incompatible with non-regular file `%s'\n", cli->psz_qpfile);
            fclose(cli->opt.qpfile);
            cli->opt.qpfile = NULL;
            return -1;
        }
    }
    return 0;
}

/* First pass: only the preset and the tunings, which the record starts
 * from; -1 on an unknown option (after the parser's own message) or a bad
 * preset or tuning. */
static int apply_preset_pass(int argc, char **argv, ovra_param_t *param, cli_opts_t *cli)
{
    int c;
    optind = 0;
    while ((c = getopt_long(argc, argv, short_options, option_table, NULL)) != -1) {
        if (c == OPT_PRESET)
            cli->psz_preset = optarg;
        else if (c == OPT_TUNE)
            cli->psz_tune = optarg;
        else if (c == '?')
            return -1;
    }
    if (cli->psz_preset && !strcasecmp(cli->psz_preset, "placebo"))
        cli->b_turbo = 0;
    if (ovra_param_apply_preset(param, cli->psz_preset, cli->psz_tune) < 0)
        return -1;
    return 0;
}

/* What main does with an option of the second pass; *b_pass_on is set
 * when the option goes to the library's parser as well (or only).  0 to go
 * on; 1 after the help or version text; -1 after the message. */
static int handle_option(int c, int long_options_index, const ovra_param_t *defaults, ovra_param_t *param,
                         cli_opts_t *cli, int *b_pass_on)
{
    *b_pass_on = 0;
    switch (c) {
        case 'h':
            show_help(defaults, 0);
            return 1;
        case OPT_LONGHELP:
            show_help(defaults, 1);
            return 1;
        case OPT_FULLHELP:
            show_help(defaults, 2);
            return 1;
        case 'V':
            print_version();
            return 1;
        case 'v':
            param->i_log_level = OVRA_LOG_DEBUG;
            break;
        case 'o':
            cli->psz_output = optarg;
            break;
        case OPT_FRAMES:
            if (parse_count("frames", optarg, "0 (all frames) or more", &param->i_frame_total))
                return -1;
            break;
        case OPT_SEEK:
            if (parse_count("seek", optarg, "0 or more", &cli->opt.i_seek))
                return -1;
            cli->input_opt.seek = cli->opt.i_seek;
            break;
        case OPT_QPFILE:
            cli->psz_qpfile = optarg;
            break;
        case OPT_THREAD_INPUT:
            cli->b_thread_input = 1;
            break;
        case OPT_QUIET:
            /* everything but the errors, the encoder's among them */
            param->i_log_level = OVRA_LOG_ERROR;
            cli->opt.b_show_progress = 0;
            break;
        case OPT_NOPROGRESS:
            cli->opt.b_show_progress = 0;
            break;
        case OPT_VISUALIZE:
            cli->b_visualize = 1;
            break;
        case OPT_PROFILE:
            cli->psz_profile = optarg;
            break;
        case OPT_PRESET:
        case OPT_TUNE:
            break;
        case OPT_SLOWFIRSTPASS:
            cli->b_turbo = 0;
            break;
        case OPT_FPS:
            param->b_vfr_input = 0;
            cli->b_user_fps = 1;
            *b_pass_on = 1;
            break;
        case OPT_MUXER:
            if (name_index(optarg, muxer_names) < 0)
                return unknown_name(option_name(c, long_options_index), optarg, muxer_names);
            cli->psz_muxer = optarg;
            break;
        case OPT_DEMUXER:
            if (name_index(optarg, demuxer_names) < 0)
                return unknown_name(option_name(c, long_options_index), optarg, demuxer_names);
            cli->psz_demuxer = optarg;
            break;
        case OPT_INDEX:
            cli->input_opt.index_file = optarg;
            break;
        case OPT_INTERLACED:
            cli->b_user_interlaced = 1;
            *b_pass_on = 1;
            break;
        case OPT_TCFILE_IN:
            cli->psz_tcfile_in = optarg;
            break;
        case OPT_TCFILE_OUT:
            cli->psz_tcfile_out = cli->opt.psz_tcfile_out = optarg;
            break;
        case OPT_TIMEBASE:
            cli->input_opt.timebase = optarg;
            break;
        case OPT_PULLDOWN: {
            int i = name_index(optarg, pulldown_names);
            if (i < 0)
                return unknown_name("pulldown", optarg, pulldown_names);
            cli->opt.i_pulldown = i;
            break;
        }
        case 'r':
            cli->b_user_ref = 1;
            *b_pass_on = 1;
            break;
        default:
            *b_pass_on = 1;
            break;
    }
    return 0;
}

/* Hands an option to the library's parser under its row's long name
 * (a short form is looked up by its letter); -1 after the message, or
 * without one for an unknown option or -8. */
static int pass_on_option(int c, int long_options_index, ovra_param_t *param, cli_opts_t *cli)
{
    if (long_options_index < 0) {
        for (int i = 0; option_table[i].name; i++)
            if (option_table[i].val == c) {
                long_options_index = i;
                break;
            }
        if (long_options_index < 0)
            return -1;      /* unknown option or -8 */
    }
    const struct option *row = &option_table[long_options_index];
    const char *arg = row->has_arg ? optarg : NULL;
    if (!strcmp(row->name, "fullrange"))
        cli->b_user_fullrange = 1;
    /* the range first: NaN is a number out of every range, though the
     * parser refuses it too */
    if (arg && check_range(row->name, arg))
        return -1;
    if (ovra_param_parse(param, row->name, arg)) {
        ERR("invalid argument: %s = %s\n", row->name, arg ? arg : "(null)");
        return -1;
    }
    if (arg && !strcmp(row->name, "partitions"))
        warn_partitions(arg);
    remember_given(cli, row->name);
    return 0;
}

/* The input file and the resolution, which the parser has moved behind the
 * options; -1 after the message when a file name is missing. */
static int take_file_names(int argc, char **argv, cli_opts_t *cli)
{
    if (optind < argc)
        cli->psz_input = argv[optind++];
    if (optind < argc)
        cli->input_opt.resolution = argv[optind++];

    if (!cli->psz_output || !cli->psz_input) {
        ERR("No %s file. Run ovra --help for a list of options.\n",
            !cli->psz_output && cli->psz_input ? "output" : "input");
        return -1;
    }
    if (optind < argc) {
        ERR("the argument `%s' is not used: only a raw input's resolution may follow the input file\n",
            argv[optind]);
        return -1;
    }
    return 0;
}

int parse_options(int argc, char **argv, ovra_param_t *param, cli_opts_t *cli)
{
    ovra_param_t defaults;  /* the defaults that the help shows */

    cli_opts_init(cli);
    ovra_param_default(&defaults);
    if (apply_preset_pass(argc, argv, param, cli))
        return -1;

    /* Second pass: everything else, in command-line order. */
    optind = 0;
    for (;;) {
        int long_options_index = -1;
        int c = getopt_long(argc, argv, short_options, option_table, &long_options_index);
        if (c == -1)
            break;
        int b_pass_on;
        int ret = handle_option(c, long_options_index, &defaults, param, cli, &b_pass_on);
        if (ret)
            return ret;
        if (b_pass_on && pass_on_option(c, long_options_index, param, cli))
            return -1;
    }

    /* warned of once every option is read, so that --quiet anywhere hides it */
    if (cli->b_visualize && param->i_log_level >= OVRA_LOG_WARNING)
        WARN("not compiled with visualization support\n");
    if (cli->b_turbo)
        ovra_param_apply_fast_first_pass(param);
    if (ovra_param_apply_profile(param, cli->psz_profile) < 0)
        return -1;
    return take_file_names(argc, argv, cli);
}

/* ---- module selection ---------------------------------------------------- */

/* The two kinds of "not there": a module of a later build step named by the
 * user is an error; one that is only probed is skipped. */
static int module_missing(const char *what)
{
    ERR("%s is not available yet\n", what);
    return -1;
}

/* A name of something that exists and is no regular file (a device, a
 * pipe, a directory), whose name says nothing of the format. */
static int is_device(const char *name)
{
    struct stat st;
    return !stat(name, &st) && !S_ISREG(st.st_mode);
}

int select_output(ovra_param_t *param, cli_opts_t *cli)
{
    const char *ext = get_filename_extension(cli->psz_output);
    const char *muxer = cli->psz_muxer;
    const output_module_t *module = &raw_output;

    if (strcmp(cli->psz_output, "-") && !strcasecmp(muxer, "auto"))
        muxer = ext;

    if (!strcasecmp(muxer, "mp4")) {
        module = &mp4_output;
        param->b_repeat_headers = 0;
        param->b_annexb = 0;
        param->b_dts_compress = 0;
        if (param->i_nal_hrd == OVRA_NAL_HRD_CBR) {
            if (param->i_log_level >= OVRA_LOG_WARNING)
                WARN("cbr nal-hrd is not compatible with mp4\n");
            param->i_nal_hrd = OVRA_NAL_HRD_VBR;
        }
    } else if (!strcasecmp(muxer, "mkv")) {
        module = &mkv_output;
        param->b_repeat_headers = 0;
        param->b_annexb = 0;
        param->b_dts_compress = 0;
    } else if (!strcasecmp(muxer, "flv")) {
        module = &flv_output;
        param->b_repeat_headers = 0;
        param->b_annexb = 0;
        param->b_dts_compress = 1;
    } else if (muxer == ext && strcasecmp(ext, "264") && strcasecmp(ext, "h264") && !is_device(cli->psz_output) &&
               param->i_log_level >= OVRA_LOG_WARNING)
        WARN("the output `%s' is written as a raw H.264 stream: its name ends in none of the containers'\n"
             "                extensions .mkv, .flv and .mp4 (give one, or --muxer)\n",
             cli->psz_output);
    current_output = *module;
    /* Opened by the encode loop once the first frame is ready. */
    cli->opt.psz_output = cli->psz_output;
    return 0;
}

/* ---- the files of a run -------------------------------------------------- */

/* A file that the run reads or writes.  An existing file is known by its
 * device and inode, whatever name or link leads to it; a new one by its
 * resolved path.  Standard input and output ("-") are the files open
 * there. */
typedef struct
{
    const char *role;           /* for messages: "dump file", ... */
    std::string name;
    int b_write;
    const char *why_regular;    /* why a written file must be regular (or new), or none */
    int i_group;                /* files of one group may be one file (0: none) */
    int b_exists;
    struct stat st;
    std::string path;           /* of a new file */
} run_file_t;

/* Where a file that does not exist yet would be made: a link is followed
 * to its target, and the directory is resolved. */
static std::string resolve_new_path(const std::string &name)
{
    std::string p = name;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        char target[PATH_MAX];
        if (lstat(p.c_str(), &st) || !S_ISLNK(st.st_mode))
            break;
        ssize_t n = readlink(p.c_str(), target, sizeof(target) - 1);
        if (n < 0)
            break;
        target[n] = 0;
        size_t slash = p.rfind('/');
        p = target[0] == '/' || slash == std::string::npos ? std::string(target) : p.substr(0, slash + 1) + target;
    }
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash ? p.substr(0, slash) : "/";
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return p;
    return std::string(real) + "/" + base;
}

/* b_std: "-" names standard input or output, as it does for the input
 * and the output (to the library "-" is a file of that name). */
static void add_run_file(std::vector<run_file_t> &files, const char *role, const std::string &name, int b_write,
                         const char *why_regular = NULL, int i_group = 0, int b_std = 0)
{
    run_file_t f;
    f.role = role;
    f.name = name;
    f.b_write = b_write;
    f.why_regular = why_regular;
    f.i_group = i_group;
    const int b_stream = b_std && name == "-";
    if (b_stream)
        f.b_exists = !fstat(b_write ? STDOUT_FILENO : STDIN_FILENO, &f.st);
    else
        f.b_exists = !stat(name.c_str(), &f.st);
    if (!f.b_exists && !b_stream)
        f.path = resolve_new_path(name);
    files.push_back(f);
}

/* Whether two names are one file.  A character device such as /dev/null
 * may take several outputs: it keeps nothing that could be lost. */
static int same_file(const run_file_t &a, const run_file_t &b)
{
    if (a.b_exists != b.b_exists)
        return 0;
    if (!a.b_exists)
        return !a.path.empty() && a.path == b.path;
    return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && !S_ISCHR(a.st.st_mode);
}

/* No file that the run writes may be its input or another output, by any
 * name, and what is renamed into place or seeked in must be a regular file
 * or a new one: such a run is refused before anything is opened.  The
 * stream itself may go to any file, pipe or device. */
static int check_run_files(const ovra_param_t *param, const cli_opts_t *cli)
{
    static const char renamed_stats[] = "the statistics are renamed into its place";
    static const char renamed_mbtree[] = "the MB-tree data are renamed into its place";
    static const char written_then_renamed[] = "it is written and then renamed";
    std::vector<run_file_t> files;

    /* what the run reads */
    /* the FFMS2 input refuses an index that is its input itself (and the
     * automatic choice goes on without the index) */
    add_run_file(files, "input file", cli->psz_input, 0, NULL, 2, 1);
    if (cli->psz_qpfile)
        add_run_file(files, "qpfile", cli->psz_qpfile, 0);
    if (cli->psz_tcfile_in)
        add_run_file(files, "timecode input", cli->psz_tcfile_in, 0);
    if (param->psz_cqm_file)
        add_run_file(files, "quant-matrix file", param->psz_cqm_file, 0);
    const char *stat_in = param->rc.psz_stat_in, *stat_out = param->rc.psz_stat_out;
    if (param->rc.b_stat_read && stat_in) {
        /* a later pass of several rewrites the statistics it read */
        add_run_file(files, "statistics file", stat_in, 0, NULL, 1);
        if (param->rc.b_mbtree)
            add_run_file(files, "MB-tree file", std::string(stat_in) + ".mbtree", 0);
    }

    /* what it writes */
    add_run_file(files, "output file", cli->psz_output, 1, NULL, 0, 1);
    if (param->psz_dump_yuv)
        add_run_file(files, "dump file", param->psz_dump_yuv, 1, "the dump is written by seeking in it");
    if (param->rc.b_stat_write && stat_out) {
        add_run_file(files, "statistics file", stat_out, 1, renamed_stats, 1);
        add_run_file(files, "temporary statistics file", std::string(stat_out) + ".temp", 1, written_then_renamed);
        if (param->rc.b_mbtree && !param->rc.b_stat_read) {
            add_run_file(files, "MB-tree file", std::string(stat_out) + ".mbtree", 1, renamed_mbtree);
            add_run_file(files, "temporary MB-tree file", std::string(stat_out) + ".mbtree.temp", 1,
                         written_then_renamed);
        }
    }
    if (cli->psz_tcfile_out)
        add_run_file(files, "timecode file", cli->psz_tcfile_out, 1);
    if (cli->input_opt.index_file)
        add_run_file(files, "index file", cli->input_opt.index_file, 1, NULL, 2);

    for (size_t i = 0; i < files.size(); i++) {
        const run_file_t &w = files[i];
        if (!w.b_write)
            continue;
        if (w.why_regular && w.b_exists && !S_ISREG(w.st.st_mode)) {
            ERR("the %s `%s' is not a regular file: %s\n", w.role, w.name.c_str(), w.why_regular);
            return -1;
        }
        /* against every file before it: the inputs, then the outputs in turn */
        for (size_t j = 0; j < i; j++) {
            const run_file_t &o = files[j];
            if ((w.i_group && w.i_group == o.i_group) || !same_file(w, o))
                continue;
            ERR("the %s `%s' is the %s `%s'; refusing to overwrite it\n", w.role, w.name.c_str(), o.role,
                o.name.c_str());
            return -1;
        }
    }
    return 0;
}

/* Opens the input with one module; a module that fails leaves the
 * properties as main preset them for the next one. */
static int try_input(const input_module_t *module, cli_opts_t *cli, input_props_t *props)
{
    input_props_t preset = *props;
    current_input = *module;
    int ret = current_input.open(cli->psz_input, &cli->opt.input_handle, props, &cli->input_opt);
    if (ret) {
        cli->opt.input_handle = NULL;
        *props = preset;
    }
    return ret;
}

/* Chooses and opens the input module; the name it prints its messages
 * under goes to *psz_name. */
static int select_input(cli_opts_t *cli, input_props_t *props, const char **psz_name)
{
    const char *filename = cli->psz_input;
    const char *ext = get_filename_extension(filename);
    const char *demuxer = cli->psz_demuxer;
    int b_regular = 1, b_empty = 0;

    if (!strcmp(filename, "-"))
        b_regular = 0;
    else {
        /* Only the file's status: opening a named pipe here would block. */
        struct stat st;
        if (!stat(filename, &st)) {
            if (S_ISDIR(st.st_mode)) {
                ERR("input `%s' is a directory\n", filename);
                return -1;
            }
            b_regular = S_ISREG(st.st_mode);
            b_empty = b_regular && !st.st_size;
        }
    }

    if (!strcasecmp(demuxer, "auto")) {
        if (!strcmp(filename, "-"))
            demuxer = ext = "yuv";
        else
            demuxer = ext;
    }

    const input_module_t *module = NULL;
    if (!strcasecmp(demuxer, "avs") || !strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga")) {
        module = avs_module;
    } else if (!strcasecmp(demuxer, "y4m"))
        module = &y4m_input;
    else if (!strcasecmp(demuxer, "yuv"))
        module = &yuv_input;

    if (module) {
        *psz_name = demuxer;
        if (try_input(module, cli, props)) {
            ERR("could not open input file `%s'\n", filename);
            return -1;
        }
        return 0;
    }

    /* The probe chain, which has nothing to go by in an empty file. */
    if (b_empty) {
        ERR("input file `%s' is empty\n", filename);
        return -1;
    }
    int b_auto = !strcasecmp(cli->psz_demuxer, "auto");
    int b_ffms = !strcasecmp(cli->psz_demuxer, "ffms");
    int b_lavf = !strcasecmp(cli->psz_demuxer, "lavf");
    int b_done = 0, b_lavf_failed = 0, b_avs_done = 0;

    if (b_regular && (b_auto || b_ffms)) {
        if (b_have_ffms) {
            *psz_name = "ffms";
            b_done = !try_input(ffms_module, cli, props);
        } else if (b_ffms)
            return module_missing("the ffms input module");
    } else if (b_ffms && !b_have_ffms)
        return module_missing("the ffms input module");
    if (!b_done && (b_lavf || b_auto)) {
        if (b_have_lavf) {
            *psz_name = "lavf";
            b_done = !try_input(lavf_module, cli, props);
        } else if (b_lavf)
            return module_missing("the lavf input module");
        b_lavf_failed = !b_done;
    }
    if (!b_done && b_auto && b_regular && b_lavf_failed) {
        *psz_name = "avs";
        b_done = b_avs_done = !try_input(avs_module, cli, props);
    }
    if (!b_done && b_auto && b_lavf_failed && !b_avs_done) {
        *psz_name = "yuv";
        b_done = !try_input(&yuv_input, cli, props);
    }
    if (!b_done) {
        ERR("could not open input file `%s' via any method!\n", filename);
        return -1;
    }
    return 0;
}

/* ---- the encode loop ----------------------------------------------------- */

int pulldown_setup(ovra_param_t *param, int i_pulldown, const pulldown_pattern_t **pp_pulldown)
{
    *pp_pulldown = NULL;
    if (!i_pulldown || param->b_vfr_input)
        return 0;
    const pulldown_pattern_t *pulldown = &pulldown_patterns[i_pulldown];
    param->b_pic_struct = 1;
    param->i_timebase_num = param->i_fps_den;
    float f_den = param->i_fps_num * pulldown->fps_factor;
    if (fmodf(f_den, 1.0f) || f_den < 1.0f || f_den > (float)INT_MAX) {
        ERR("unsupported framerate for chosen pulldown\n");
        return -1;
    }
    param->i_timebase_den = (int)f_den;
    *pp_pulldown = pulldown;
    return 0;
}

void timestamp_stamp(timestamp_state_t *ts, ovra_picture_t *pic, int i_frame)
{
    if (!ts->b_vfr)
        pic->i_pts = i_frame;
    if (ts->pulldown) {
        int code = ts->pulldown->pattern[i_frame % ts->pulldown->mod];
        pic->i_pic_struct = code;
        pic->i_pts = (int64_t)(ts->pulldown_pts + 0.5);
        ts->pulldown_pts += pic_struct_durations[code];
    } else if (ts->timestamp_multiplier)
        pic->i_pts = (int64_t)(pic->i_pts * ts->timestamp_multiplier + 0.5);

    if (ts->last_ts >= pic->i_pts) {
        if (ts->i_log_level >= OVRA_LOG_WARNING) {
            if (ts->i_log_level >= OVRA_LOG_DEBUG || ts->pts_warning_cnt < 3)
                WARN("non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n", i_frame,
                     pic->i_pts * ts->mult, ts->last_ts * ts->mult);
            else if (ts->pts_warning_cnt == 3)
                WARN("too many nonmonotonic pts warnings, suppressing further ones\n");
            ts->pts_warning_cnt++;
        }
        pic->i_pts = ts->last_ts + ts->ticks_per_frame;
    }
}

void timestamp_commit(timestamp_state_t *ts, int64_t i_pts)
{
    ts->prev_ts = ts->last_ts;
    ts->last_ts = i_pts;
}

static int skip_space(FILE *fh)
{
    int c;
    do
        c = getc(fh);
    while (c != EOF && isspace(c));
    return c;
}

/* An optionally signed decimal number; 0 when none is there. */
static int scan_int(FILE *fh, int *value)
{
    int c = skip_space(fh);
    int b_neg = 0, b_digits = 0;
    int64_t v = 0;
    if (c == '-' || c == '+') {
        b_neg = c == '-';
        c = getc(fh);
    }
    while (c != EOF && c >= '0' && c <= '9') {
        b_digits = 1;
        if (v <= INT_MAX)
            v = v * 10 + (c - '0');
        c = getc(fh);
    }
    if (c != EOF)
        ungetc(c, fh);
    if (!b_digits)
        return 0;
    if (b_neg)
        v = -v;
    *value = (int)OVRA_MAX(OVRA_MIN(v, (int64_t)INT_MAX), (int64_t)INT_MIN);
    return 1;
}

int qpfile_scan(FILE *fh, int *num, char *type, int *qp)
{
    int c = skip_space(fh);
    if (c == EOF)
        return EOF;
    ungetc(c, fh);
    if (!scan_int(fh, num))
        return 0;
    c = skip_space(fh);
    if (c == EOF)
        return 1;
    *type = (char)c;
    if (!scan_int(fh, qp))
        return 2;
    c = skip_space(fh);
    if (c != EOF)
        ungetc(c, fh);
    return 3;
}

void parse_qpfile(frontend_opts_t *opt, ovra_picture_t *pic, int i_frame)
{
    int num = -1, qp = 0, ret;
    char type = 0;
    pic->i_type = OVRA_TYPE_AUTO;
    pic->i_qpplus1 = 0;
    for (;;) {
        int64_t file_pos = ftello(opt->qpfile);
        ret = qpfile_scan(opt->qpfile, &num, &type, &qp);
        if (ret == EOF || (ret >= 1 && num > i_frame)) {
            /* Not this frame's line: read it again for a later frame. */
            fseeko(opt->qpfile, file_pos, SEEK_SET);
            return;
        }
        if (ret == 3 && num < i_frame)
            continue;
        if (ret == 3 && qp >= -1 && qp <= 51) {
            int i_type = 0;
            switch (type) {
                case 'I': i_type = OVRA_TYPE_IDR; break;
                case 'i': i_type = OVRA_TYPE_I; break;
                case 'P': i_type = OVRA_TYPE_P; break;
                case 'B': i_type = OVRA_TYPE_BREF; break;
                case 'b': i_type = OVRA_TYPE_B; break;
            }
            if (i_type) {
                pic->i_type = i_type;
                pic->i_qpplus1 = qp + 1;
                return;
            }
        }
        ERR("can't parse qpfile for frame %d\n", i_frame);
        fclose(opt->qpfile);
        opt->qpfile = NULL;
        return;
    }
}

/* encode_and_write's result when the output module could not write the frame */
#define ENCODE_WRITE_FAILED (-2)

/* The output is opened, configured and given the stream headers only when
 * the first frame is ready to be written (or at the end of a run that made
 * none), so that a run failing before that leaves an existing file as it
 * was.  The headers are taken right after open and kept here. */
typedef struct
{
    ovra_param_t *param;            /* the encoder's parameters */
    std::vector<uint8_t> header_bytes;
    ovra_nal_t header_nals[3];
    int b_headers;                  /* headers to write (no repeated headers) */
    int64_t i_header_size;
    /* the largest and second-largest pts of the frames written, in the
     * encoder's timebase, -1 while there are none: the end of what the
     * output holds, also when an interrupt dropped frames */
    int64_t i_largest_pts, i_second_largest_pts;
    /* the smallest pts written, INT64_MAX while there is none: where the
     * output begins, which is not 0 when the input's timestamps are not */
    int64_t i_smallest_pts;
    int i_errno;                    /* why the output failed, 0 when unknown */
} output_start_t;

/* Why the system refused, on a line of its own after the message (none
 * when the failure set no error number). */
static void print_reason(int err)
{
    if (err)
        ERR("%s\n", strerror(err));
}

static int output_start(frontend_opts_t *opt, output_start_t *os)
{
    errno = 0;
    if (current_output.open(opt->psz_output, &opt->output_handle)) {
        int err = errno;
        opt->output_handle = NULL;
        ERR("could not open output file `%s'\n", opt->psz_output);
        print_reason(err);
        return -1;
    }
    if (current_output.configure(opt->output_handle, os->param)) {
        ERR("can't set outfile param\n");
        return -1;
    }
    if (os->b_headers) {
        errno = 0;
        int i_header = current_output.write_headers(opt->output_handle, os->header_nals);
        if (i_header < 0) {
            os->i_errno = errno;
            return ENCODE_WRITE_FAILED;
        }
        os->i_header_size = i_header;
    }
    return 0;
}

static int encode_and_write(ovra_encoder_t *h, frontend_opts_t *opt, output_start_t *os, ovra_picture_t *pic,
                            int64_t *last_pts)
{
    ovra_picture_t pic_out;
    ovra_nal_t *nal;
    int i_nal;

    int i_frame_size = ovra_encoder_encode(h, &nal, &i_nal, pic, &pic_out);
    if (i_frame_size < 0) {
        ERR("ovra_encoder_encode failed\n");
        return -1;
    }
    if (i_frame_size) {
        if (!opt->output_handle) {
            int ret = output_start(opt, os);
            if (ret)
                return ret;
        }
        errno = 0;
        i_frame_size = current_output.write_frame(opt->output_handle, nal[0].p_payload, i_frame_size, &pic_out);
        *last_pts = pic_out.i_pts;
        if (i_frame_size < 0) {
            os->i_errno = errno;
            return ENCODE_WRITE_FAILED;
        }
        if (pic_out.i_pts > os->i_largest_pts) {
            os->i_second_largest_pts = os->i_largest_pts;
            os->i_largest_pts = pic_out.i_pts;
        } else if (pic_out.i_pts > os->i_second_largest_pts)
            os->i_second_largest_pts = pic_out.i_pts;
        os->i_smallest_pts = OVRA_MIN(os->i_smallest_pts, pic_out.i_pts);
    }
    return i_frame_size;
}

static void show_progress(int64_t i_start, int i_frame, int i_frame_total, int64_t i_file,
                          const ovra_param_t *param, int64_t last_ts)
{
    char buf[200];
    int64_t i_elapsed = ovra_time_us() - i_start;
    double fps = i_elapsed > 0 ? i_frame * 1000000. / i_elapsed : 0;
    /* no rate before the output spans a time */
    char rate[40] = "";
    if (last_ts > 0)
        snprintf(rate, sizeof(rate), ", %.2f kb/s",
                 (double)i_file * 8 / ((double)param->i_timebase_num * 1000 * last_ts) * param->i_timebase_den);
    if (i_frame_total && i_frame <= i_frame_total) {
        int64_t eta = i_elapsed * (i_frame_total - i_frame) / ((int64_t)i_frame * 1000000);
        snprintf(buf, sizeof(buf), "ovra [%.1f%%] %d/%d frames, %.2f fps%s, eta %d:%02d:%02d",
                 100. * i_frame / i_frame_total, i_frame, i_frame_total, fps, rate, (int)(eta / 3600),
                 (int)(eta / 60 % 60), (int)(eta % 60));
    } else
        snprintf(buf, sizeof(buf), "ovra %d frames: %.2f fps%s", i_frame, fps, rate);
    fprintf(stderr, "%s  \r", buf + 5);
    fflush(stderr);
}

/* The encoder's messages, in the library's own shape, pass through the
 * front end, so that the statistics of a run whose frames went nowhere can
 * be held back. */
typedef struct
{
    int b_mute_info;    /* drop the info and debug levels */
} frontend_log_t;

static const char *log_level_name(int i_level)
{
    switch (i_level) {
        case OVRA_LOG_ERROR: return "error";
        case OVRA_LOG_WARNING: return "warning";
        case OVRA_LOG_INFO: return "info";
        case OVRA_LOG_DEBUG: return "debug";
        default: return "unknown";
    }
}

static void frontend_log(void *p_data, int i_level, const char *psz_fmt, va_list arg)
{
    const frontend_log_t *log = (const frontend_log_t *)p_data;
    if (log && log->b_mute_info && i_level >= OVRA_LOG_INFO)
        return;
    fprintf(stderr, "ovra [%s]: ", log_level_name(i_level));
    vfprintf(stderr, psz_fmt, arg);
}

/* One run of the encode loop: what run_encode's steps hand on. */
typedef struct
{
    frontend_opts_t *opt;
    ovra_encoder_t *h;
    ovra_param_t final_param;       /* the encoder's parameters after open */
    frontend_log_t log;
    int64_t tb_num, tb_den;         /* the timebase as handed to the encoder */
    const pulldown_pattern_t *pulldown;
    timestamp_state_t ts;
    output_start_t os;
    ovra_picture_t pic;
    int b_pic_allocated;
    int i_frame_total;              /* 0: until the input ends */
    int i_progress_total;           /* the total the progress line shows */
    int i_update_interval;
    int i_frame;                    /* input frames read, the seek not counted */
    int i_frame_output;
    int64_t i_file;                 /* bytes written, headers included at the end */
    int64_t i_start, i_end;
    int64_t last_output_pts;
    int b_read_error, b_write_error;
} encode_run_t;

/* The number of frames to encode, written back into the record, and the
 * total and interval of the progress line; -1 after its message when the
 * seek is at or past the end of the input. */
static int count_frames(encode_run_t *run, ovra_param_t *param)
{
    const frontend_opts_t *opt = run->opt;
    int i_count = current_input.get_frame_count ? current_input.get_frame_count(opt->input_handle) : 0;
    /* a count that the container only declares shows the progress but
     * limits nothing: the input may hold more frames or fewer */
    int i_count_estimate = 0;
    if (opt->b_count_estimate) {
        i_count_estimate = i_count;
        i_count = 0;
    }
    if (i_count > 0 && opt->i_seek >= i_count) {
        ERR("--seek %d is at or past the end of the input, which has %d frames (0 to %d)\n", opt->i_seek, i_count,
            i_count - 1);
        return -1;
    }
    int i_frame_total = OVRA_MAX(i_count - opt->i_seek, 0);
    if (i_frame_total > 0) {
        if (param->i_frame_total > 0 && param->i_frame_total < i_frame_total)
            i_frame_total = param->i_frame_total;
    } else
        i_frame_total = OVRA_MAX(param->i_frame_total, 0);
    param->i_frame_total = run->i_frame_total = i_frame_total;
    run->i_progress_total = i_frame_total;
    if (!run->i_progress_total && i_count_estimate > opt->i_seek) {
        run->i_progress_total = i_count_estimate - opt->i_seek;
        if (param->i_frame_total > 0 && param->i_frame_total < run->i_progress_total)
            run->i_progress_total = param->i_frame_total;
    }
    run->i_update_interval = run->i_progress_total ? ovra_clip3(run->i_progress_total / 1000, 1, 10) : 10;
    return 0;
}

/* Pulldown, the encoder with its final parameters, and the timestamp state
 * of the loop; -1 after the message (the input closed when the encoder
 * refused to open). */
static int open_encoder(encode_run_t *run, ovra_param_t *param)
{
    frontend_opts_t *opt = run->opt;
    if (pulldown_setup(param, opt->i_pulldown, &run->pulldown))
        return -1;

    run->tb_num = param->i_timebase_num;
    run->tb_den = param->i_timebase_den;

    /* the record is the program's own: no caller set a callback */
    param->p_log_callback = frontend_log;
    param->p_log_data = &run->log;
    if (!(run->h = ovra_encoder_open(param))) {
        ERR("ovra_encoder_open failed\n");
        current_input.close(opt->input_handle);
        opt->input_handle = NULL;
        return -1;
    }
    ovra_encoder_parameters(run->h, &run->final_param);
    const ovra_param_t *final_param = &run->final_param;
    if (final_param->i_log_level >= OVRA_LOG_WARNING)
        warn_adjusted(opt, param, final_param);

    /* loop timestamps times mult are the encoder's, whose timebase is the
     * reduced one with the denominator scaled by DTS compression */
    int64_t gcd = run->tb_num, r = run->tb_den;
    while (r) {
        int64_t t = gcd % r;
        gcd = r;
        r = t;
    }
    int64_t reduced_den = gcd ? run->tb_den / gcd : 0;
    timestamp_state_t *ts = &run->ts;
    memset(ts, 0, sizeof(*ts));
    ts->mult = reduced_den > 0 ? final_param->i_timebase_den / reduced_den : 1;
    if (ts->mult < 1)
        ts->mult = 1;
    ts->pulldown = run->pulldown;
    ts->timestamp_multiplier = opt->timestamp_multiplier;
    ts->b_vfr = final_param->b_vfr_input;
    ts->i_log_level = final_param->i_log_level;
    ts->last_ts = ts->prev_ts = -1;
    return 0;
}

/* The stream headers kept for the output's start, the input picture and
 * the frame step of the timestamps; -1 after the message. */
static int prepare_frames(encode_run_t *run)
{
    const ovra_param_t *final_param = &run->final_param;
    output_start_t *os = &run->os;
    os->param = &run->final_param;
    os->b_headers = !final_param->b_repeat_headers;
    os->i_header_size = 0;
    os->i_largest_pts = os->i_second_largest_pts = -1;
    os->i_smallest_pts = INT64_MAX;
    os->i_errno = 0;
    if (os->b_headers) {
        ovra_nal_t *headers;
        int i_nal;
        int i_size = ovra_encoder_headers(run->h, &headers, &i_nal);
        if (i_size < 0 || i_nal != 3) {
            ERR("ovra_encoder_headers failed\n");
            return -1;
        }
        /* the units lie back to back from the first one's payload */
        os->header_bytes.assign(headers[0].p_payload, headers[0].p_payload + i_size);
        for (int i = 0; i < 3; i++) {
            os->header_nals[i] = headers[i];
            os->header_nals[i].p_payload = os->header_bytes.data() + (headers[i].p_payload - headers[0].p_payload);
        }
    }
    if (current_input.alloc_picture(&run->pic, final_param->i_csp, final_param->i_width, final_param->i_height)) {
        ERR("malloc failed\n");
        return -1;
    }
    run->b_pic_allocated = 1;
    run->i_start = ovra_time_us();

    timestamp_state_t *ts = &run->ts;
    ts->ticks_per_frame = run->tb_num > 0 && final_param->i_fps_num > 0
                              ? (int64_t)final_param->i_fps_den * run->tb_den / run->tb_num / final_param->i_fps_num
                              : 0;
    /* With variable-rate input the step only repairs a timestamp that does
     * not rise, and the nominal rate may be far finer than the timebase. */
    if (final_param->b_vfr_input && ts->ticks_per_frame < 1)
        ts->ticks_per_frame = 1;
    if (ts->ticks_per_frame < 1) {
        ERR("ticks_per_frame invalid: %" PRId64 "\n", ts->ticks_per_frame);
        return -1;
    }
    return 0;
}

/* The timecode file is made with the first frame read (or with the output
 * of a run that has none), so that a run refused before leaves a file of
 * that name as it was; -1 after the message. */
static int timecode_start(frontend_opts_t *opt)
{
    if (!opt->psz_tcfile_out || opt->timecode_out)
        return 0;
    errno = 0;
    opt->timecode_out = fopen(opt->psz_tcfile_out, "wb");
    if (!opt->timecode_out) {
        int err = errno;
        ERR("can't open `%s'\n", opt->psz_tcfile_out);
        print_reason(err);
        return -1;
    }
    fprintf(opt->timecode_out, "# timecode format v2\n");
    return 0;
}

/* Encodes one picture (none to flush) and counts what was written; -1 on
 * failure. */
static int encode_picture(encode_run_t *run, ovra_picture_t *pic)
{
    int i_frame_size = encode_and_write(run->h, run->opt, &run->os, pic, &run->last_output_pts);
    if (i_frame_size < 0) {
        run->b_write_error = i_frame_size == ENCODE_WRITE_FAILED;
        return -1;
    }
    run->i_file += i_frame_size;
    if (i_frame_size)
        run->i_frame_output++;
    return 0;
}

static void update_progress(const encode_run_t *run)
{
    if (run->opt->b_show_progress && run->i_frame_output && run->i_frame_output % run->i_update_interval == 0)
        show_progress(run->i_start, run->i_frame_output, run->i_progress_total, run->i_file, &run->final_param,
                      run->last_output_pts - run->os.i_smallest_pts);
}

/* Reads, stamps and encodes the input's frames until the total, the end of
 * the input or an interrupt; -1 on failure. */
static int encode_frames(encode_run_t *run)
{
    frontend_opts_t *opt = run->opt;
    ovra_picture_t *pic = &run->pic;
    while (!b_interrupted && (!run->i_frame_total || run->i_frame < run->i_frame_total)) {
        int ret = current_input.read_picture(pic, opt->input_handle, opt->i_seek + run->i_frame);
        if (ret) {
            run->b_read_error = ret == OVRA_INPUT_READ_ERROR;
            break;
        }

        if (timecode_start(opt))
            return -1;
        timestamp_stamp(&run->ts, pic, run->i_frame);
        int64_t i_pts = pic->i_pts;

        if (opt->timecode_out)
            fprintf(opt->timecode_out, "%.6f\n",
                    (double)i_pts * run->ts.mult * run->final_param.i_timebase_num /
                        run->final_param.i_timebase_den * 1000);

        if (opt->qpfile)
            parse_qpfile(opt, pic, opt->i_seek + run->i_frame);
        else {
            pic->i_type = OVRA_TYPE_AUTO;
            pic->i_qpplus1 = 0;
        }

        if (encode_picture(run, pic)) {
            run->i_frame++;
            timestamp_commit(&run->ts, i_pts);
            return -1;
        }
        run->i_frame++;

        if (current_input.release_picture && current_input.release_picture(pic, opt->input_handle)) {
            timestamp_commit(&run->ts, i_pts);
            break;
        }
        update_progress(run);
        timestamp_commit(&run->ts, i_pts);
    }
    return 0;
}

/* Encodes the frames the encoder still holds, unless interrupted; -1 on
 * failure. */
static int flush_frames(encode_run_t *run)
{
    while (!b_interrupted && ovra_encoder_delayed_frames(run->h) > 0) {
        if (encode_picture(run, NULL))
            return -1;
        update_progress(run);
    }
    return 0;
}

/* A run that made no frame still leaves a (headers-only) output, but not
 * when the frames that a seek asks for are not there: that is a mistake,
 * which leaves an existing file as it was.  -1 after the message. */
static int finish_without_frames(encode_run_t *run)
{
    frontend_opts_t *opt = run->opt;
    if (opt->output_handle || run->b_read_error)
        return 0;
    if (opt->i_seek && !b_interrupted) {
        ERR("no frame to encode: the input ends before frame %d, where --seek starts; no output was made\n",
            opt->i_seek);
        return -1;
    }
    if (timecode_start(opt))
        return -1;
    int ret = output_start(opt, &run->os);
    if (ret) {
        run->b_write_error = ret == ENCODE_WRITE_FAILED;
        return -1;
    }
    return 0;
}

/* The stream's duration in seconds for the summary.  The output ends with
 * the frames written, the last lasting as long as the one before it.
 * Frames that an interrupt kept in the encoder leave gaps (B-frames before
 * the last P-frame written): the last frame then lasts no longer than the
 * input's last frame step, which the output's close is given as well. */
static double stream_duration(encode_run_t *run)
{
    output_start_t *os = &run->os;
    const ovra_param_t *final_param = &run->final_param;
    if (run->i_frame > 1 && os->i_second_largest_pts >= 0) {
        int64_t step = (run->ts.last_ts - run->ts.prev_ts) * run->ts.mult;
        if (step > 0 && os->i_largest_pts - os->i_second_largest_pts > step)
            os->i_second_largest_pts = os->i_largest_pts - step;
    }
    if (run->i_frame_output == 1 || os->i_second_largest_pts < 0)
        return (double)final_param->i_fps_den / final_param->i_fps_num;
    return (double)(2 * os->i_largest_pts - os->i_second_largest_pts - os->i_smallest_pts) *
           final_param->i_timebase_num / final_param->i_timebase_den;
}

/* Closes the encoder, which prints its statistics (none of frames that
 * went nowhere) and renames the statistics file into place; -1 after the
 * message when they were not put there. */
static int close_encoder(encode_run_t *run)
{
    const ovra_param_t *final_param = &run->final_param;
    int retval = 0;
    /* a statistics file left under its temporary name was not written */
    char *stats_temp = NULL;
    if (final_param->rc.b_stat_write && final_param->rc.psz_stat_out) {
        size_t len = strlen(final_param->rc.psz_stat_out);
        stats_temp = (char *)malloc(len + 6);
        if (stats_temp)
            snprintf(stats_temp, len + 6, "%s.temp", final_param->rc.psz_stat_out);
    }
    run->log.b_mute_info = !run->i_frame_output;
    ovra_encoder_close(run->h);
    run->h = NULL;
    run->log.b_mute_info = 0;
    if (final_param->i_log_level >= OVRA_LOG_INFO)
        fprintf(stderr, "\n");
    if (stats_temp) {
        struct stat st_temp;
        if (!b_interrupted && stat(stats_temp, &st_temp) == 0 && S_ISREG(st_temp.st_mode)) {
            ERR("the statistics file was not put into place (it is still \"%s\")\n", stats_temp);
            retval = -1;
        }
        free(stats_temp);
    }
    return retval;
}

/* The timecode file, the qpfile, the input and the output, in that order. */
static void close_files(encode_run_t *run)
{
    frontend_opts_t *opt = run->opt;
    if (opt->timecode_out) {
        if (fclose(opt->timecode_out))
            ERR("writing the timecode file failed\n");
        opt->timecode_out = NULL;
    }
    if (opt->qpfile) {
        fclose(opt->qpfile);
        opt->qpfile = NULL;
    }
    current_input.close(opt->input_handle);
    opt->input_handle = NULL;

    /* the output ends with the frames it holds, not with those read */
    if (opt->output_handle) {
        errno = 0;
        if (current_output.close(opt->output_handle, run->os.i_largest_pts, run->os.i_second_largest_pts)) {
            run->b_write_error = 1;
            if (!run->os.i_errno)
                run->os.i_errno = errno;
        }
    }
    opt->output_handle = NULL;
}

/* Everything after the loop, on success or failure alike: the warnings
 * and the summary, the encoder, the files; returns the run's result. */
static int close_run(encode_run_t *run, int retval)
{
    frontend_opts_t *opt = run->opt;
    const ovra_param_t *final_param = &run->final_param;
    run->i_file += run->os.i_header_size;
    if (run->ts.pts_warning_cnt > 3 && run->ts.i_log_level < OVRA_LOG_DEBUG)
        WARN("%d suppressed nonmonotonic pts warnings\n", run->ts.pts_warning_cnt - 3);

    double duration = stream_duration(run);
    run->i_end = ovra_time_us();
    if (run->b_pic_allocated)
        current_input.free_picture(&run->pic);
    if (opt->b_show_progress)
        fprintf(stderr, "%79s\r", "");
    if (close_encoder(run))
        retval = -1;

    if (b_interrupted)
        fprintf(stderr, "aborted at input frame %d, output frame %d\n", opt->i_seek + run->i_frame,
                run->i_frame_output);

    const int b_output_made = opt->output_handle != NULL;
    close_files(run);

    if (run->i_frame_output > 0 && run->b_pic_allocated && final_param->i_log_level >= OVRA_LOG_INFO)
        fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", run->i_frame_output,
                (double)run->i_frame_output * 1000000 / (run->i_end - run->i_start),
                (double)run->i_file * 8 / (duration * 1000));
    /* the output a run of no frame leaves is an empty stream or container,
     * which a player may well refuse */
    if (!run->i_frame_output && b_output_made && !retval && !b_interrupted && !run->b_read_error &&
        !run->b_write_error && final_param->i_log_level >= OVRA_LOG_WARNING)
        WARN("no frame was encoded: the input holds none, and the output `%s' holds none either\n", opt->psz_output);

    if (run->b_read_error) {
        if (b_output_made)
            ERR("the input ended on a read error at frame %d; the output holds the frames before it\n",
                opt->i_seek + run->i_frame);
        else
            ERR("the input ended on a read error at frame %d, before any frame was encoded; no output was made\n",
                opt->i_seek + run->i_frame);
        retval = -1;
    }
    if (run->b_write_error) {
        ERR("writing the output file failed\n");
        print_reason(run->os.i_errno);
        retval = -1;
    }
    return retval;
}

int run_encode(ovra_param_t *param, frontend_opts_t *opt)
{
    encode_run_t run{};
    run.opt = opt;
    if (param->i_log_level > OVRA_LOG_INFO)
        opt->b_show_progress = 0;

    if (count_frames(&run, param) || open_encoder(&run, param))
        return -1;
    int retval = 0;
    if (prepare_frames(&run) || encode_frames(&run) || flush_frames(&run) || finish_without_frames(&run))
        retval = -1;
    return close_run(&run, retval);
}

/* ---- main ---------------------------------------------------------------- */

static void close_all(cli_opts_t *cli)
{
    if (cli->opt.input_handle)
        current_input.close(cli->opt.input_handle);
    cli->opt.input_handle = NULL;
    if (cli->opt.output_handle)
        current_output.close(cli->opt.output_handle, -1, -1);
    cli->opt.output_handle = NULL;
    if (cli->opt.qpfile)
        fclose(cli->opt.qpfile);
    cli->opt.qpfile = NULL;
    if (cli->opt.timecode_out)
        fclose(cli->opt.timecode_out);
    cli->opt.timecode_out = NULL;
}

int convert_timebase(ovra_param_t *param, const char *tb, double *multiplier)
{
    /* "%d/%d", or one number, which is the new denominator; a timebase
     * needs two positive terms */
    char *end;
    long n = strtol(tb, &end, 10), d = 0;
    int b_num = end != tb, b_den = 0;
    if (b_num && *end == '/') {
        const char *s = end + 1;
        d = strtol(s, &end, 10);
        b_den = end != s;
    }
    if (!b_num || n <= 0 || n > INT_MAX || (b_den && (d <= 0 || d > INT_MAX)) || param->i_timebase_num <= 0 ||
        param->i_timebase_den <= 0) {
        ERR("invalid argument: timebase = %s\n", tb);
        return -1;
    }
    int num = b_den ? (int)n : param->i_timebase_num;
    int den = b_den ? (int)d : (int)n;
    *multiplier = ((double)den / param->i_timebase_den) * ((double)param->i_timebase_num / num);
    param->i_timebase_num = num;
    param->i_timebase_den = den;
    param->b_vfr_input = 1;
    return 0;
}

void limit_ref_to_level(ovra_param_t *param)
{
    const ovra_level_t *l = ovra_level_find(param->i_level_idc);
    if (!l->level_idc || l->level_idc != param->i_level_idc)
        return;
    int64_t mbs = (int64_t)((param->i_width + 15) >> 4) * ((param->i_height + 15) >> 4);
    while (param->i_frameref > 1 && (int64_t)param->i_frameref * 384 * mbs > l->dpb)
        param->i_frameref--;
}

/* An input named as a file that cannot be found is refused with the
 * system's reason before any module tries it.  Names that may be
 * libavformat's protocols ("proto:...") are left to the modules. */
static int check_input_exists(const char *name)
{
    const char *colon = strchr(name, ':');
    const char *slash = strchr(name, '/');
    if (!strcmp(name, "-") || (colon && (!slash || colon < slash)))
        return 0;
    struct stat st;
    if (!stat(name, &st))
        return 0;
    int err = errno;
    ERR("could not open input file `%s'\n", name);
    print_reason(err);
    return -1;
}

/* Everything between the parsed command line and the encode loop: the
 * modules, the input's properties in the parameter record, the wrappers and
 * the reference count of the level. */
static int prepare_encode(ovra_param_t *param, cli_opts_t *cli)
{
    input_props_t props;
    const char *demuxer_name = cli->psz_demuxer;

    if (check_run_files(param, cli) || open_option_files(cli) || select_output(param, cli) ||
        check_input_exists(cli->psz_input))
        return -1;
    cli->input_opt.b_index_progress = cli->opt.b_show_progress && param->i_log_level >= OVRA_LOG_INFO;

    memset(&props, 0, sizeof(props));
    props.i_csp = param->i_csp;
    props.i_fps_num = param->i_fps_num;
    props.i_fps_den = param->i_fps_den;
    props.b_interlaced = param->b_interlaced;
    props.i_sar_width = param->vui.i_sar_width;
    props.i_sar_height = param->vui.i_sar_height;
    props.b_tff = param->b_tff;
    props.b_vfr = param->b_vfr_input;
    props.b_fullrange = param->vui.b_fullrange;

    cli->input_opt.b_quiet = param->i_log_level < OVRA_LOG_WARNING;
    cli->input_opt.b_demuxer_named = strcasecmp(cli->psz_demuxer, "auto") != 0;
    if (select_input(cli, &props, &demuxer_name))
        return -1;
    /* the argument after the input's name is the raw input's resolution */
    if (cli->input_opt.resolution && current_input.open != yuv_input.open) {
        ERR("the argument `%s' is not used: the %s input takes no resolution after its name\n",
            cli->input_opt.resolution, demuxer_name);
        return -1;
    }

    /* libavformat's count is what the container declares */
#ifdef HAVE_LAVF
    cli->opt.b_count_estimate = current_input.open == lavf_module->open;
#endif

    ovra_reduce_fraction(&props.i_sar_width, &props.i_sar_height);
    ovra_reduce_fraction(&props.i_fps_num, &props.i_fps_den);
    if (param->i_log_level >= OVRA_LOG_INFO)
        fprintf(stderr, "%s [info]: %dx%d%c %d:%d @ %d/%d fps (%cfr)\n", demuxer_name, props.i_width,
                props.i_height, props.b_interlaced ? 'i' : 'p', props.i_sar_width, props.i_sar_height,
                props.i_fps_num, props.i_fps_den, props.b_vfr ? 'v' : 'c');

    if (cli->psz_tcfile_in) {
        if (cli->b_user_fps) {
            ERR("--fps + --tcfile-in is incompatible.\n");
            return -1;
        }
        hnd_t wrapped = cli->opt.input_handle;
        if (timecode_input.open(cli->psz_tcfile_in, &cli->opt.input_handle, &props, &cli->input_opt)) {
            /* The wrapper's state is left behind the handle; the wrapped
             * module is closed directly. */
            cli->opt.input_handle = wrapped;
            ERR("timecode input failed\n");
            return -1;
        }
        current_input = timecode_input;
    } else if (!props.b_vfr && cli->input_opt.timebase) {
        ERR("--timebase is incompatible with cfr input\n");
        return -1;
    }

    param->b_vfr_input = props.b_vfr;
    param->i_csp = props.i_csp;
    param->i_height = props.i_height;
    param->i_width = props.i_width;
    if (!cli->b_user_interlaced && props.b_interlaced) {
        WARN("input appears to be interlaced, enabling %cff interlaced mode.\n"
             "                If you want otherwise, use --no-interlaced or --%cff\n",
             props.b_tff ? 't' : 'b', props.b_tff ? 'b' : 't');
        param->b_interlaced = 1;
        param->b_tff = !!props.b_tff;
    }
    if (!cli->b_user_fullrange)
        param->vui.b_fullrange = props.b_fullrange;
    if (!cli->b_user_fps) {
        param->i_fps_num = props.i_fps_num;
        param->i_fps_den = props.i_fps_den;
    }
    if (param->b_vfr_input) {
        param->i_timebase_num = props.i_timebase_num;
        param->i_timebase_den = props.i_timebase_den;
    } else {
        param->i_timebase_num = param->i_fps_den;
        param->i_timebase_den = param->i_fps_num;
    }

    if (!cli->psz_tcfile_in && cli->input_opt.timebase &&
        convert_timebase(param, cli->input_opt.timebase, &cli->opt.timestamp_multiplier))
        return -1;

    if (!param->vui.i_sar_width || !param->vui.i_sar_height) {
        param->vui.i_sar_width = props.i_sar_width;
        param->vui.i_sar_height = props.i_sar_height;
    }

    if (cli->b_thread_input || param->i_threads > 1 ||
        (param->i_threads == 0 && ovra_cpu_num_processors() > 1)) {
        hnd_t wrapped = cli->opt.input_handle;
        if (thread_input.open(NULL, &cli->opt.input_handle, &props, NULL)) {
            cli->opt.input_handle = wrapped;
            ERR("threaded input failed\n");
            return -1;
        }
        current_input = thread_input;
    }

    if (!cli->b_user_ref)
        limit_ref_to_level(param);
    return 0;
}

int main(int argc, char **argv)
{
    /* Kept for the whole run: the option parser stores texts in it. */
    static ovra_param_t param;
    static cli_opts_t cli;

    /* A closed pipe on the output is a write error, not the end of the process. */
    signal(SIGPIPE, SIG_IGN);

    int ret = parse_options(argc, argv, &param, &cli);
    if (ret) {
        close_all(&cli);
        return ret > 0 ? 0 : -1;
    }
    if (prepare_encode(&param, &cli)) {
        close_all(&cli);
        return -1;
    }

    /* Ctrl-C, and the end that service managers and timeout (SIGTERM) or a
     * closed terminal (SIGHUP) ask for, finish the output with the frames
     * written; the same signal once more ends the process at once (one of
     * the others, which a service manager may send right after, does not). */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : end_signals)
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int sig : end_signals) {
        /* a hangup or termination that the caller ignores (nohup) stays ignored */
        struct sigaction old;
        if (sig != SIGINT && !sigaction(sig, NULL, &old) && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, NULL);
    }

    ret = run_encode(&param, &cli.opt);
    close_all(&cli);
    return ret;
}
