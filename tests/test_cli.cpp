/* The front end: option parsing, help and version, messages and exit codes
 * of the program, timestamps, pulldown and the qpfile. */
#include <gtest/gtest.h>

#include <getopt.h>

#include "frontend.h"
#include "test_cli_util.h"

using namespace cli_test;

namespace {

/* Runs parse_options on a command line; the record and the gathered state
 * stay for the checks. */
struct Parsed
{
    // parse_options fills both records. The string checks compare pointers held in cli, so a
    // Parsed must outlive each use of them.
    ovra_param_t param;
    cli_opts_t cli;
    int ret;
    std::string err;
    // Owns the text that argv points to. It is a member so that a pointer kept from the command
    // line still has its string after the constructor returns.
    std::vector<std::string> args;

    // Takes the options without the program name, runs the parser once and leaves ret, err, param
    // and cli for the test to look at. Captures of stderr do not nest in gtest, so build a Parsed
    // only while no other stderr capture is open.
    explicit Parsed(std::vector<std::string> a) : args(std::move(a))
    {
        // A local array: only the strings in args outlast the constructor, not the pointer array
        // itself.
        std::vector<char *> argv;
        // Stands in the program name's place, because option parsing starts at argv[1].
        argv.push_back((char *)"ovra");
        for (auto &s : args)
            argv.push_back((char *)s.c_str());
        // argv ends in a null pointer as in main, and the count leaves it out: { "in" } gives
        // three entries and an argc of 2.
        argv.push_back(nullptr);
        // Zeroed first so that a check on param does not read leftover memory when parsing stops
        // early.
        memset(&param, 0, sizeof(param));
        testing::internal::CaptureStderr();
        // The capture spans just this call, so err holds the parser's messages and nothing else.
        ret = parse_options((int)argv.size() - 1, argv.data(), &param, &cli);
        err = testing::internal::GetCapturedStderr();
    }
};

} // namespace

TEST(CliOptions, PresetTuneAndUserOptionsInOrder)
{
    /* the last preset wins; the user's options override it; the last of two wins */
    Parsed p({ "--preset", "ultrafast", "--crf", "30", "--preset", "slow", "--crf", "18", "-o", "o.264", "in.yuv" });
    // Fatal, because the string checks below need the pointers that a successful parse sets.
    ASSERT_EQ(p.ret, 0) << p.err;
    // Both values are those of slow. Nothing of ultrafast, which came first, is left, and the
    // --crf 30 between the two presets does not disturb them.
    EXPECT_EQ(p.param.analyse.i_me, OVRA_ME_UMH);
    EXPECT_EQ(p.param.i_frameref, 5);
    EXPECT_FLOAT_EQ(p.param.rc.f_crf, 18.0f);
    EXPECT_STREQ(p.cli.psz_output, "o.264");
    EXPECT_STREQ(p.cli.psz_input, "in.yuv");
    // Two words remain once the options are taken, the input and no size, so the resolution stays
    // null.
    EXPECT_EQ(p.cli.input_opt.resolution, nullptr);

    // A tune sets several fields and a user option replaces just its own: the deblock value is the
    // user's 2, while the psy trellis strength of 0.15 is still the tune's. The third word without
    // an option becomes the resolution.
    Parsed t({ "--tune", "film", "--deblock", "2:2", "-o", "o", "in", "64x32" });
    ASSERT_EQ(t.ret, 0) << t.err;
    EXPECT_EQ(t.param.i_deblock_alpha, 2);
    EXPECT_FLOAT_EQ(t.param.analyse.f_psy_trellis, 0.15f);
    EXPECT_STREQ(t.cli.input_opt.resolution, "64x32");

    // An unknown preset name fails the whole parse; the wording is not checked here.
    Parsed bad({ "--preset", "warp", "-o", "o", "in" });
    EXPECT_EQ(bad.ret, -1);
}

// A first pass drops the reference count to 1 to save time. --slow-firstpass keeps the default 3,
// and the placebo preset keeps its 16, also when written in capitals. The second pass is not
// reduced, so the user's 4 stands.
TEST(CliOptions, FastFirstPass)
{
    struct Case
    {
        std::vector<std::string> args;
        // Expected i_frameref after parsing.
        int ref;
    } cases[] = {
        { { "--pass", "1" }, 1 },
        { { "--pass", "1", "--slow-firstpass" }, 3 },
        { { "--pass", "1", "--preset", "PLACEBO" }, 16 },
        { { "--pass", "1", "--preset", "veryslow" }, 1 },
        { { "--pass", "2", "--ref", "4" }, 4 },
    };
    for (auto &c : cases) {
        auto args = c.args;
        // A parse without an output and an input fails, so they are added to a copy of each case,
        // which leaves the table as it is.
        args.insert(args.end(), { "-o", "o", "in" });
        Parsed p(args);
        // Index 2 exists in each case, since three words were just appended: for a bare --pass 1
        // it is "-o", otherwise it is the option that sets the case apart.
        SCOPED_TRACE(args[2]);
        ASSERT_EQ(p.ret, 0) << p.err;
        EXPECT_EQ(p.param.i_frameref, c.ref);
    }
}

