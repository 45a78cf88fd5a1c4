// Text forms shared by messages across the system.
#pragma once

#include <string>
#include <string_view>

namespace strfmt {

// The text in double quotes, as "%q" prints it: a backslash before '"' and '\\'; \a \b \f \n \r
// \t \v for those controls; \xNN for other control bytes and bytes that are not valid UTF-8;
// \uNNNN or \UNNNNNNNN for code points that are not printable; printable UTF-8 kept as it is.
std::string Quote(std::string_view text);

// Appends Quote(text) to out.
void AppendQuote(std::string& out, std::string_view text);

// The text with <, >, &, " and ' as character references, for HTML and XML pages.
std::string HTMLEscape(std::string_view text);

}  // namespace strfmt
