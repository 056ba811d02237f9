#include <gtest/gtest.h>

#include "platform/exception.hpp"
#include "platform/text_number.hpp"

using namespace tessaro;
using namespace tessaro::platform;

TEST(TextNumber, LenientConversionTakesLeadingDigits)
{
    EXPECT_EQ(LenientToInt("50"), 50);
}
