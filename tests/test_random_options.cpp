/*
 * Seeded random option combinations on natural video, through both decoders.
 *
 * Each seed draws a whole set of options (preset, tuning and profile,
 * frame types, B frames and pyramid, references, partitions, motion
 * search, trellis, psy, weighted prediction, direct mode, interlacing,
 * constrained intra, intra refresh, slices, threads, forced types and QPs
 * as a qpfile gives them, entropy coder, rate control, VBV, zones, AQ,
 * MB-tree, deblocking, levels, VUI and more), encodes a short natural clip with them and
 * requires either a refusal with a message or a stream that FFmpeg and the
 * reference decoder decode to the encoder's own reconstruction, with no
 * internal-error line; with VBV and threads under the deterministic
 * setting it runs twice and must write the same bytes both times.  Every
 * case runs in a child process, so a crash is reported with its seed like
 * any other failure.
 *
 * The seed's remainder by the number of families picks one family whose
 * options the case always has, so any run of consecutive seeds as long as
 * the family list covers them all.  CI runs three such rounds; a longer run:
 *
 *     make random-options SEEDS=500 [FIRST=1000] [JOBS=6]
 *
 * and one seed again, with its options pared down to the fewest that still
 * fail the same way (SHRINK=1):
 *
 *     make random-options FIRST=1234 SEEDS=1 SHRINK=1
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "oracle.h"

namespace {

using oracle::Natural;

/* The families of coding modes that a seed guarantees. */
const char *const families[] = {
    "interlaced+frame-threads", "strict-pyramid", "normal-pyramid", "pyramid+direct", "intra-refresh",
    "constrained-intra", "forced-types", "cavlc", "slices", "vbv", "frame-threads", "free",
};
const int family_count = (int)(sizeof(families) / sizeof(families[0]));
const int ci_seeds = 3 * family_count;  /* seeds 0 .. ci_seeds - 1 */

/* A small generator of our own, so a seed draws the same options with any
 * standard library. */
struct Rng
{
    uint64_t s;
    /* neighbouring seeds must not give shifted copies of one sequence */
    explicit Rng(uint32_t seed) : s(mix(mix(seed + 0x2545F4914F6CDD1Dull))) {}
    static uint64_t mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t next()
    {
        s += 0x9E3779B97F4A7C15ull;
        return (uint32_t)(mix(s) >> 32);
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
    bool chance(int percent) { return (int)(next() % 100) < percent; }
    template <typename T, size_t N> const T &pick(const T (&list)[N]) { return list[next() % N]; }
};

struct Forced
{
    int frame;
    int type;
    int qp;  /* -1: none */
};

/* The automatic timebase of a v2 timecode file in thirds of a millisecond
 * on a 2997/125 fps clip: one frame lasts about a million ticks. */
const int timecode_timebase = 13861000;

struct Draw
{
    uint32_t seed = 0;
    const char *family = "";
    Natural clip = Natural::Ball;
    int frames = 0;
    std::string preset, tune, profile;
    oracle::Options options;
    std::vector<Forced> forced;
    bool b_two_pass = false;    /* a first pass writes statistics that a second reads */
    std::vector<int64_t> pts;   /* timestamps as a timecode file gives them; empty: frame n at n */

    /* sets an option, replacing an earlier value of the same one */
    void set(const std::string &name, const std::string &value = "")
    {
        for (auto &o : options)
            if (o.first == name)
            {
                o.second = value;
                return;
            }
        options.push_back({name, value});
    }
    void drop(const std::string &name)
    {
        for (size_t i = 0; i < options.size(); i++)
            if (options[i].first == name)
                options.erase(options.begin() + (long)i--);
    }

