/*
 * Defines the error classes that stores share and the functions that build their errors, so
 * callers can test the class instead of the text.
 */
#include "private/kvstore/kvstore.h"

#include "platform/metrics/metrics.h"
#include "platform/strfmt/strfmt.h"

namespace kvstore {

const errs::Class kErrEmptyKey("empty key");
const errs::Class kErrKeyNotFound("key not found");
const errs::Class kErrValueChanged("value changed");

namespace {
[[maybe_unused]] metrics::Scope& scope = metrics::Default().ScopeNamed("private/kvstore");
}  // namespace

errs::Error EmptyKey() { return kErrEmptyKey.New(""); }
// The quoted form escapes unprintable bytes, which a binary key may hold.
errs::Error KeyNotFound(std::string_view key) { return kErrKeyNotFound.New(strfmt::Quote(key)); }
errs::Error ValueChanged(std::string_view key) { return kErrValueChanged.New(strfmt::Quote(key)); }

}  // namespace kvstore