TEST(CliOptions, ShortFormsAndFrontEndOptions)
{
    // One long command line, so that an option that disturbs another one's field shows up. Values
    // such as "-1:-2" begin with a dash and must still be taken as the argument of -f, not as
    // options.
    Parsed p({ "-q", "30", "-b", "2", "-I", "100", "-i", "5", "-f", "-1:-2", "-A", "p8x8", "-t", "2", "-m", "5",
               "-r", "2", "-v", "--seek", "4", "--frames", "12", "--fps", "30000/1001", "--tff", "--no-progress",
               "--muxer", "MKV", "--demuxer", "y4m", "--pulldown", "32", "--index", "i.idx", "--timebase", "1/90",
               "--deadzone-inter", "7", "--deadzone-intra", "9", "--thread-input", "--tcfile-in", "t.txt",
               "--output", "o", "in" });
    ASSERT_EQ(p.ret, 0) << p.err;
    // -q does two things: it selects constant QP as the method and stores the value.
    EXPECT_EQ(p.param.rc.i_rc_method, OVRA_RC_CQP);
    EXPECT_EQ(p.param.rc.i_qp_constant, 30);
    EXPECT_EQ(p.param.i_bframes, 2);
    EXPECT_EQ(p.param.i_keyint, 100);
    EXPECT_EQ(p.param.i_keyint_min, 5);
    // The value is split at the colon, alpha first and beta second.
    EXPECT_EQ(p.param.i_deblock_alpha, -1);
    EXPECT_EQ(p.param.i_deblock_beta, -2);
    EXPECT_EQ(p.param.analyse.inter, (unsigned)OVRA_ANALYSE_P8X8);
    EXPECT_EQ(p.param.analyse.i_trellis, 2);
    EXPECT_EQ(p.param.analyse.i_subme, 5);
    EXPECT_EQ(p.param.i_frameref, 2);
    EXPECT_EQ(p.param.i_log_level, OVRA_LOG_DEBUG);
    // Index 0 is the inter deadzone and index 1 the intra one.
    EXPECT_EQ(p.param.analyse.i_deadzone[0], 7);
    EXPECT_EQ(p.param.analyse.i_deadzone[1], 9);
    EXPECT_EQ(p.param.i_frame_total, 12);
    EXPECT_EQ(p.param.i_fps_num, 30000);
    EXPECT_EQ(p.param.i_fps_den, 1001);
    // Giving --fps also turns variable frame rate input off, since the user's rate is then the one
    // that counts.
    EXPECT_EQ(p.param.b_vfr_input, 0);
    // --tff alone sets both the interlaced flag and the field order.
    EXPECT_EQ(p.param.b_interlaced, 1);
    EXPECT_EQ(p.param.b_tff, 1);
    // The seek position is stored twice, once in the front end's options and once in the input's,
    // and the two must agree.
    EXPECT_EQ(p.cli.opt.i_seek, 4);
    EXPECT_EQ(p.cli.input_opt.seek, 4);
    EXPECT_EQ(p.cli.opt.b_show_progress, 0);
    // The stored value is the position in the list of names none, 22, 32, 64, double, triple,
    // euro, counted from 0, so "32" gives 2. pulldown_setup takes the same number.
    EXPECT_EQ(p.cli.opt.i_pulldown, 2);
    // The name is accepted whatever its case and kept as typed, so later code must not compare it
    // with "mkv" case-sensitively.
    EXPECT_STREQ(p.cli.psz_muxer, "MKV");
    EXPECT_STREQ(p.cli.psz_demuxer, "y4m");
    EXPECT_STREQ(p.cli.input_opt.index_file, "i.idx");
    EXPECT_STREQ(p.cli.input_opt.timebase, "1/90");
    EXPECT_STREQ(p.cli.psz_tcfile_in, "t.txt");
    // These flags record that the user gave the option, which the value alone cannot show when it
    // equals a default.
    EXPECT_TRUE(p.cli.b_user_ref && p.cli.b_user_fps && p.cli.b_user_interlaced && p.cli.b_thread_input);
    EXPECT_STREQ(p.cli.psz_output, "o");

    // A second parse with other values, which also shows that nothing is carried over from the
    // first: no --ref is given here, so b_user_ref is false again.
    Parsed q({ "--quiet", "--seek", "7", "--frames", "0", "-o", "o", "in" });
    ASSERT_EQ(q.ret, 0);
    EXPECT_EQ(q.param.i_log_level, OVRA_LOG_ERROR);   /* errors only */
    EXPECT_EQ(q.cli.opt.i_seek, 7);
    EXPECT_EQ(q.cli.input_opt.seek, 7);
    EXPECT_EQ(q.param.i_frame_total, 0);
    EXPECT_FALSE(q.cli.b_user_ref);
}

