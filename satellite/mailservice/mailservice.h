// Start-up values of the mail service: its metric scope and the function map of its templates.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "platform/errs/errs.h"

namespace mailservice {

using Dict = std::map<std::string, std::any>;
using TemplateFunc = std::function<errs::Result<Dict>(std::span<const std::any>)>;

// Pairs of values to a map: each first value is the key (a std::string), the second its value; a
// later pair overwrites an earlier one. Fails with "dict requires key/value pairs" for an odd
// count and "dict key at argument %d must be a string" (1-based) for a key that is no text.
errs::Result<Dict> templateDict(std::span<const std::any> values);

// The template functions: "dict" only. Built by Init, read-only afterwards.
const std::map<std::string, TemplateFunc>& TemplateFuncs();

// Creates the metric scope and the function map. Idempotent and thread-safe.
void Init();

}  // namespace mailservice
