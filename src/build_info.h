// Facts about this build: the features compiled in, the operating-system
// identifier and the compiler and linker command lines.
#pragma once

#include <span>

/// "+feature" or "-feature" for each optional feature, in display order.
std::span<const char *const> compiled_features();
/// The operating-system part of the build's GNU triplet ("linux-gnu").
extern const char *const build_os_type;
/// The compiler command line of the build, or null.
extern const char *const compilation_string;
/// The linker command line of the build, or null.
extern const char *const link_string;