// Text that is not a number ("5x") is an invalid argument, while a number that does not fit
// ("99999999999") or has no meaning is out of range. Range messages repeat the value as typed, as
// with -0x10. With no words at all the input is reported missing first; the output is asked for
// once an input is there.
TEST(CliOptions, Failures)
{
    struct Case
    {
        std::vector<std::string> args;
        // An empty string is a check too: -8 must fail without printing anything.
        const char *err;    /* nullptr: anything */
    } cases[] = {
        { { "--crf", "abc", "-o", "o", "in" }, "ovra [error]: invalid argument: crf = abc\n" },
        { { "-q", "x", "-o", "o", "in" }, "ovra [error]: invalid argument: qp = x\n" },
        { { "--muxer", "avi", "-o", "o", "in" },
          "ovra [error]: unknown value for --muxer: `avi' (it takes auto, raw, mkv, flv, mp4)\n" },
        { { "--demuxer", "raw", "-o", "o", "in" },
          "ovra [error]: unknown value for --demuxer: `raw' (it takes auto, yuv, y4m, avs, lavf, ffms)\n" },
        { { "--stdin", "raw", "-o", "o", "in" },
          "ovra [error]: unknown value for --stdin: `raw' (it takes auto, yuv, y4m, avs, lavf, ffms)\n" },
        { { "--pulldown", "42", "-o", "o", "in" },
          "ovra [error]: unknown value for --pulldown: `42' (it takes none, 22, 32, 64, double, triple, euro)\n" },
        /* values outside what the option means; the short forms name their long one */
        { { "--bitrate", "0", "-o", "o", "in" }, "ovra [error]: --bitrate 0 is out of range: it takes 1 or more (kbit/s)\n" },
        { { "-B", "-100", "-o", "o", "in" }, "ovra [error]: --bitrate -100 is out of range: it takes 1 or more (kbit/s)\n" },
        { { "--frames", "-5", "-o", "o", "in" }, "ovra [error]: --frames -5 is out of range: it takes 0 (all frames) or more\n" },
        { { "--frames", "5x", "-o", "o", "in" }, "ovra [error]: invalid argument: frames = 5x\n" },
        { { "--frames", "99999999999", "-o", "o", "in" },
          "ovra [error]: --frames 99999999999 is out of range: it takes 0 (all frames) or more\n" },
        { { "--seek", "-1", "-o", "o", "in" }, "ovra [error]: --seek -1 is out of range: it takes 0 or more\n" },
        { { "--threads", "-3", "-o", "o", "in" }, "ovra [error]: --threads -3 is out of range: it takes auto, 0 (automatic) or more\n" },
        { { "--vbv-maxrate", "-5", "-o", "o", "in" }, "ovra [error]: --vbv-maxrate -5 is out of range: it takes 0 (none) or more (kbit/s)\n" },
        { { "--vbv-bufsize", "-0x10", "-o", "o", "in" }, "ovra [error]: --vbv-bufsize -0x10 is out of range: it takes 0 (none) or more (kbit)\n" },
        { { "-I", "-1", "-o", "o", "in" }, "ovra [error]: --keyint -1 is out of range: it takes 1 or more\n" },
        { { "--crf", "-5", "-o", "o", "in" }, "ovra [error]: --crf -5 is out of range: it takes 0 to 51\n" },
        { { "--crf", "-0.5", "-o", "o", "in" }, "ovra [error]: --crf -0.5 is out of range: it takes 0 to 51\n" },
        { { "--crf", "nan", "-o", "o", "in" }, "ovra [error]: --crf nan is out of range: it takes 0 to 51\n" },
        { { "-q", "-1", "-o", "o", "in" }, "ovra [error]: --qp -1 is out of range: it takes 0 to 51\n" },
        { { "--subme", "-2", "-o", "o", "in" }, "ovra [error]: --subme -2 is out of range: it takes 0 to 10\n" },
        { { "-8", "-o", "o", "in" }, "" },
        { { "--profile", "baseline", "--tff", "-o", "o", "in" }, nullptr },
        { { "--no-such-option", "-o", "o", "in" }, nullptr },
        { { "--crf" }, nullptr },
        { { "in" }, "ovra [error]: No output file. Run ovra --help for a list of options.\n" },
        { { "-o", "o" }, "ovra [error]: No input file. Run ovra --help for a list of options.\n" },
        { {}, "ovra [error]: No input file. Run ovra --help for a list of options.\n" },
    };
    for (auto &c : cases) {
        Parsed p(c.args);
        // The last case has no arguments, so args[0] may not be read there.
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(p.ret, -1);
        // Where the text is null just the return value counts.
        if (c.err) {
            EXPECT_EQ(p.err, c.err);
        }
    }
}

/* The range checks refuse no value that means something: 0 for automatic,
 * none or all, words, and values above a top that the encoder clips. */
TEST(CliOptions, ValuesWithAMeaningAreKept)
{
    // The upper ends are looser than the messages of the range check suggest: --crf 60 and --qp 70
    // pass although "0 to 51" is printed for negative values. The last entries cover number
    // syntax, a leading "=" or space and an infinite ratetol.
    const std::vector<std::vector<std::string>> cases = {
        { "--threads", "0" }, { "--threads", "auto" }, { "--frames", "0" }, { "--seek", "0" },
        { "--vbv-maxrate", "0", "--vbv-bufsize", "0" }, { "--crf", "0" }, { "--qp", "0" }, { "--crf", "60" },
        { "--qp", "70" }, { "--subme", "11" }, { "--keyint", "0" }, { "--min-keyint", "0" }, { "--scenecut", "0" },
        { "--bframes", "0" }, { "--ref", "0" }, { "--sync-lookahead", "-1" }, { "--mvrange", "-1" },
        { "--chroma-qp-offset", "-12" }, { "--b-bias", "-90" }, { "--deblock", "-3:-3" }, { "--crf", "=20" },
        { "--ratetol", "inf" }, { "--seek", " 3" },
    };
    for (auto args : cases) {
        // Traced before the file names are added, so a failure shows just the options under test.
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.end(), { "-o", "o", "in" });
        Parsed p(args);
        EXPECT_EQ(p.ret, 0) << p.err;
        // Keeping a value must also be silent: the parser prints no warning, even for one above
        // the top.
        EXPECT_EQ(p.err, "");
    }
    Parsed crf({ "--crf", "60", "-o", "o", "in" });
    EXPECT_FLOAT_EQ(crf.param.rc.f_crf, 60);    /* clipped at open, with a word */
}

