// Per-user application directories and a writability probe for directories.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace fpath {

// The names, lower-cased, joined under the user's data home: $XDG_DATA_HOME, else
// $HOME/.local/share; with neither set the result is the relative path of the names. Reads
// the environment only; creates nothing.
std::string ApplicationDir(std::span<const std::string_view> names);
inline std::string ApplicationDir(std::initializer_list<std::string_view> names) {
  return ApplicationDir(std::span<const std::string_view>(names.begin(), names.size()));
}

// Joins the parts with "/" (empty parts dropped) and cleans the result lexically.
std::string Join(std::span<const std::string_view> parts);
// Lexical clean-up: one separator between names, no "." names, ".." resolved where it can be.
std::string Clean(std::string_view path);

// Whether the directory can be written: true, or false with the reason. It probes by creating
// and removing a file of a fresh unique name (exclusive create, no symbolic links followed), so
// it never touches a file it did not make.
errs::Result<bool> IsWritable(std::string_view path);

}  // namespace fpath
