/*
 * Turns a byte stream into CSV records, one for each call of Read. Read consumes bytes with Get
 * and looks one byte ahead with Peek, which refills the shared buffer from the file or from the
 * in-memory string, so the parsing does not depend on the source. Get keeps the line and column
 * that error texts report. The field count of the first record lives on between calls, and later
 * records are checked against it.
 */
#include "cmd/workqtool/tool/csv.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tool {

int CSVReader::Peek() {
  // The cast keeps bytes of 0x80 and above positive, so that none of them is taken for the -1 that
  // means the end.
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_]);
  if (f_ == nullptr) {
    if (mem_pos_ >= mem_.size()) return -1;
    len_ = std::min(sizeof buf_, mem_.size() - mem_pos_);
    std::memcpy(buf_, mem_.data() + mem_pos_, len_);
    mem_pos_ += len_;
  } else {
    // A read error sticks: later calls give -1 without touching the file again.
    if (err_) return -1;
    len_ = std::fread(buf_, 1, sizeof buf_, f_);
    if (len_ == 0) {
      if (std::ferror(f_)) err_ = errs::Newf("read: {}", std::strerror(errno));
      return -1;
    }
  }
  pos_ = 0;
  return static_cast<unsigned char>(buf_[0]);
}

int CSVReader::Get() {
  int c = Peek();
  if (c < 0) return c;
  pos_++;
  if (c == '\n') {
    line_++;
    column_ = 0;
  } else {
    column_++;
  }
  return c;
}

errs::Error CSVReader::Read(std::vector<std::string>& fields) {
  for (;;) {
    fields.clear();
    // Skip empty lines ("\n", "\r\n", or a carriage return that ends the input); any other
    // lone carriage return starts the first field.
    std::string carry;
    for (;;) {
      int c0 = Peek();
      if (c0 == '\n') {
        Get();
        continue;
      }
      if (c0 == '\r') {
        Get();
        if (Peek() == '\n') {
          Get();
          continue;
        }
        if (Peek() < 0) continue;
        // The carriage return is already consumed and cannot be put back, so it is handed to the
        // first field: "\rab,c" gives "\rab" and "c".
        carry.assign(1, '\r');
      }
      break;
    }
    if (carry.empty() && Peek() < 0) {
      if (err_) return err_;
      return errs::Eof();
    }
    const int record_line = line_;
    std::string field;
    bool end = false;
    int c = 0;
    while (!end) {
      field.clear();
      const bool carried = !carry.empty();
      if (carried) {
        field = std::move(carry);
        carry.clear();
      }
      if (!carried && Peek() == '"') {
        Get();
        // Where the opening quote stands; a missing closing quote shows only at the end of the
        // input, far from its cause.
        const int qline = line_, qcol = column_;
        for (;;) {
          c = Get();
          if (c < 0) {
            if (err_) return err_;
            return errs::Newf("parse error on line {}, column {}: extraneous or missing \" in quoted-field", qline, qcol);
          }
          if (c == '"') {
            int n = Peek();
            if (n == '"') {
              Get();
              field += '"';
              continue;
            }
            if (n == ',') {
              Get();
              break;
            }
            if (n == '\n' || n < 0) {
              if (n == '\n') Get();
              end = true;
              break;
            }
            if (n == '\r') {
              Get();
              // "\r\n", or a final "\r" (dropped like the line end it stands for), ends the
              // record; any other carriage return is text after the closing quote.
              if (Peek() == '\n') {
                Get();
                end = true;
                break;
              }
              if (Peek() < 0) {
                end = true;
                break;
              }
              return errs::Newf("parse error on line {}, column {}: extraneous or missing \" in quoted-field", line_,
                                column_);
            }
            Get();
            return errs::Newf("parse error on line {}, column {}: extraneous or missing \" in quoted-field", line_,
                              column_);
          }
          if (c == '\r' && Peek() == '\n') continue;  // \r\n inside a quoted field is \n
          field += static_cast<char>(c);
        }
      } else {
        for (;;) {
          c = Peek();
          if (c < 0) {
            end = true;
            break;
          }
          Get();
          // A comma ends the field but not the record, so "1,2," gives three fields, the last one
          // empty.
          if (c == ',') break;
          if (c == '\n') {
            end = true;
            break;
          }
          if (c == '\r' && Peek() == '\n') {
            Get();
            end = true;
            break;
          }
          if (c == '\r' && Peek() < 0) {  // a final "\r" is a line end, not text
            end = true;
            break;
          }
          if (c == '"') return errs::Newf("parse error on line {}, column {}: bare \" in non-quoted field", line_, column_);
          field += static_cast<char>(c);
        }
      }
      fields.push_back(field);
    }
    // Peek gives -1 for a failed read as well as for the end, so a record cut short by an error is
    // rejected here.
    if (err_) return err_;
    if (expected_ < 0) expected_ = static_cast<int>(fields.size());
    if (static_cast<int>(fields.size()) != expected_) {
      return errs::Newf("record on line {}: wrong number of fields", record_line);
    }
    return {};
  }
}

}  // namespace tool