// --help ends parsing with 1, which the caller can tell from 0 (go on) and -1 (failure). The bad
// --crf behind it is never reached, otherwise ret would be -1.
TEST(CliOptions, HelpAndVersionEndParsing)
{
    // Help goes to stdout. This capture can be open around Parsed because Parsed captures the
    // other stream.
    testing::internal::CaptureStdout();
    Parsed p({ "--crf", "20", "--help", "--crf", "bad" });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.ret, 1);
    EXPECT_NE(out.find("Syntax: ovra [options] -o outfile infile [widthxheight]"), std::string::npos);
}

// Runs the real program at the three help levels. Each level must show what the level below shows,
// and help must exit with 0 and leave stderr empty.
TEST(CliHelp, LevelsShowMoreOptions)
{
    TempDir dir;
    RunResult basic = run_ovra(dir, { "--help" });
    RunResult longer = run_ovra(dir, { "--longhelp" });
    RunResult full = run_ovra(dir, { "--fullhelp" });
    for (auto *r : { &basic, &longer, &full }) {
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, "");
        // rfind with position 0 looks at the start of the text alone, so this means "begins with".
        EXPECT_EQ(r->out.rfind("ovra core:93", 0), 0u);
        for (const char *s : { "Syntax: ovra [options] -o outfile infile [widthxheight]", "Example usage:",
                               "Presets:", "--profile", "[high]", "[medium]", "--tune", "Frame-type options:",
                               "--keyint", "[250]", "--tff", "--bff", "Ratecontrol:", "--bitrate", "--crf",
                               "[23.0]", "--vbv-maxrate", "--vbv-bufsize", "--pass", "Input/Output:", "--output",
                               "--sar", "--fps", "--seek", "--frames", "--level", "--quiet", "--pulldown",
                               "none, 22, 32, 64, double, triple, euro" })
            EXPECT_NE(r->out.find(s), std::string::npos) << s;
    }
    /* present from the level given, absent below it */
    struct Line
    {
        // Looked for as a plain substring. The space in "--qp " keeps --qpmin and --qpfile from
        // matching in its place, and the two dashes matter as well: "--weightb" does not occur
        // inside "--no-weightb".
        const char *text;
        // Lowest level that shows the text: 1 for --longhelp, 2 for --fullhelp.
        int level;
    } lines[] = {
        { "--slow-firstpass", 1 }, { "--bframes", 1 },    { "--b-adapt", 1 },     { "--b-pyramid", 1 },
        { "--no-cabac", 1 },       { "--ref", 1 },         { "--slices", 1 },      { "--qp ", 1 },
        { "--rc-lookahead", 1 },   { "--aq-strength", 1 }, { "--stats", 1 },       { "Analysis:", 1 },
        { "--partitions", 1 },     { "--cqmfile", 1 },     { "--muxer", 1 },       { "--demuxer", 1 },
        { "--index", 1 },          { "--verbose", 1 },     { "--no-progress", 1 }, { "--threads", 1 },
        { "--min-keyint", 2 },     { "--b-bias", 2 },      { "--intra-refresh", 2 }, { "--qpmin", 2 },
        { "--aq-mode", 2 },        { "3: Nth pass", 2 },   { "--zones", 2 },       { "--qpfile", 2 },
        { "--no-weightb", 2 },     { "--merange", 2 },     { "--cqm4iy", 2 },      { "Video Usability Info", 2 },
        { "--nal-hrd", 2 },        { "--pic-struct", 2 },  { "--sliced-threads", 2 }, { "--tcfile-in", 2 },
        { "--timebase", 2 },       { "--dump-yuv", 2 },    { "ultrafast: --ref 1", 2 },
    };
    // Ordered by level, so the index can be compared with Line::level.
    const std::string *texts[3] = { &basic.out, &longer.out, &full.out };
    // One comparison covers both directions. A text of level 1 must be missing at level 0 and
    // present at 1 and 2, so an option listed too early fails just like one that is lost.
    for (auto &l : lines)
        for (int level = 0; level < 3; level++)
            EXPECT_EQ(texts[level]->find(l.text) != std::string::npos, level >= l.level)
                << l.text << " at level " << level;
    /* accepted but never listed */
    for (const char *s : { "--version", "--no-b-adapt", "--nf", "--filter", "--interlaced", "--no-interlaced",
                           "--cabac", "--analyse", "--weightb", "--psy ", "--mixed-refs", "--fast-pskip", "--mbtree",
                           "--no-sliced-threads", "--stdout", "--stdin" })
        EXPECT_EQ(full.out.find(s), std::string::npos) << s;
    // Pins the column layout, the default in brackets and the list of names in one line.
    EXPECT_NE(longer.out.find("--muxer <name>          output format [\"auto\"]: auto, raw, mkv, flv, mp4"),
              std::string::npos);
}

// Both spellings print and exit with 0 before the bad --crf value is looked at.
TEST(CliHelp, Version)
{
    TempDir dir;
    for (const char *opt : { "--version", "-V" }) {
        RunResult r = run_ovra(dir, { opt, "--crf", "nonsense" });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("ovra 0.93", 0), 0u);
        EXPECT_NE(r.out.find("\nbuilt on "), std::string::npos);
        // The output is exactly three lines, each ended by a newline.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    }
}

/* What the program prints and returns for each way a run can fail before
 * any frame is encoded. */
