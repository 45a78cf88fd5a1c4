/*
 * Builds the refusal error from the system's own message, its first letter lowered to follow the
 * class text.
 */
#include "platform/threads/threads.h"

#include <cctype>
#include <string>

namespace threads {

errs::Error Refused(const std::error_code& code) {
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return kError.New(std::move(text));
}

}  // namespace threads
