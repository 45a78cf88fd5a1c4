/*
 * Turns two-letter country codes into small integers and back, and builds the read-only tables
 * made from them. The literal lists of countries go through ParseList into one function-local
 * Tables object, which the first call of Get constructs and which the accessors at the end of the
 * file then share. Text forms are views into a table computed at compile time, so they stay valid
 * independently of the code object they came from. Set works on its own bits alone and needs none
 * of these tables.
 */
#include "shared/location/location.h"

#include <bit>

namespace location {
namespace {

constexpr uint16_t kMaxCode = 26 * 26;

constexpr bool IsUpperAsciiLetter(char c) { return c >= 'A' && c <= 'Z'; }

constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Both arguments must be upper-case letters, since nothing is checked here. The + 1 keeps 0 free
// for "no country": DE gives 3 * 26 + 4 + 1 = 83.
constexpr uint16_t CodeOf(char x, char y) { return static_cast<uint16_t>((x - 'A') * 26 + (y - 'A') + 1); }

// Two letters for every code 1 to 676, so that String never builds a text.
struct Letters {
  // Code c owns the characters 2c and 2c + 1. The slot of code 0 stays zero and is never handed
  // out, because String returns early for it.
  std::array<char, 2 * (kMaxCode + 1)> text{};
  constexpr Letters() {
    for (uint16_t c = 1; c <= kMaxCode; c++) {
      // Undoes CodeOf: for 83, 82 / 26 = 3 gives D and 82 % 26 = 4 gives E.
      text[2 * c] = static_cast<char>('A' + (c - 1) / 26);
      text[2 * c + 1] = static_cast<char>('A' + (c - 1) % 26);
    }
  }
};
constexpr Letters kLetters;

// The continents in the order they are built, each with its countries in stored order.
struct Continent {
  std::string_view code;
  std::string_view countries;
};
constexpr Continent kContinents[] = {
    {"SA", "AR BO BR CL CO EC FK GF GY PY PE SR UY VE"},
    {"AS",
     "AF AM AZ BH BD BT IO BN KH CN CC GE HK IN ID IR IQ IL JP JO KZ KW KG LA LB MO MY MV MN MM NP KP OM PK PS PH QA "
     "SA SG KR LK SY TW TJ TH TR TM AE UZ VN YE"},
    {"EU",
     "AX AL AD AT BY BE BA BG HR CY CZ DK EE FO FI FR DE GI GR GG HU IS IE IM IT JE XK LV LI LT LU MT MD MC ME MK NO "
     "PL PT RO RU SM RS CS SK SI ES SJ SE CH NL UA GB VA"},
    {"AF",
     "DZ AO BJ BW BF BI CV CM CF TD KM CD DJ EG GQ ER SZ ET GA GM GH GN GW CI KE LS LR LY MG MW ML MR MU YT MA MZ NA "
     "NE NG CG RE RW SH ST SN SC SL SO ZA SS SD TZ TG TN UG EH ZM ZW"},
    {"OC", "AS AU CX CK FJ PF GU KI MH FM NR NC NZ NU NF MP PW PG PN WS SB TL TK TO TV UM VU WF"},
    {"NA",
     "AI AG AW BS BB BZ BM BQ VG CA KY CR CU CW DM DO SV GL GD GP GT HT HN JM MQ MX MS AN NI PA PR BL KN LC MF PM VC "
     "SX TT TC VI US"},
    {"AN", "AQ BV TF HM GS"},
};

constexpr std::string_view kEU = "AT BE BG HR CY CZ DK EE FI FR DE GR HU IE IT LT LV LU MT NL PL PT RO SI SK ES SE";
constexpr std::string_view kEEAAdditions = "IS LI NO";

// Steps three characters at a time, so a list must hold upper-case pairs parted by exactly one
// space. "IS LI NO" has 8 characters and gives codes at 0, 3 and 6.
std::vector<CountryCode> ParseList(std::string_view list) {
  std::vector<CountryCode> out;
  for (size_t i = 0; i + 1 < list.size(); i += 3) out.emplace_back(CodeOf(list[i], list[i + 1]));
  return out;
}

struct Tables {
  std::map<std::string, std::vector<CountryCode>, std::less<>> continents;
  std::array<std::string_view, kAssignedTableSize> assigned{};
  std::vector<CountryCode> eu = ParseList(kEU);
  std::vector<CountryCode> eea_additions = ParseList(kEEAAdditions);
  Set eu_set;
  Set eea_set;

