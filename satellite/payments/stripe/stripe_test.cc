/*
 * Checks how the built-in promotion tables link to each other and that the package's errors belong
 * to its error class.
 */
#include "satellite/payments/stripe/stripe.h"

#include <gtest/gtest.h>

namespace stripe {
namespace {

TEST(Stripe, PromotionCodeTablesShareTheirRecords) {
  Init();
  const auto& t = PromoCodes();
  ASSERT_EQ(t.by_code.size(), 3u);
  ASSERT_EQ(t.by_id.size(), 2u);
  ASSERT_EQ(t.coupons.size(), 3u);
  EXPECT_FALSE(t.by_id.contains("p3"));
  // Comparing shared pointers tests identity, so an equal but separate copy of the record would
  // fail here.
  EXPECT_EQ(t.by_code.at("promo1"), t.by_id.at("p1"));
  EXPECT_EQ(t.by_code.at("promo2")->Coupon, t.coupons.at("c2"));
  EXPECT_EQ(t.coupons.at("c1")->AmountOff, 500);
  EXPECT_EQ(t.coupons.at("c1")->Currency, "usd");
  EXPECT_FALSE(t.coupons.at("c2")->AmountOff.has_value());
  EXPECT_EQ(t.coupons.at("c2")->PercentOff, 50.0);
  EXPECT_EQ(t.by_code.at("promo3")->Coupon->Name, "Test Promo Code 3");
}

TEST(Stripe, ErrorsCarryTheServiceClass) {
  Init();
  // The accessors return references into the lasting state, so taking their addresses is valid for
  // the whole loop.
  for (const errs::Error* e : {&ErrNoCustomer(), &ErrInvoiceLicenseRecordExists(), &ErrDuplicateInvoiceLicenseInBatch(),
                               &ErrProjectRecordExists()}) {
    EXPECT_TRUE(kError.Has(*e));
  }
}

}  // namespace
}  // namespace stripe
