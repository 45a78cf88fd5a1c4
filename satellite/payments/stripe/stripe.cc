/*
 * Builds the package's errors, metric scope and promotion tables as one object on first access and
 * hands out const references into it. Each accessor goes through Get, so calling one before Init
 * triggers the same construction.
 */
#include "satellite/payments/stripe/stripe.h"

#include "platform/metrics/metrics.h"

namespace stripe {
namespace {

// Coupons are made first because each promotion code holds a pointer to its coupon. The maps then
// copy pointers, not records: looking up "promo1" or "p1" reaches the same object, whose coupon is
// also the "c1" entry.
PromoTables BuildPromoTables() {
  auto coupon = [](std::string id, std::optional<int64_t> amount, std::string currency, std::optional<double> percent,
                   std::string name) {
    return std::make_shared<const Coupon>(Coupon{std::move(id), amount, std::move(currency), percent, std::move(name)});
  };
  // A coupon sets either an amount or a percentage: c1 takes off 500 cents, c2 takes off 50
  // percent and so has no currency.
  auto c1 = coupon("c1", 500, "usd", std::nullopt, "Test Promo Code 1");
  auto c2 = coupon("c2", std::nullopt, "", 50.0, "Test Promo Code 2");
  auto c3 = coupon("c3", 100, "usd", std::nullopt, "Test Promo Code 3");
  auto p1 = std::make_shared<const PromotionCode>(PromotionCode{"p1", "promo1", c1});
  auto p2 = std::make_shared<const PromotionCode>(PromotionCode{"p2", "promo2", c2});
  auto p3 = std::make_shared<const PromotionCode>(PromotionCode{"p3", "promo3", c3});
  PromoTables t;
  t.by_code = {{"promo1", p1}, {"promo2", p2}, {"promo3", p3}};
  t.by_id = {{"p1", p1}, {"p2", p2}};
  t.coupons = {{"c1", c1}, {"c2", c2}, {"c3", c3}};
  return t;
}

struct State {
  errs::Error no_customer = kError.New("customer doesn't exist");
  errs::Error license_exists = kError.New("invoice license record already exists");
  errs::Error license_duplicate = kError.New("duplicate invoice license record in batch");
  errs::Error project_exists = kError.New("invoice project record already exists");
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/payments/stripe");
  PromoTables promos = BuildPromoTables();
};

// Never deleted, so the returned references hold until the process ends.
const State& Get() {
  static const State* s = new State();
  return *s;
}

}  // namespace

const errs::Error& ErrNoCustomer() { return Get().no_customer; }
const errs::Error& ErrInvoiceLicenseRecordExists() { return Get().license_exists; }
const errs::Error& ErrDuplicateInvoiceLicenseInBatch() { return Get().license_duplicate; }
const errs::Error& ErrProjectRecordExists() { return Get().project_exists; }
const PromoTables& PromoCodes() { return Get().promos; }
void Init() { Get(); }

}  // namespace stripe
