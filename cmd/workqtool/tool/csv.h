// A CSV reader (RFC 4180 as the import file uses it): records end with "\n" or "\r\n" (or a
// "\r" that is the last byte of the input), fields
// are separated by ",", a field that begins with a double quote is quoted (a doubled quote is
// one quote; commas and line ends belong to the field), a quote anywhere else or text after a
// closing quote is an error. Empty lines are skipped. The first record fixes the number of
// fields of every later one.
//
// Reads its file through a buffer of 4096 bytes; only the current record is held.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/errs/errs.h"

namespace tool {

class CSVReader {
 public:
  // Reads from `f`, which stays the caller's.
  explicit CSVReader(std::FILE* f) : f_(f) {}
  // For tests and in-memory input.
  explicit CSVReader(std::string data) : f_(nullptr), mem_(std::move(data)) {}

  // The next record into `fields` (reused). errs::Eof() at the end of the input.
  errs::Error Read(std::vector<std::string>& fields);

 private:
  // The next byte, or -1 at the end; read errors are kept in err_.
  int Get();
  int Peek();

  std::FILE* f_;
  std::string mem_;
  size_t mem_pos_ = 0;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  errs::Error err_;
  int line_ = 1;       // line of the next byte
  int column_ = 0;     // byte in the line, 1-based, of the last byte read
  int expected_ = -1;  // fields per record, fixed by the first record
};

}  // namespace tool