TEST(CliProgram, FailuresBeforeEncoding)
{
    // Holds the input files; the cases name them without a path, relative to this directory.
    TempDir dir;
    // Same content as the next file, but without a size in its name. Raw video has no header, so
    // this one fails for want of a resolution, while clip_16x16.yuv gets 16x16 from its name.
    write_file(dir.file("clip.yuv"), make_yuv(16, 16, 2));
    write_file(dir.file("clip_16x16.yuv"), make_yuv(16, 16, 2));
    write_file(dir.file("odd_15x16.yuv"), make_yuv(15, 16, 2));
    // A header without frames is enough, because the colorspace is refused while the header is
    // read.
    write_file(dir.file("c444.y4m"), "YUV4MPEG2 W16 H16 C444\n");
    write_file(dir.file("notY4m.y4m"), "RIFF....\n");

    struct Case
    {
        std::vector<std::string> args;
        // Exact text also fixes the order of the checks: the "yuv [info]" line comes before the
        // timebase, timecode and pulldown refusals, so the input is already open by then. --quiet
        // removes that line and the warning but no error.
        std::string err;        /* exact standard error; "*" prefix: contained */
    } cases[] = {
        { {}, "ovra [error]: No input file. Run ovra --help for a list of options.\n" },
        { { "clip.yuv" }, "ovra [error]: No output file. Run ovra --help for a list of options.\n" },
        { { "--bogus", "-o", "o.264", "clip.yuv" }, "*unrecognized option" },
        { { "-8", "-o", "o.264", "clip.yuv" }, "" },
        { { "--stdout", "avi", "-o", "o.264", "clip.yuv" },
          "ovra [error]: unknown value for --stdout: `avi' (it takes auto, raw, mkv, flv, mp4)\n" },
        { { "--bitrate", "1k", "-o", "o.264", "clip.yuv" }, "ovra [error]: invalid argument: bitrate = 1k\n" },
        { { "-o", "o.264", "clip.yuv" },
          "yuv [error]: rawyuv input requires a resolution.\novra [error]: could not open input file `clip.yuv'\n" },
        { { "-o", "o.264", "clip.yuv", "1920" },
          "yuv [error]: the argument `1920' is not a resolution (WxH): only a raw input's resolution may follow the "
          "input file\novra [error]: could not open input file `clip.yuv'\n" },
        { { "-o", "o.264", "-" },
          "yuv [error]: rawyuv input requires a resolution.\novra [error]: could not open input file `-'\n" },
        { { "-o", "o.264", "missing_16x16.yuv" },
          "ovra [error]: could not open input file `missing_16x16.yuv'\novra [error]: No such file or directory\n" },
        { { "-o", "o.264", "clip.yuv/16x16.yuv" },
          "ovra [error]: could not open input file `clip.yuv/16x16.yuv'\novra [error]: Not a directory\n" },
        { { "-o", "o.264", "c444.y4m" },
          "y4m [error]: colorspace unhandled: C444; only 4:2:0 with 8-bit samples is read (C420, C420jpeg, "
          "C420mpeg2, C420paldv)\novra [error]: could not open input file `c444.y4m'\n" },
        { { "-o", "o.264", "notY4m.y4m" },
          "y4m [error]: not a YUV4MPEG2 stream: it begins with \"RIFF....\\x0a\", where \"YUV4MPEG2\" belongs\n"
          "ovra [error]: could not open input file `notY4m.y4m'\n" },
        { { "--quiet", "--qp", "26", "-o", "no/dir/o.264", "clip_16x16.yuv" },
          "ovra [error]: could not open output file `no/dir/o.264'\novra [error]: No such file or directory\n" },
        { { "--qpfile", "nofile", "-o", "o.264", "clip_16x16.yuv" }, "ovra [error]: can't open qpfile `nofile'\n" },
        { { "--qpfile", "/", "-o", "o.264", "clip_16x16.yuv" },
          "ovra [error]: qpfile incompatible with non-regular file `/'\n" },
        { { "--timebase", "1/1000", "-o", "o.264", "clip_16x16.yuv" },
          "yuv [info]: 16x16p 0:0 @ 25/1 fps (cfr)\novra [error]: --timebase is incompatible with cfr input\n" },
        { { "--fps", "24", "--tcfile-in", "tc.txt", "-o", "o.264", "clip_16x16.yuv" },
          "yuv [info]: 16x16p 0:0 @ 24/1 fps (cfr)\novra [error]: --fps + --tcfile-in is incompatible.\n" },
        { { "--pulldown", "euro", "-o", "o.264", "clip_16x16.yuv" },
          "yuv [info]: 16x16p 0:0 @ 25/1 fps (cfr)\novra [error]: unsupported framerate for chosen pulldown\n" },
        { { "--quiet", "--pulldown", "euro", "-o", "o.264", "clip_16x16.yuv" },
          "ovra [error]: unsupported framerate for chosen pulldown\n" },
        { { "-o", "o.264", "odd_15x16.yuv" }, "*\novra [error]: ovra_encoder_open failed\n" },
        { { "--visualize", "--pulldown", "euro", "--quiet", "-o", "o.264", "clip_16x16.yuv" },
          "ovra [error]: unsupported framerate for chosen pulldown\n" },
        { { "--visualize", "--pulldown", "euro", "-o", "o.264", "clip_16x16.yuv" },
          "ovra [warning]: not compiled with visualization support\n"
          "yuv [info]: 16x16p 0:0 @ 25/1 fps (cfr)\novra [error]: unsupported framerate for chosen pulldown\n" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run_ovra(dir, c.args);
        // The program returns -1, and an exit status keeps the low eight bits, hence 255.
        EXPECT_EQ(r.status, 255);
        if (!c.err.empty() && c.err[0] == '*') {
            // For text that is not pinned as a whole. In the odd-width case the pattern starts
            // with a newline, so at least one line must stand before the encoder's refusal.
            EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // Messages belong on stderr; stdout has to stay empty as it can carry the stream.
        EXPECT_EQ(r.out, "");
    }

    /* the timecode wrapper's refusal, after the input's line */
    {
        // Written only now: the --fps with --tcfile-in case above is refused without this file
        // being there. The header names format v3, which the timecode reader does not take.
        write_file(dir.file("tc.txt"), "# timecode format v3\n0\n40\n");
        RunResult r = run_ovra(dir, { "--tcfile-in", "tc.txt", "-o", "o.264", "clip_16x16.yuv" });
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "yuv [info]: 16x16p 0:0 @ 25/1 fps (cfr)\n"
                         "timecode [error]: unsupported timecode format\n"
                         "ovra [error]: timecode input failed\n");
    }
}

// With pattern 2, four frames fill five ticks: 24000/1001 frames a second times 5/4 gives
// 30000/1001, hence the timebase of 1001/30000.
TEST(CliTimestamps, Pulldown)
{
    ovra_param_t param;
    ovra_param_default(&param);
    // Pulldown applies to a constant rate only; with the flag set, pulldown_setup would leave
    // everything as it is.
    param.b_vfr_input = 0;
    param.i_fps_num = 24000;
    param.i_fps_den = 1001;
    const pulldown_pattern_t *pd;
    ASSERT_EQ(pulldown_setup(&param, 2, &pd), 0);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(param.b_pic_struct, 1);
    EXPECT_EQ(param.i_timebase_num, 1001);
    EXPECT_EQ(param.i_timebase_den, 30000);

    timestamp_state_t ts;
    memset(&ts, 0, sizeof(ts));
    ts.pulldown = pd;
    ts.mult = 1;
    ts.ticks_per_frame = 1;
    // Below the first timestamp, so that a pts of 0 counts as increasing.
    ts.last_ts = ts.prev_ts = -1;
    ts.i_log_level = OVRA_LOG_INFO;
    // Each group of four frames advances by 2, 1, 1 and 1 ticks, so frame 4 stands at 5 and frame
    // 8 at 10. The picture codes below repeat with the same period.
    const int64_t pts[] = { 0, 2, 3, 4, 5, 7, 8, 9, 10 };
    const int codes[] = { 6, 5, 7, 4, 6, 5, 7, 4, 6 };
    for (int i = 0; i < 9; i++) {
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        timestamp_stamp(&ts, &pic, i);
        EXPECT_EQ(pic.i_pts, pts[i]) << i;
        EXPECT_EQ(pic.i_pic_struct, codes[i]) << i;
        // The stamp is judged against the last committed value, so each frame is committed before
        // the next is stamped.
        timestamp_commit(&ts, pic.i_pts);
    }

    struct Case
    {
        // The mode, the input's rate and vfr flag, then the expected return value and timebase.
        int mode, fps_num, fps_den, b_vfr, result, tb_num, tb_den;
    } cases[] = {
        { 6, 25, 1, 0, -1, 0, 0 },          /* euro: 25 * 25/24 is not whole */
        { 6, 24, 1, 0, 0, 1, 25 },
        { 3, 24000, 1001, 0, 0, 1001, 60000 },
        { 4, 30, 1, 0, 0, 1, 60 },
        { 5, 2, 1, 0, 0, 1, 6 },
        { 2, 24000, 1001, 1, 0, 7, 9 },      /* variable frame rate: nothing changes */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ovra_param_default(&param);
        param.i_fps_num = c.fps_num;
        param.i_fps_den = c.fps_den;
        param.b_vfr_input = c.b_vfr;
        // Marker values that no pattern yields: finding 7/9 afterwards proves that the variable
        // rate case did not touch the timebase.
        param.i_timebase_num = 7;
        param.i_timebase_den = 9;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pulldown_setup(&param, c.mode, &pd), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.result) {
            EXPECT_EQ(err, "ovra [error]: unsupported framerate for chosen pulldown\n");
            // After a refusal neither the timebase nor pd is looked at.
            continue;
        }
        EXPECT_EQ(param.i_timebase_num, c.tb_num);
        EXPECT_EQ(param.i_timebase_den, c.tb_den);
        // pd still holds the pattern of the case before, so a null here was written by the call
        // itself.
        EXPECT_EQ(pd == nullptr, c.b_vfr == 1);
    }
}