    /* The options as a command line, and the forced types as qpfile lines. */
    std::string text() const
    {
        std::string s;
        if (!preset.empty())
            s += " --preset " + preset;
        if (!tune.empty())
            s += " --tune " + tune;
        for (const auto &o : options)
            s += " --" + o.first + (o.second.empty() ? "" : " " + o.second);
        if (!profile.empty())
            s += " --profile " + profile;
        s += " --frames " + std::to_string(frames);
        if (!forced.empty())
        {
            s += "  qpfile:";
            for (const Forced &f : forced)
                s += std::string(" \"") + std::to_string(f.frame) + " " + "?IiPBb"[f.type] + " " + std::to_string(f.qp) + "\"";
        }
        if (b_two_pass)
            s += "  two passes";
        if (!pts.empty())
        {
            s += "  timestamps at 1/" + std::to_string(timecode_timebase) + ":";
            for (int64_t t : pts)
                s += " " + std::to_string(t);
        }
        return s.substr(1);
    }
};

std::string num(double v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

Draw draw(uint32_t seed)
{
    Rng rng(seed);
    Draw d;
    d.seed = seed;
    const int family = (int)(seed % (uint32_t)family_count);
    d.family = families[family];
    static const Natural clips[] = {Natural::Ball, Natural::Cockatoo, Natural::Bike, Natural::Phone,
                                    Natural::SceneCut};
    d.clip = rng.pick(clips);
    d.frames = std::min(rng.range(10, 20), oracle::natural_max_frames(d.clip));

    /* the baseline: a preset, a tuning and a profile now and then */
    static const char *const presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                          "medium",    "slow",      "slower",   "veryslow"};
    static const char *const tunes[] = {"film", "animation", "grain", "stillimage", "psnr",
                                        "ssim", "fastdecode", "zerolatency", "touhou"};
    static const char *const profiles[] = {"baseline", "main", "high"};
    if (rng.chance(30))
        d.preset = rng.chance(3) ? "placebo" : rng.pick(presets);
    if (rng.chance(15))
        d.tune = rng.pick(tunes);
    if (rng.chance(10))
        d.profile = rng.pick(profiles);

    /* frame types */
    static const char *const keyints[] = {"1", "4", "8", "12", "25", "250", "100000"};
    if (rng.chance(30))
        d.set("keyint", rng.pick(keyints));
    if (rng.chance(10))
        d.set("min-keyint", std::to_string(rng.range(1, 10)));
    static const int scenecuts[] = {0, 20, 40, 80};
    if (rng.chance(15))
        d.set("scenecut", std::to_string(rng.pick(scenecuts)));
    if (rng.chance(40))
        d.set("bframes", std::to_string(rng.chance(5) ? 16 : rng.range(0, 5)));
    if (rng.chance(30))
        d.set("b-adapt", std::to_string(rng.range(0, 2)));
    if (rng.chance(10))
        d.set("b-bias", std::to_string(rng.range(-30, 30)));
    static const char *const pyramids[] = {"none", "strict", "normal"};
    if (rng.chance(30))
        d.set("b-pyramid", rng.pick(pyramids));
    if (rng.chance(40))
        d.set("ref", std::to_string(rng.range(1, 8)));

    /* analysis */
    static const char *const partitions[] = {"none", "all", "i4x4", "i8x8", "p8x8,b8x8,i4x4,i8x8",
                                             "p8x8,p4x4,b8x8,i4x4", "i4x4,i8x8,b8x8"};
    if (rng.chance(25))
        d.set("partitions", rng.pick(partitions));
    if (rng.chance(15))
        d.set(rng.chance(50) ? "8x8dct" : "no-8x8dct");
    if (rng.chance(35))
        d.set("subme", std::to_string(rng.range(0, 11)));
    static const char *const mes[] = {"dia", "hex", "umh", "esa", "tesa"};
    if (rng.chance(25))
        d.set("me", rng.pick(mes));
    if (rng.chance(15))
        d.set("merange", std::to_string(rng.range(4, 32)));
    if (rng.chance(25))
        d.set("trellis", std::to_string(rng.range(0, 2)));
    if (rng.chance(10))
        d.set("no-psy");
    if (rng.chance(20))
        d.set("psy-rd", num(rng.range(0, 20) / 10.0) + ":" + num(rng.range(0, 10) / 10.0));
    if (rng.chance(30))
        d.set("weightp", std::to_string(rng.range(0, 2)));
    if (rng.chance(10))
        d.set("no-weightb");
    static const char *const directs[] = {"none", "spatial", "temporal", "auto"};
    if (rng.chance(30))
        d.set("direct", rng.pick(directs));
    if (rng.chance(10))
        d.set("no-mixed-refs");
    if (rng.chance(10))
        d.set("no-chroma-me");
    if (rng.chance(10))
        d.set("no-fast-pskip");
    if (rng.chance(10))
        d.set("no-dct-decimate");
    if (rng.chance(8))
        d.set("deadzone-inter", std::to_string(rng.range(0, 32)));
    if (rng.chance(8))
        d.set("deadzone-intra", std::to_string(rng.range(0, 32)));
    if (rng.chance(10))
        d.set("nr", std::to_string(rng.range(0, 1000)));
    if (rng.chance(10))
        d.set("chroma-qp-offset", std::to_string(rng.range(-6, 6)));
    if (rng.chance(8))
        d.set("cqm", rng.chance(50) ? "flat" : "jvt");

    /* picture structure and slices */
    if (rng.chance(10))
        d.set(rng.chance(50) ? "tff" : "bff");
    if (rng.chance(8))
        d.set("constrained-intra");
    if (rng.chance(8))
        d.set("intra-refresh");
    if (rng.chance(15))
        d.set("slices", std::to_string(rng.range(2, 4)));
    if (rng.chance(5))
        d.set("slice-max-mbs", std::to_string(rng.range(20, 120)));
    if (rng.chance(5))
        d.set("slice-max-size", std::to_string(rng.range(400, 1500)));
    if (rng.chance(10))
        d.set("no-cabac");
    if (rng.chance(15))
    {
        if (rng.chance(25))
            d.set("no-deblock");
        else
            d.set("deblock", std::to_string(rng.range(-3, 3)) + ":" + std::to_string(rng.range(-3, 3)));
    }

    /* threads */
    d.set("threads", std::to_string(rng.chance(50) ? 1 : rng.range(2, 6)));
    if (rng.chance(10))
        d.set("sliced-threads");
    if (rng.chance(10))
        d.set("sync-lookahead", std::to_string(rng.range(0, 4)));
    if (rng.chance(5))
        d.set("non-deterministic");
    if (rng.chance(5))
        d.set("mvrange-thread", std::to_string(rng.range(1, 32)));

    /* rate control */
    switch (rng.range(0, 3))
    {
    case 0: d.set("qp", std::to_string(rng.chance(5) ? 0 : rng.range(10, 51))); break;
    case 1: d.set("bitrate", std::to_string(rng.range(100, 3000))); break;
    case 2: d.set("crf", num(rng.range(150, 380) / 10.0)); break;
    default: break; /* the default CRF */
    }
    if (rng.chance(15))
    {
        const int maxrate = rng.range(200, 3000);
        d.set("vbv-maxrate", std::to_string(maxrate));
        d.set("vbv-bufsize", std::to_string(maxrate * rng.range(1, 20) / 10));
        if (rng.chance(30))
            d.set("vbv-init", num(rng.range(1, 9) / 10.0));
        if (rng.chance(30))
            d.set("crf-max", num(rng.range(250, 450) / 10.0));
    }
    if (rng.chance(10))
        d.set("qpmin", std::to_string(rng.range(0, 20)));
    if (rng.chance(10))
        d.set("qpmax", std::to_string(rng.range(35, 51)));
    if (rng.chance(8))
        d.set("qpstep", std::to_string(rng.range(1, 10)));
    if (rng.chance(8))
        d.set("ipratio", num(rng.range(100, 200) / 100.0));
    if (rng.chance(8))
        d.set("pbratio", num(rng.range(100, 200) / 100.0));
    if (rng.chance(8))
        d.set("qcomp", num(rng.range(0, 10) / 10.0));
    if (rng.chance(20))
        d.set("aq-mode", std::to_string(rng.range(0, 2)));
    if (rng.chance(10))
        d.set("aq-strength", num(rng.range(2, 20) / 10.0));
    if (rng.chance(15))
        d.set("no-mbtree");
    if (rng.chance(20))
        d.set("rc-lookahead", std::to_string(rng.range(0, 40)));

    if (rng.chance(5))
        d.set("ratetol", num(rng.range(1, 40) / 10.0));
    if (rng.chance(5))
        d.set("qblur", num(rng.range(0, 10) / 10.0));
    if (rng.chance(5))
        d.set("cplxblur", num(rng.range(0, 40)));
    static const char *const zones[] = {"0,4,q=20", "2,8,b=0.5", "0,3,q=40/5,12,b=2", "4,9,q=25"};
    if (rng.chance(6))
        d.set("zones", rng.pick(zones));

    /* stream packaging, video usability information, the rest */
    if (rng.chance(8))
        d.set("aud");
    if (rng.chance(5))
        d.set("sps-id", std::to_string(rng.range(0, 31)));
    if (rng.chance(5))
        d.set("pic-struct");
    if (rng.chance(5))
        d.set("repeat-headers");
    static const char *const levels[] = {"3", "3.1", "4.1", "5.1"};
    if (rng.chance(5))
        d.set("level", rng.pick(levels));
    if (rng.chance(5))
    {
        static const char *const overscans[] = {"undef", "show", "crop"};
        static const char *const formats[] = {"component", "pal", "ntsc", "secam", "mac", "undef"};
        static const char *const colours[] = {"bt709", "bt470bg", "smpte170m", "undef"};
        d.set("overscan", rng.pick(overscans));
        d.set("videoformat", rng.pick(formats));
        d.set("fullrange", rng.chance(50) ? "on" : "off");
        d.set("colorprim", rng.pick(colours));
        d.set("transfer", rng.pick(colours));
        d.set("colormatrix", rng.pick(colours));
        d.set("chromaloc", std::to_string(rng.range(0, 5)));
        d.set("sar", rng.chance(50) ? "4:3" : "16:11");
    }
    if (rng.chance(5))
        d.set("fps", rng.chance(50) ? "30000/1001" : "50");
    if (rng.chance(5))
        d.set(rng.chance(50) ? "psnr" : "ssim");
    if (rng.chance(5))
        d.set("no-asm");

    /* forced types and QPs, as a qpfile gives them */
    auto force_some = [&](int percent) {
        for (int n = 0; n < d.frames; n++)
            if (rng.chance(percent))
                d.forced.push_back({n, rng.range(OVRA_TYPE_IDR, OVRA_TYPE_B), rng.chance(50) ? rng.range(10, 45) : -1});
    };
    if (rng.chance(8))
        force_some(15);

    /* and the family's own options, over whatever was drawn */
    switch (family)
    {
    case 0:
        d.set(rng.chance(50) ? "tff" : "bff");
        d.set("threads", std::to_string(rng.range(2, 4)));
        d.drop("sliced-threads");
        /* short search ranges and thread ranges set by hand: together
         * they keep the fewest rows between the threads, which the methods
         * that step furthest from their start reach first */
        if (rng.chance(50))
        {
            d.set("merange", std::to_string(rng.range(4, 8)));
            if (rng.chance(50))
                d.set("me", rng.pick(mes));
        }
        if (rng.chance(40))
            d.set("mvrange-thread", std::to_string(rng.chance(60) ? rng.range(1, 8) : rng.range(9, 32)));
        break;
    case 1:
    case 2:
        d.set("b-pyramid", family == 1 ? "strict" : "normal");
        d.set("weightp", "0");
        d.set("bframes", std::to_string(rng.range(2, 4)));
        break;
    case 3:
        d.set("b-pyramid", rng.chance(50) ? "strict" : "normal");
        d.set("direct", rng.chance(50) ? "temporal" : "auto");
        d.set("bframes", std::to_string(rng.range(2, 4)));
        break;
    case 4: d.set("intra-refresh"); break;
    case 5: d.set("constrained-intra"); break;
    case 6:
        d.forced.clear();
        force_some(20);
        /* mostly a frame 0 that cannot start a stream */
        if (!d.forced.empty() && d.forced[0].frame == 0)
            d.forced.erase(d.forced.begin());
        d.forced.insert(d.forced.begin(), {0, rng.range(rng.chance(15) ? OVRA_TYPE_IDR : OVRA_TYPE_I, OVRA_TYPE_B),
                                           rng.chance(40) ? rng.range(15, 40) : -1});
        break;
    case 7: d.set("no-cabac"); break;
    case 8:
        if (rng.chance(60))
            d.set("slices", std::to_string(rng.range(2, 4)));
        else
            d.set(rng.chance(50) ? "slice-max-mbs" : "slice-max-size",
                  std::to_string(rng.range(40, 400) * (rng.chance(50) ? 1 : 4)));
        if (rng.chance(50))
            d.set("sliced-threads");
        break;
    case 9: {
        const int maxrate = rng.range(200, 2000);
        d.set("vbv-maxrate", std::to_string(maxrate));
        d.set("vbv-bufsize", std::to_string(maxrate * rng.range(2, 20) / 10));
        if (rng.chance(40))
            d.set("nal-hrd", rng.chance(50) ? "vbr" : "cbr");
        /* with frame or slice threads, whose runs must repeat bit for bit */
        if (rng.chance(50))
        {
            d.set("threads", std::to_string(rng.range(2, 6)));
            if (rng.chance(25))
                d.set("sliced-threads");
            else
                d.drop("sliced-threads");
        }
        break;
    }
    case 10:
        d.set("threads", std::to_string(rng.range(2, 6)));
        d.drop("sliced-threads");
        break;
    default: break;
    }

    /* two passes, now and then with a slice size limit or timestamps in a
     * fine timebase */
    if (rng.chance(8))
    {
        d.b_two_pass = true;
        d.drop("qp");
        d.drop("crf");
        d.set("bitrate", std::to_string(rng.range(100, 3000)));
        if (rng.chance(50))
            d.set("slice-max-size", std::to_string(rng.range(100, 1500)));
        if (rng.chance(50))
        {
            static const double gaps_ms[] = {1, 20, 33.367, 40, 41.708, 100};
            d.set("fps", "2997/125");
            double ms = 0;
            for (int n = 0; n < d.frames; n++, ms += rng.pick(gaps_ms))
                d.pts.push_back(llround(ms * timecode_timebase / 1000));
        }
    }
    return d;
}

/* What one case came to. */
struct Outcome
{
    bool pass = false;
    bool refused = false;
    std::string error;  /* what went wrong; for a refusal, its message */
};

oracle::Check check_of(const Draw &d)
{
    oracle::Check check;
    if (!d.forced.empty())
    {
        const std::vector<Forced> forced = d.forced;
        check.frame_type = [forced](int n) {
            for (const Forced &f : forced)
                if (f.frame == n)
                    return f.type;
            return OVRA_TYPE_AUTO;
        };
        check.frame_qp = [forced](int n) {
            for (const Forced &f : forced)
                if (f.frame == n)
                    return f.qp;
            return -1;
        };
    }
    if (!d.pts.empty())
    {
        const std::vector<int64_t> pts = d.pts;
        check.frame_pts = [pts](int n) { return pts[n]; };
    }
    return check;
}

/* A parameter record that releases the text the option parser copies for
 * it (the draw's only text option is the zones). */
struct Params : ovra_param_t
{
    Params() { ovra_param_default(this); }
    ~Params() { free(rc.psz_zones); }
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;
};

/* The parameters as the command line builds them: preset and tuning, the
 * options, the profile.  False, with the outcome set, when that already
 * decides the case. */
bool build_params(const Draw &d, ovra_param_t &p, Outcome &o)
{
    if (ovra_param_apply_preset(&p, d.preset.empty() ? nullptr : d.preset.c_str(),
                                d.tune.empty() ? nullptr : d.tune.c_str()) < 0)
    {
        o.error = "the preset or tuning was rejected";
        return false;
    }
    p.i_threads = 1;
    for (const auto &opt : d.options)
        if (ovra_param_parse(&p, opt.first.c_str(), opt.second.empty() ? nullptr : opt.second.c_str()) != 0)
        {
            o.error = "the parser rejected --" + opt.first + " " + opt.second;
            return false;
        }
    if (!d.profile.empty() && ovra_param_apply_profile(&p, d.profile.c_str()) < 0)
    {
        /* a profile that cannot hold the options says so and refuses */
        o.pass = o.refused = true;
        o.error = "profile " + d.profile + " cannot hold the options";
        return false;
    }
    return true;
}

Outcome outcome_of(const oracle::Result &r)
{
    Outcome o;
    if (r.refused)
    {
        o.refused = true;
        o.pass = !r.log.empty();
        /* the refusal's message, for the verbose listing */
        o.error = o.pass ? r.log : "the encoder refused the options without a message";
        return o;
    }
    o.pass = r.ok();
    if (!o.pass)
        o.error = r.error.empty() ? "failed without a message" : r.error;
    return o;
}

/* VBV with threads must write the same bytes again under the deterministic
 * setting: the final pass of such a case runs twice. */
bool runs_twice(const ovra_param_t &p)
{
    return p.i_threads != 1 && p.b_deterministic && p.rc.i_vbv_bufsize > 0;
}

/* The first run's outcome, failed when the second wrote other bytes. */
Outcome outcome_of_two(const oracle::Result &first, const oracle::Result &second)
{
    Outcome o = outcome_of(first);
    if (o.pass && !o.refused && second.stream != first.stream)
    {
        o.pass = false;
        o.error = "a second run wrote another stream (" + std::to_string(second.bytes) + " bytes, the first " +
                  std::to_string(first.bytes) + ")";
    }
    return o;
}

/* The statistics file of a two-pass case. */
std::string stats_name(const Draw &d)
{
    return "/tmp/ovra_random_" + std::to_string(getpid()) + "_" + std::to_string(d.seed) + ".stats";
}

/* Where a case stands: its pass, and the final pass's first run while a
 * case that must repeat its bytes runs it again. */
struct CaseRun
{
    int pass = 0;               /* 1 or 2 of a two-pass case, 0 for the only one */
    bool twice = false;         /* the final pass runs twice */
    bool repeated = false;      /* its second run has started */
    oracle::Result first;
};

/* Starts the case's current pass in a child process; false, with the
 * outcome set, when its parameters decide the case. */
bool start_pass(const Draw &d, CaseRun &cr, const oracle::Clip &clip, oracle::Child &child, Outcome &o)
{
    Params p;
    if (!build_params(d, p, o))
        return false;
    const std::string stats = stats_name(d);
    if (cr.pass)
    {
        p.rc.b_stat_write = cr.pass == 1;
        p.rc.b_stat_read = cr.pass == 2;
        p.rc.psz_stat_in = p.rc.psz_stat_out = const_cast<char *>(stats.c_str());
        if (cr.pass == 1)
            ovra_param_apply_fast_first_pass(&p);
    }
    if (!d.pts.empty())
    {
        /* as the program sets them for a timecode file, over any tuning */
        p.i_timebase_num = 1;
        p.i_timebase_den = timecode_timebase;
        p.b_vfr_input = 1;
    }
    cr.twice = runs_twice(p);
    child = oracle::start_isolated(p, clip, check_of(d));
    return true;
}

/* What a finished run came to; true when the case goes on, with its next
 * run started into child. */
bool finish_pass(const Draw &d, CaseRun &cr, const oracle::Clip &clip, oracle::Child &child, Outcome &o)
{
    oracle::Result r = oracle::finish_isolated(child);
    o = cr.repeated ? outcome_of_two(cr.first, r) : outcome_of(r);
    /* a second pass may refuse the options (as a single pass would) or a
     * target below what the statistics allow, but must read them */
    auto about_the_statistics = [](const std::string &log) {
        for (const char *word : {"stats", "statistics", "1st pass", "first pass", "MB-tree"})
            if (log.find(word) != std::string::npos)
                return true;
        return false;
    };
    if (cr.pass == 2 && o.refused && about_the_statistics(o.error))
    {
        o.pass = false;
        o.error = "the second pass refused the first pass's statistics: " + o.error;
    }
    if (cr.pass == 1 && o.pass && !o.refused)
    {
        cr.pass = 2;
        if (start_pass(d, cr, clip, child, o))
            return true;
    }
    else if (cr.twice && !cr.repeated && o.pass && !o.refused)
    {
        cr.repeated = true;
        cr.first = std::move(r);
        if (start_pass(d, cr, clip, child, o))
            return true;
    }
    if (cr.pass && !o.pass)
        o.error += " (pass " + std::to_string(cr.pass) + ")";
    if (d.b_two_pass)
        for (const char *ext : {"", ".temp", ".mbtree", ".mbtree.temp"})
            unlink((stats_name(d) + ext).c_str());
    return false;
}

/* One case, its encodes in child processes. */
Outcome run_isolated(const Draw &d, const oracle::Clip &clip)
{
    Outcome o;
    CaseRun cr;
    cr.pass = d.b_two_pass;
    oracle::Child child;
    if (start_pass(d, cr, clip, child, o))
        while (finish_pass(d, cr, clip, child, o))
        {
        }
    return o;
}

oracle::Clip clip_of(const Draw &d)
{
    return oracle::natural_clip(d.clip, d.frames);
}

/* Tells failures of one kind from others: the first clause of FFmpeg's
 * side and of the reference decoder's, frame numbers and positions taken
 * out. */
std::string failure_kind(const std::string &error)
{
    auto clause = [](const std::string &text) {
        std::string out;
        for (char ch : text.substr(0, text.find_first_of(";:(\n")))
            if (!isdigit((unsigned char)ch) && !(ch == ' ' && (out.empty() || out.back() == ' ')))
                out += ch;
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    std::string kind = clause(error);
    const size_t jm = error.find("the reference decoder");
    if (jm != std::string::npos && jm > 0)
    {
        /* its complaint, or what it got wrong */
        const size_t colon = error.find(": ", jm);
        const std::string side = clause(error.substr(jm));
        kind += " | " + side;
        if (side.find("exited") != std::string::npos && colon != std::string::npos)
            kind += ": " + clause(error.substr(colon + 2));
    }
    return kind;
}

/* Which of the known faulty mode families the final settings hold, to
 * tell their failures from new ones. */
std::string suspects(const Draw &d)
{
    Params p;
    Outcome ignored;
    std::string s;
    auto add = [&](const char *name) { s += (s.empty() ? "" : ", ") + std::string(name); };
    if (!build_params(d, p, ignored))
        return "settings not built";
    const bool b_pyramid = p.i_bframes >= 2 && (p.i_b_pyramid != OVRA_B_PYRAMID_NONE || p.b_intra_refresh);
    if (p.b_interlaced && p.i_threads != 1 && !p.b_sliced_threads)
        add("interlaced+frame-threads");
    if (b_pyramid && (p.i_b_pyramid == OVRA_B_PYRAMID_STRICT || p.b_intra_refresh) &&
        (p.analyse.i_weightp == OVRA_WEIGHTP_NONE || p.b_interlaced || p.i_frameref == 1 || p.b_intra_refresh))
        add("strict-pyramid unmarked B reference");
    if (b_pyramid && (p.analyse.i_direct == OVRA_DIRECT_TEMPORAL || p.analyse.i_direct == OVRA_DIRECT_AUTO))
        add("pyramid+temporal/auto direct");
    if (p.b_intra_refresh)
        add("intra-refresh");
    if (p.b_constrained_intra)
        add("constrained-intra");
    if (!d.forced.empty() && d.forced[0].frame == 0 && d.forced[0].type != OVRA_TYPE_IDR)
        add("frame 0 forced non-IDR");
    return s.empty() ? "none of the known families" : s;
}

/* Takes options, forced types, preset, tuning and profile away one at a
 * time while the case still fails the same way. */
Draw shrink(Draw d, const std::string &kind)
{
    bool b_changed = true;
    auto still_fails = [&](const Draw &t) {
        Outcome o = run_isolated(t, clip_of(t));
        return !o.pass && failure_kind(o.error) == kind;
    };
    while (b_changed)
    {
        b_changed = false;
        for (int i = (int)d.options.size() - 1; i >= 0; i--)
        {
            Draw t = d;
            t.options.erase(t.options.begin() + i);
            if (still_fails(t))
            {
                d = t;
                b_changed = true;
            }
        }
        for (int i = (int)d.forced.size() - 1; i >= 0; i--)
        {
            Draw t = d;
            t.forced.erase(t.forced.begin() + i);
            if (still_fails(t))
            {
                d = t;
                b_changed = true;
            }
        }
        for (std::string Draw::*field : {&Draw::preset, &Draw::tune, &Draw::profile})
            if (!(d.*field).empty())
            {
                Draw t = d;
                t.*field = "";
                if (still_fails(t))
                {
                    d = t;
                    b_changed = true;
                }
            }
    }
    /* and the fewest frames */
    while (d.frames > 2)
    {
        Draw t = d;
        t.frames = d.frames - 1;
        if (!still_fails(t))
            break;
        d = t;
    }
    return d;
}

std::string describe(const Draw &d)
{
    return "seed " + std::to_string(d.seed) + " [" + d.family + "] on " + oracle::natural_name(d.clip) + ": " + d.text();
}

/* The fixed seeds of CI: three rounds of every family. */
class RandomOptions : public ::testing::TestWithParam<int>
{
};

TEST_P(RandomOptions, DecodeToTheDumpOrAreRefused)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const Draw d = draw((uint32_t)GetParam());
    const oracle::Clip clip = clip_of(d);
    ASSERT_FALSE(clip.empty()) << describe(d);
    const Outcome o = run_isolated(d, clip);
    EXPECT_TRUE(o.pass) << describe(d) << "\n" << o.error
                        << "\nreplay: make random-options FIRST=" << d.seed << " SEEDS=1 SHRINK=1";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOptions, ::testing::Range(0, ci_seeds));

/* Every family appears in the fixed seeds with its options, and a seed
 * always draws the same case. */
TEST(RandomOptionsDraw, CoversEveryFamilyAndRepeats)
{
    std::map<std::string, int> seen;
    bool b_interlaced_threads = false, b_frame0_forced = false, b_temporal_pyramid = false;
    for (int seed = 0; seed < ci_seeds; seed++)
    {
        const Draw d = draw((uint32_t)seed);
        EXPECT_EQ(d.text(), draw((uint32_t)seed).text());
        EXPECT_GE(d.frames, 10);
        EXPECT_LE(d.frames, 20);
        seen[d.family]++;
        std::string t = " ";
        t.append(d.text()).append(" ");
        b_interlaced_threads |= (t.find(" --tff ") != std::string::npos || t.find(" --bff ") != std::string::npos) &&
                                t.find(" --threads 1 ") == std::string::npos;
        b_frame0_forced |= !d.forced.empty() && d.forced[0].frame == 0;
        b_temporal_pyramid |= t.find("--direct temporal") != std::string::npos && t.find("--b-pyramid ") != std::string::npos;
    }
    EXPECT_EQ((int)seen.size(), family_count);
    for (const auto &f : seen)
        EXPECT_EQ(f.second, ci_seeds / family_count) << f.first;
    EXPECT_TRUE(b_interlaced_threads);
    EXPECT_TRUE(b_frame0_forced);
    EXPECT_TRUE(b_temporal_pyramid);
}

/* The long run: OVRA_RANDOM_SEEDS cases from OVRA_RANDOM_FIRST (default
 * 1000), OVRA_RANDOM_JOBS at a time; OVRA_RANDOM_SHRINK=1 pares the first
 * failure of each kind down, OVRA_RANDOM_VERBOSE=1 lists the cases that
 * passed too.  Skips unless OVRA_RANDOM_SEEDS is set. */
TEST(RandomOptionsRun, SeedRangeFromTheEnvironment)
{
    const char *seeds_env = getenv("OVRA_RANDOM_SEEDS");
    if (!seeds_env || atoi(seeds_env) <= 0)
        GTEST_SKIP() << "set OVRA_RANDOM_SEEDS (make random-options SEEDS=n) for a long run";
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const int count = atoi(seeds_env);
    const char *first_env = getenv("OVRA_RANDOM_FIRST");
    const uint32_t first = first_env ? (uint32_t)strtoul(first_env, nullptr, 10) : 1000;
    const char *jobs_env = getenv("OVRA_RANDOM_JOBS");
    const int jobs = std::max(1, jobs_env ? atoi(jobs_env) : 4);
    const char *shrink_env = getenv("OVRA_RANDOM_SHRINK");
    const bool b_shrink = shrink_env && atoi(shrink_env) > 0;
    const char *verbose_env = getenv("OVRA_RANDOM_VERBOSE");
    const bool b_verbose = verbose_env && atoi(verbose_env) > 0;

    std::vector<Draw> draws;
    for (int i = 0; i < count; i++)
        draws.push_back(draw(first + (uint32_t)i));
    /* cut every clip here once, so the children only read them */
    for (const Draw &d : draws)
        ASSERT_FALSE(clip_of(d).empty()) << describe(d);

    std::vector<Outcome> outcomes(draws.size());
    std::vector<std::pair<size_t, oracle::Child>> running;
    std::vector<CaseRun> runs(draws.size());
    size_t next = 0;
    while (next < draws.size() || !running.empty())
    {
        while (next < draws.size() && (int)running.size() < jobs)
        {
            const Draw &d = draws[next];
            oracle::Child child;
            runs[next].pass = d.b_two_pass;
            if (start_pass(d, runs[next], clip_of(d), child, outcomes[next]))
                running.push_back({next, child});
            next++;
        }
        if (running.empty())
            continue;
        /* read from whichever child has written; collect those that ended */
        std::vector<pollfd> fds;
        for (auto &r : running)
            fds.push_back({r.second.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        for (size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents && running[i].second.read_some())
            {
                const size_t k = running[i].first;
                if (!finish_pass(draws[k], runs[k], clip_of(draws[k]), running[i].second, outcomes[k]))
                    running.erase(running.begin() + (long)i);
            }
    }

    /* failures grouped by the known families their settings hold, then by kind */
    std::map<std::string, std::map<std::string, std::vector<size_t>>> by_family;
    int passed = 0, refused = 0, failed = 0;
    for (size_t i = 0; i < draws.size(); i++)
    {
        const Outcome &o = outcomes[i];
        if (o.pass)
        {
            if (b_verbose)
                printf("pass%s: %s\n%s", o.refused ? " (refused)" : "", describe(draws[i]).c_str(),
                       o.refused ? ("  " + o.error.substr(0, o.error.find('\n')) + "\n").c_str() : "");
            passed++;
            refused += o.refused;
            continue;
        }
        failed++;
        by_family[suspects(draws[i])][failure_kind(o.error)].push_back(i);
        ADD_FAILURE() << describe(draws[i]) << "\n" << o.error;
    }
    printf("random options: %d cases, seeds %u..%u: %d passed (%d of them refused), %d failed\n", count, first,
           first + (uint32_t)count - 1, passed, refused, failed);
    for (const auto &f : by_family)
        for (const auto &k : f.second)
        {
            printf("  [%s] %zu x %s\n", f.first.c_str(), k.second.size(), k.first.c_str());
            std::string seeds;
            for (size_t i : k.second)
                seeds.append(" ").append(std::to_string(draws[i].seed));
            printf("    seeds:%s\n", seeds.c_str());
            if (b_shrink)
            {
                const Draw &d = draws[k.second[0]];
                const Draw small = shrink(d, k.first);
                printf("    smallest (seed %u, %s): %s\n      holds: %s\n", d.seed, oracle::natural_name(d.clip),
                       small.text().c_str(), suspects(small).c_str());
                printf("    error: %s\n", run_isolated(small, clip_of(small)).error.c_str());
            }
        }
}

} // namespace
