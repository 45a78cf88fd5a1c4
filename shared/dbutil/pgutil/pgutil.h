// Start-up values of shared/dbutil/pgutil: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <re2/re2.h>
#include <string>
#include <string_view>

namespace pgutil {

const RE2& ForeignKeyRegexp();
const RE2& IndexRegexp();
const RE2& TypeCastRegexp();
// Deletes " ASC", " DESC", " NULLS", " FIRST" and " LAST" from an index column list.
std::string DeleteIndexWords(std::string_view text);

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace pgutil