// A timestamp that does not exceed the last one is replaced by the last one plus 1. In { 0, 1, 1,
// 1, 2 } the final 2 must become 4, because the repairs before it have already used 2 and 3.
TEST(CliTimestamps, NonMonotonicPtsAreRepaired)
{
    struct Case
    {
        std::vector<int64_t> in, out;
        // mult scales the numbers in the message but not the repaired pts: with 2, a pts of 5
        // after a 6 is reported as 10 <= 12 and becomes 7.
        int log_level, mult;
        const char *err;
        // Counts repairs past the printing limit as well: five in the second case, of which three
        // are printed. At a log level below warnings it stays 0, although the timestamps are
        // repaired all the same.
        int count;
    } cases[] = {
        { { 0, 1, 1, 1, 2 }, { 0, 1, 2, 3, 4 }, OVRA_LOG_INFO, 1,
          "ovra [warning]: non-strictly-monotonic pts at frame 2 (1 <= 1)\n"
          "ovra [warning]: non-strictly-monotonic pts at frame 3 (1 <= 2)\n"
          "ovra [warning]: non-strictly-monotonic pts at frame 4 (2 <= 3)\n", 3 },
        { { 5, 5, 5, 5, 5, 5 }, { 5, 6, 7, 8, 9, 10 }, OVRA_LOG_WARNING, 2,
          "ovra [warning]: non-strictly-monotonic pts at frame 1 (10 <= 10)\n"
          "ovra [warning]: non-strictly-monotonic pts at frame 2 (10 <= 12)\n"
          "ovra [warning]: non-strictly-monotonic pts at frame 3 (10 <= 14)\n"
          "ovra [warning]: too many nonmonotonic pts warnings, suppressing further ones\n", 5 },
        { { 3, 2, 1 }, { 3, 4, 5 }, OVRA_LOG_ERROR, 1, "", 0 },
    };
    for (auto &c : cases) {
        timestamp_state_t ts;
        memset(&ts, 0, sizeof(ts));
        // Makes timestamp_stamp start from the pts in the picture and not from the frame number.
        ts.b_vfr = 1;
        ts.mult = c.mult;
        ts.ticks_per_frame = 1;
        ts.last_ts = ts.prev_ts = -1;
        ts.i_log_level = c.log_level;
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.in.size(); i++) {
            ovra_picture_t pic;
            memset(&pic, 0, sizeof(pic));
            pic.i_pts = c.in[i];
            timestamp_stamp(&ts, &pic, (int)i);
            EXPECT_EQ(pic.i_pts, c.out[i]) << i;
            timestamp_commit(&ts, pic.i_pts);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ts.pts_warning_cnt, c.count);
        EXPECT_EQ(ts.last_ts, c.out.back());
        // The state keeps the last two committed values. Each case has at least three outputs, so
        // the index is valid.
        EXPECT_EQ(ts.prev_ts, c.out[c.out.size() - 2]);
    }
}

