// Start-up values of the payment package: its error values, metric scope and the built-in
// promotion codes of the payment provider's test client.
//
// Everything is built once by Init and read-only afterwards; the tables share their records.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/errs/errs.h"

namespace stripe {

inline constexpr errs::Class kError("stripecoinpayments service");

const errs::Error& ErrNoCustomer();                      // "customer doesn't exist"
const errs::Error& ErrInvoiceLicenseRecordExists();      // "invoice license record already exists"
const errs::Error& ErrDuplicateInvoiceLicenseInBatch();  // "duplicate invoice license record in batch"
const errs::Error& ErrProjectRecordExists();             // "invoice project record already exists"

struct Coupon {
  std::string ID;
  std::optional<int64_t> AmountOff;  // in the currency's smallest unit
  std::string Currency;
  std::optional<double> PercentOff;
  std::string Name;
};

struct PromotionCode {
  std::string ID;
  std::string Code;
  std::shared_ptr<const stripe::Coupon> Coupon;
};

struct PromoTables {
  std::map<std::string, std::shared_ptr<const PromotionCode>> by_code;  // "promo1".."promo3"
  std::map<std::string, std::shared_ptr<const PromotionCode>> by_id;    // "p1" and "p2" only
  std::map<std::string, std::shared_ptr<const Coupon>> coupons;         // "c1".."c3"
};

const PromoTables& PromoCodes();

// Builds the values above and the metric scope. Idempotent and thread-safe.
void Init();

}  // namespace stripe
