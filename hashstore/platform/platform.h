// The platform layer of the hash-store tables: the system page size and memory mapping.
//
// This platform offers no memory mapping to the tables: creating, extending and releasing a
// mapped view report "platform: not implemented", and the random-access advice does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/errs/errs.h"

namespace platform {

extern const errs::Class kError;  // "platform"

// The system page size, read once at start.
int64_t PageSize();

errs::Result<std::span<std::byte>> Mmap(int fd, int64_t size);
errs::Result<std::span<std::byte>> Mremap(std::span<std::byte> data, int64_t size);
errs::Error Munmap(std::span<std::byte> data);
errs::Error AdviseRandom(std::span<std::byte> data);

}  // namespace platform
