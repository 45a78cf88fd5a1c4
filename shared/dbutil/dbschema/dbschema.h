// Start-up values of shared/dbutil/dbschema: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include <re2/re2.h>

namespace dbschema {

// The expressions of a name and of a qualified name ("a" or "a.b").
const RE2& NameRegexp();
const RE2& QualifiedNameRegexp();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace dbschema
