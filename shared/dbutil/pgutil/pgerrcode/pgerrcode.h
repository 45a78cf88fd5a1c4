// The SQLSTATE code of a database error.
#pragma once

#include <string>

#include "platform/errs/errs.h"
#include "platform/sqldriver/sqldriver.h"

namespace pgerrcode {

// The code of the first error on the chain that knows its SQLSTATE (the PostgreSQL driver's
// server errors carry it, sqldriver::WithSQLState); empty when none does.
std::string FromError(const errs::Error& err);

}  // namespace pgerrcode
