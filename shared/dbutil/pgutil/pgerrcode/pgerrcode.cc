#include "shared/dbutil/pgutil/pgerrcode/pgerrcode.h"

namespace pgerrcode {

std::string FromError(const errs::Error& err) {
  return sqldriver::SQLStateOf(err);
}

}  // namespace pgerrcode