  Tables() {
    for (const Continent& c : kContinents) {
      auto& list = continents[std::string(c.code)];
      list = ParseList(c.countries);
      // The views point into kLetters, not into the list. The array ends at ZW (673), so a country
      // coded above that needs a larger kAssignedTableSize.
      for (CountryCode code : list) assigned[code.Code()] = code.String();
    }
    // The member lists are filled by their initialisers before this body runs. The EEA set extends
    // the EU set, so it has to come second.
    eu_set = NewSet(eu);
    eea_set = eu_set.With(eea_additions);
  }
};

const Tables& Get() {
  static const Tables tables;
  return tables;
}

}  // namespace

std::string_view CountryCode::String() const {
  if (code_ == 0 || code_ > kMaxCode) return {};
  return std::string_view(&kLetters.text[2 * code_], 2);
}

errs::Result<sqlvalue::Value> CountryCode::Value() const { return sqlvalue::Value(std::string(String())); }

errs::Error CountryCode::Scan(const sqlvalue::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    code_ = 0;
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    *this = ToCountryCode(*text);
    return {};
  }
  return errs::Newf("unable to scan {} into CountryCode", sqlvalue::TypeName(value));
}

// Upper-casing with the full Unicode mapping gives two ASCII letters only when the two bytes are
// ASCII letters already: a two-byte character maps to one character, never to two letters, and
// invalid bytes map to the replacement character. So ASCII upper-casing decides the same.
CountryCode ToCountryCode(std::string_view text) {
  if (text.size() != 2) return CountryCode();
  const char x = UpperAscii(text[0]);
  const char y = UpperAscii(text[1]);
  if (!IsUpperAsciiLetter(x) || !IsUpperAsciiLetter(y)) return CountryCode();
  return CountryCode(CodeOf(x, y));
}

std::span<const std::string_view, kAssignedTableSize> AssignedCodes() { return Get().assigned; }

void Set::Include(CountryCode c) {
  // The bound keeps the write inside the 22 words. Code 0 is an ordinary bit, so including a
  // CountryCode that failed to parse does add a member.
  if (c.Code() < kBits) words_[c.Code() / 32] |= uint32_t{1} << (c.Code() % 32);
}

void Set::Remove(CountryCode c) {
  if (c.Code() < kBits) words_[c.Code() / 32] &= ~(uint32_t{1} << (c.Code() % 32));
}

int Set::Count() const {
  int n = 0;
  for (uint32_t w : words_) n += std::popcount(w);
  return n;
}

Set Set::With(std::span<const CountryCode> codes) const {
  Set out = *this;
  for (CountryCode c : codes) out.Include(c);
  return out;
}

Set Set::Without(std::span<const CountryCode> codes) const {
  Set out = *this;
  for (CountryCode c : codes) out.Remove(c);
  return out;
}

Set NewSet(std::span<const CountryCode> codes) { return Set().With(codes); }

Set NewFullSet() {
  Set s;
  s.words_.fill(~uint32_t{0});
  return s;
}

const std::map<std::string, std::vector<CountryCode>, std::less<>>& ContinentCountries() { return Get().continents; }
std::span<const CountryCode> EUMembers() { return Get().eu; }
std::span<const CountryCode> EEAAdditions() { return Get().eea_additions; }
const Set& EUSet() { return Get().eu_set; }
const Set& EEASet() { return Get().eea_set; }

// Calling this at start-up moves the cost of building the tables away from the first lookup.
void Init() { Get(); }

}  // namespace location
