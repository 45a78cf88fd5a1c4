// Byte counts that read and print themselves with units: "2GiB", "100 MiB", "1.5 GB", "1k".
// Sizes are configuration and flag values (Set, String, Type).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace memory {

class Size {
 public:
  constexpr Size() = default;
  constexpr Size(int64_t bytes) : v_(bytes) {}  // NOLINT: a count of bytes

  constexpr int64_t Int() const { return v_; }
  constexpr int64_t Int64() const { return v_; }
  // The low 32 bits as a signed number.
  constexpr int32_t Int32() const { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v_))); }
  constexpr double Float64() const { return static_cast<double>(v_); }

  double KiB() const;
  double MiB() const;
  double GiB() const;
  double TiB() const;
  double PiB() const;
  double EiB() const;
  double KB() const;
  double MB() const;
  double GB() const;
  double TB() const;
  double PB() const;
  double EB() const;

  // Power-of-ten units when the value has more factors of 1000 than of 1024, else power-of-two.
  std::string String() const;
  // "1.5 KiB": one decimal, or "<n> B" below two thirds of a KiB.
  std::string Base2String() const;
  // "1.50 KB": two decimals, or "<n> B" below two thirds of a KB.
  std::string Base10String() const;

  // Reads "<number><unit>" (blanks allowed around the number; unit letters in any case, the
  // trailing "B" optional). Changes the size only on success. A product outside the int64 range
  // fails with "size out of range: %q".
  errs::Error Set(std::string_view text);
  static constexpr std::string_view Type() { return "memory.Size"; }

  std::string MarshalText() const { return String(); }
  errs::Error UnmarshalText(std::string_view text) { return Set(text); }
  std::string MarshalJSON() const;
  // The value must be a JSON string; anything else fails with "invalid syntax".
  errs::Error UnmarshalJSON(std::string_view json);

  friend constexpr auto operator<=>(const Size&, const Size&) = default;

 private:
  int64_t v_ = 0;
};

inline constexpr Size B{1};
inline constexpr Size KB{1000};
inline constexpr Size MB{1000 * 1000};
inline constexpr Size GB{1000LL * 1000 * 1000};
inline constexpr Size TB{1000LL * 1000 * 1000 * 1000};
inline constexpr Size PB{1000LL * 1000 * 1000 * 1000 * 1000};
inline constexpr Size EB{1000LL * 1000 * 1000 * 1000 * 1000 * 1000};
inline constexpr Size KiB{1LL << 10};
inline constexpr Size MiB{1LL << 20};
inline constexpr Size GiB{1LL << 30};
inline constexpr Size TiB{1LL << 40};
inline constexpr Size PiB{1LL << 50};
inline constexpr Size EiB{1LL << 60};

}  // namespace memory
