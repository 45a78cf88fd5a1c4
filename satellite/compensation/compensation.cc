/*
 * Serves payout network aliases and decimal constants from one object built on first use and never
 * deleted, so returned references stay valid until exit.
 */
#include "satellite/compensation/compensation.h"

namespace compensation {
namespace {

struct State {
  // Canonical names map to themselves, so a second lookup changes nothing: zksync_era gives
  // zksync-era, which gives zksync-era again.
  std::map<std::string, std::string> payout_networks{{"eth", "eth"},
                                                     {"ethereum", "eth"},
                                                     {"zkwithdraw", "eth"},
                                                     {"zksync-era", "zksync-era"},
                                                     {"zksyncera", "zksync-era"},
                                                     {"zksync_era", "zksync-era"}};
  // Only its position identifies an entry, so inserting one in the middle shifts those after it.
  // Fractions are built from text because a double such as 0.000001875 would carry binary
  // rounding.
  std::vector<Decimal> decimals{Decimal(100),
                                Decimal(30),
                                Decimal(30),
                                Decimal(1'000'000'000),
                                Decimal(1'000'000'000'000),
                                Decimal("100"),
                                Decimal("100"),
                                Decimal("0.000001875"),
                                Decimal("1.5"),
                                Decimal("0.00"),
                                Decimal("1.5"),
                                Decimal("0.00"),
                                Decimal("1.5")};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const std::map<std::string, std::string>& PayoutNetworks() { return Get().payout_networks; }
const std::vector<Decimal>& Decimals() { return Get().decimals; }
void Init() { Get(); }

}  // namespace compensation
