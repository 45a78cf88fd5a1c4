/*
 * Decides whether a text is an e-mail address by matching the whole of it against one RE2 pattern.
 */
#include "satellite/console/consoleweb/consoleapi/utils/utils.h"

#include <re2/re2.h>

namespace utils {

bool ValidateEmail(std::string_view email) {
  static constexpr const char* kPattern =
      R"re(^(?:[a-z0-9\p{L}!#$%&'*+/=?^_{|}~\x60-]+(?:\.[a-z0-9\p{L}!#$%&'*+/=?^_{|}~\x60-]+)*|"(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*")@(?:(?:[a-z0-9\p{L}](?:[a-z0-9\p{L}-]*[a-z0-9\p{L}])?\.)+[a-z0-9\p{L}](?:[a-z\p{L}]*[a-z\p{L}])?|\[(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?|[a-z0-9\p{L}-]*[a-z0-9\p{L}]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\])$)re";
  // Quiet stops RE2 from logging a bad pattern; ok() then reports it, and every text is refused.
  const RE2 re(kPattern, RE2::Quiet);
  return re.ok() && RE2::FullMatch(re2::StringPiece(email.data(), email.size()), re);
}

}  // namespace utils
