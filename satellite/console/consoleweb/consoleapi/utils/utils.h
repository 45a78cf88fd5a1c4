// Checks of texts the console API accepts.
#pragma once

#include <string_view>

namespace utils {

// Whether the text is an e-mail address: dot-separated atoms (lower-case letters, digits, any
// Unicode letter and !#$%&'*+/=?^_{|}~`-) or a quoted string, "@", then domain labels ending in a
// label of a letter or digit followed by letters only, or an address literal in brackets.
// Compiles its expression on each call: meant for configuration checks, not bulk work.
bool ValidateEmail(std::string_view email);

}  // namespace utils
