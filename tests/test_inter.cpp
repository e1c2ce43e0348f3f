/*
 * P frames end to end: streams with motion-compensated macroblocks, decoded
 * by FFmpeg's H.264 decoder, must equal the encoder's reconstruction bit for
 * bit (see oracle.h) in every setting of the P decision, and must compress
 * moving pictures far better than intra coding does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

#define SKIP_WITHOUT_ORACLE()                                         \
    do                                                                \
    {                                                                 \
        if (!oracle::available())                                     \
            GTEST_SKIP() << "built without libavcodec: cannot decode"; \
    } while (0)

/* Every frame forced to P (the encoder makes the first one IDR). */
[[maybe_unused]] int all_p(int) { return OVRA_TYPE_P; }

/* NAL unit types of an Annex B stream, in order. */
std::vector<int> nal_types(const std::vector<uint8_t> &s)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        {
            types.push_back(s[i + 3] & 31);
            i += 3;
        }
    return types;
}

TEST(InterPipeline, FirstFrameIsIdrWhateverTypeIsForced)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 48, 32, 3);
    for (int forced : {OVRA_TYPE_P, OVRA_TYPE_I})
    {
        ovra_param_t p = oracle::params({{"qp", "26"}, {"bframes", "0"}});
        oracle::Result r = oracle::encode_and_check(p, clip, [&](int) { return forced; });
        EXPECT_TRUE(r.ok()) << "forced " << forced << ": " << r.error;
        std::vector<int> types = nal_types(r.stream);
        /* parameter sets, then the IDR slice; the rest are non-IDR slices */
        ASSERT_GE(types.size(), 3u);
        size_t i = 0;
        while (i < types.size() && (types[i] == 7 || types[i] == 8 || types[i] == 6 || types[i] == 9))
            i++;
        ASSERT_LT(i, types.size());
        EXPECT_EQ(types[i], 5) << "forced " << forced;
        for (size_t k = i + 1; k < types.size(); k++)
            EXPECT_NE(types[k], 5) << "forced " << forced << ": a second IDR slice at unit " << k;
        EXPECT_NE(r.log.find("is not compatible with keyframe interval"), std::string::npos) << r.log;
    }
}

} // namespace
