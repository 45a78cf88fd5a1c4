// Start-up values of shared/strictcsv: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/errs/errs.h"

namespace strictcsv {

// Values that write or read their own CSV field, and those that have a text form.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual std::string MarshalCSV() const = 0;
};
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual errs::Error UnmarshalCSV(std::string_view field) = 0;
};
class TextMarshaler {
 public:
  virtual ~TextMarshaler() = default;
  virtual std::string MarshalText() const = 0;
};
class TextUnmarshaler {
 public:
  virtual ~TextUnmarshaler() = default;
  virtual errs::Error UnmarshalText(std::string_view text) = 0;
};
// The types the reflective reader and writer recognise, in the order they are tried.
const std::vector<std::type_index>& KnownTypes();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace strictcsv
