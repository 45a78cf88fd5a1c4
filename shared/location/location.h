// Country codes of storage nodes: two upper-case letters packed into 16 bits, a fixed set of
// 704 code bits, the continents with their countries and the EU and EEA member lists.
//
// Everything here is a plain value or read-only data built once by Init (or on first use) and
// never changed afterwards, so it may be read from any thread without locks.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace location {

// A country: (X - 'A') * 26 + (Y - 'A') + 1 for the letters XY, so AA is 1 and ZZ is 676.
// 0 means no country.
class CountryCode {
 public:
  constexpr CountryCode() = default;
  explicit constexpr CountryCode(uint16_t code) : code_(code) {}

  constexpr uint16_t Code() const { return code_; }
  constexpr bool Equal(CountryCode other) const { return code_ == other.code_; }

  // The two letters; empty for 0 and for codes above 676. Points into static storage.
  std::string_view String() const;
  // The text form as a text value: empty for 0, never a null. Never fails.
  errs::Result<sqlvalue::Value> Value() const;
  // Null gives 0, a text gives ToCountryCode of it (0 when it is no code, without error);
  // any other kind leaves the code unchanged and fails.
  [[nodiscard]] errs::Error Scan(const sqlvalue::Value& value);

  friend constexpr bool operator==(CountryCode, CountryCode) = default;

 private:
  uint16_t code_ = 0;
};

// The code of a two-letter text in any case; 0 for anything else (never above 676).
CountryCode ToCountryCode(std::string_view text);

// The table of assigned codes: entries 0 to 673, the empty text for 0 and every unassigned code.
inline constexpr size_t kAssignedTableSize = 674;
std::span<const std::string_view, kAssignedTableSize> AssignedCodes();

// A set of country codes 0 to 703, as 22 words of 32 bits. A plain value; no allocation.
class Set {
 public:
  static constexpr size_t kWords = 22;
  static constexpr uint32_t kBits = kWords * 32;

  constexpr Set() = default;

  constexpr bool Contains(CountryCode c) const {
    return c.Code() < kBits && (words_[c.Code() / 32] >> (c.Code() % 32) & 1) != 0;
  }
  // Both ignore codes of 704 and above.
  void Include(CountryCode c);
  void Remove(CountryCode c);
  int Count() const;

  // Copies of this set with the codes included or removed in order; this set is unchanged.
  Set With(std::span<const CountryCode> codes) const;
  Set With(std::initializer_list<CountryCode> codes) const { return With(std::span(codes.begin(), codes.size())); }
  Set Without(std::span<const CountryCode> codes) const;
  Set Without(std::initializer_list<CountryCode> codes) const {
    return Without(std::span(codes.begin(), codes.size()));
  }

  const std::array<uint32_t, kWords>& Words() const { return words_; }

  friend bool operator==(const Set&, const Set&) = default;

 private:
  friend Set NewFullSet();
  std::array<uint32_t, kWords> words_{};
};

// Exactly the given codes (704 and above ignored).
Set NewSet(std::span<const CountryCode> codes);
inline Set NewSet(std::initializer_list<CountryCode> codes) { return NewSet(std::span(codes.begin(), codes.size())); }
// All 704 bits set.
Set NewFullSet();

// Continent code ("AF", "AN", "AS", "EU", "NA", "OC", "SA") to its countries in stored order.
// The lists are disjoint and hold the 252 assigned codes. The continent AN and the country AN
// are unrelated.
const std::map<std::string, std::vector<CountryCode>, std::less<>>& ContinentCountries();

// The 27 members of the European Union, in stored order.
std::span<const CountryCode> EUMembers();
// The 3 further members of the European Economic Area: IS, LI, NO.
std::span<const CountryCode> EEAAdditions();
const Set& EUSet();
// EUSet with the 3 additions.
const Set& EEASet();

// Builds the tables: the continents, then EUSet, then EEASet. Idempotent and thread-safe.
void Init();

}  // namespace location
