/*
 * Checks that kr_isom_init_apvc returns EINVAL, leaves the pointer null, and that freeing null
 * works.
 */
#include "libnxformat/apv.h"

#include <gtest/gtest.h>

#include "libnxutil/error.h"

TEST(ApvConfig, CreationIsRefusedAndLeavesPlaceEmpty)
{
    KRAPVConfigContext *apvc = nullptr;
    EXPECT_EQ(kr_isom_init_apvc(&apvc, nullptr), NXERROR(EINVAL));
    EXPECT_EQ(apvc, nullptr);
    kr_isom_free_apvc(&apvc);
    EXPECT_EQ(apvc, nullptr);
}