// b_vfr is 0 at first, so the pts is frame number times ticks_per_frame, here 7, and the value in
// the picture is ignored.
TEST(CliTimestamps, ConstantRateAndTimebaseConversion)
{
    timestamp_state_t ts;
    memset(&ts, 0, sizeof(ts));
    ts.mult = 1;
    ts.ticks_per_frame = 1;
    ts.last_ts = ts.prev_ts = -1;
    ovra_picture_t pic;
    memset(&pic, 0, sizeof(pic));
    pic.i_pts = 1234;   /* whatever the module left there */
    timestamp_stamp(&ts, &pic, 7);
    EXPECT_EQ(pic.i_pts, 7);
    EXPECT_EQ(pic.i_pic_struct, 0);

    ts.b_vfr = 1;
    // The stamp above was not committed; -1 is set again so that the first converted value, 3,
    // counts as increasing.
    ts.last_ts = -1;
    ts.timestamp_multiplier = 2.5;  /* e.g. 1/1000 to 1/2500 */
    // Products are rounded to the nearest tick with halves going up: 1 * 2.5 = 2.5 gives 3, 4 *
    // 2.5 gives 10, and 17.5 gives 18.
    for (auto [in, out] : { std::pair<int64_t, int64_t>{ 1, 3 }, { 4, 10 }, { 7, 18 } }) {
        pic.i_pts = in;
        timestamp_stamp(&ts, &pic, 0);
        EXPECT_EQ(pic.i_pts, out);
        timestamp_commit(&ts, pic.i_pts);
    }
}

