/*
 * Pins the parameter block to the first byte of the encoder context.
 */
#include <gtest/gtest.h>

#include "common/common.h"

TEST(Build, ContextStartsWithParameters)
{
    EXPECT_EQ(offsetof(ovra_encoder_t, param), 0u);
}
