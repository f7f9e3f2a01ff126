#pragma once

#include <QString>

#include <cstdint>

// Resident memory of this process in bytes (0 where it cannot be read).
int64_t ResidentBytes();

// A fixture made by the build.
QString MediaFile(const char *name);