TEST(CliQpfile, ForcesTypesAndQps)
{
    TempDir dir;
    std::string name = dir.file("qp.txt");
    write_file(name, "0 I 20\n"
                     "\n"
                     "  2\tP   -1\n"
                     "3 b 51 4 B 0\n"      /* one line per field triple, any white space between */
                     "5 i 30\n"
                     "6 x 30\n"
                     "7 P 10\n");
    frontend_opts_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.qpfile = fopen(name.c_str(), "rb");
    ASSERT_NE(opt.qpfile, nullptr);
    struct Expect
    {
        // The QP is stored plus one so that 0 can mean "not forced": 20 becomes 21, 51 becomes 52,
        // and the -1 of frame 2 becomes 0.
        int frame, type, qpplus1;
    } expect[] = {
        { 0, OVRA_TYPE_IDR, 21 }, { 1, OVRA_TYPE_AUTO, 0 }, { 2, OVRA_TYPE_P, 0 }, { 3, OVRA_TYPE_B, 52 },
        { 4, OVRA_TYPE_BREF, 1 }, { 5, OVRA_TYPE_I, 31 },
    };
    // Frames are asked for in rising order, because the file is read forward and never rewound.
    for (auto &e : expect) {
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        // An impossible type: frame 1 has no line, and the AUTO expected there must be written by
        // parse_qpfile, not left over.
        pic.i_type = 99;
        parse_qpfile(&opt, &pic, e.frame);
        EXPECT_EQ(pic.i_type, e.type) << e.frame;
        EXPECT_EQ(pic.i_qpplus1, e.qpplus1) << e.frame;
    }
    /* a bad type letter: a message, and the qpfile is dropped */
    ovra_picture_t pic;
    memset(&pic, 0, sizeof(pic));
    testing::internal::CaptureStderr();
    parse_qpfile(&opt, &pic, 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovra [error]: can't parse qpfile for frame 6\n");
    // The null pointer turns the qpfile off for the frames that follow, so the line for frame 7 is
    // not used, and there is no handle left here to close.
    EXPECT_EQ(opt.qpfile, nullptr);
    EXPECT_EQ(pic.i_type, OVRA_TYPE_AUTO);
    EXPECT_EQ(pic.i_qpplus1, 0);
}

// A line for an earlier frame is skipped, one for a later frame is left waiting, and an exact
// match is checked in full. A frame number too large for its type counts as later. The QP limits
// are tested one step outside, at 52 and -2.
TEST(CliQpfile, SkipsEarlierFramesAndRejectsBadLines)
{
    struct Case
    {
        std::string text;
        int frame;
        bool ok;
        // Used for the good cases only; after a failure the type must be AUTO whatever stands
        // here.
        int type, qpplus1;
    } cases[] = {
        { "1 P 20\n5 B 22\n10 I 20\n", 10, true, OVRA_TYPE_IDR, 21 },   /* after a seek */
        { "1 x 99\n10 I 20\n", 10, true, OVRA_TYPE_IDR, 21 },           /* earlier lines unchecked */
        { "12 I 20\n", 10, true, OVRA_TYPE_AUTO, 0 },
        { "99999999999999999999999 I 20\n", 10, true, OVRA_TYPE_AUTO, 0 },
        { std::string(100000, ' ') + "10 P 30" + std::string(100000, '\n'), 10, true, OVRA_TYPE_P, 31 },
        { "", 10, true, OVRA_TYPE_AUTO, 0 },
        { "10 I 52\n", 10, false, 0, 0 },
        { "10 I -2\n", 10, false, 0, 0 },
        { "10 I\n", 10, false, 0, 0 },
        { "10\n", 10, false, 0, 0 },
        { "junk\n", 10, false, 0, 0 },
        { "10 I 9999999999999\n", 10, false, 0, 0 },
        { "-5 P 20 x\n", 10, false, 0, 0 },
    };
    TempDir dir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        // Each case overwrites the same file, which is then opened afresh.
        write_file(dir.file("q"), c.text);
        frontend_opts_t opt;
        memset(&opt, 0, sizeof(opt));
        opt.qpfile = fopen(dir.file("q").c_str(), "rb");
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        testing::internal::CaptureStderr();
        parse_qpfile(&opt, &pic, c.frame);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(pic.i_type, c.type);
            EXPECT_EQ(pic.i_qpplus1, c.qpplus1);
            // A good call keeps the file open, also at its end, so the test has to close it.
            ASSERT_NE(opt.qpfile, nullptr);
            fclose(opt.qpfile);
        } else {
            EXPECT_EQ(err, "ovra [error]: can't parse qpfile for frame 10\n");
            EXPECT_EQ(opt.qpfile, nullptr);
            EXPECT_EQ(pic.i_type, OVRA_TYPE_AUTO);
        }
    }
}

// The line for frame 3 is met at frame 0 and must survive three calls unused. At frame 4 the file
// is at its end, which is no error and gives AUTO again.
TEST(CliQpfile, LaterLinesWaitForTheirFrame)
{
    TempDir dir;
    write_file(dir.file("q"), "3 P 25\n");
    frontend_opts_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.qpfile = fopen(dir.file("q").c_str(), "rb");
    for (int f = 0; f < 5; f++) {
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        parse_qpfile(&opt, &pic, f);
        EXPECT_EQ(pic.i_type, f == 3 ? OVRA_TYPE_P : OVRA_TYPE_AUTO) << f;
        EXPECT_EQ(pic.i_qpplus1, f == 3 ? 26 : 0) << f;
    }
    // Reaching the end does not drop the qpfile; only a parse error does.
    ASSERT_NE(opt.qpfile, nullptr);
    fclose(opt.qpfile);
}

// The multiplier is the old tick length divided by the new one: from 1/25 to 1/1000 it is 1000 /
// 25 = 40.
TEST(CliTimestamps, TimebaseOption)
{
    struct Case
    {
        const char *text;
        int num, den;           /* the input's timebase */
        // On success, the timebase that param must hold afterwards. With a single number the
        // numerator is the input's: "2/" on 3/50 gives 3/2.
        int ok, new_num, new_den;
        double mult;
    } cases[] = {
        { "1/1000", 1, 25, 1, 1, 1000, 40.0 },
        { "90000", 1, 1000, 1, 1, 90000, 90.0 },        /* one number: the denominator */
        { "1001/30000", 1, 90000, 1, 1001, 30000, 30000.0 / 90000 / 1001 },
        { "2/", 3, 50, 1, 3, 2, 2.0 / 50 },
        { "abc", 1, 25, 0, 0, 0, 0 },
        { "0/1000", 1, 25, 0, 0, 0, 0 },                /* would divide by zero */
        { "1/0", 1, 25, 0, 0, 0, 0 },
        { "-5", 1, 25, 0, 0, 0, 0 },
        { "1/99999999999", 1, 25, 0, 0, 0, 0 },
        { "1/1000", 0, 0, 0, 0, 0, 0 },                 /* the input has no timebase */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ovra_param_t param;
        ovra_param_default(&param);
        param.i_timebase_num = c.num;
        param.i_timebase_den = c.den;
        // Cleared so that the 1 expected after success can only come from convert_timebase, which
        // makes the input count as variable rate.
        param.b_vfr_input = 0;
        double mult = 0;
        testing::internal::CaptureStderr();
        int ret = convert_timebase(&param, c.text, &mult);
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.ok) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(err, std::string("ovra [error]: invalid argument: timebase = ") + c.text + "\n");
            // A refused value leaves the numerator of the input's timebase as it was.
            EXPECT_EQ(param.i_timebase_num, c.num);
            continue;
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(param.i_timebase_num, c.new_num);
        EXPECT_EQ(param.i_timebase_den, c.new_den);
        EXPECT_DOUBLE_EQ(mult, c.mult);
        EXPECT_EQ(param.b_vfr_input, 1);
    }
}
