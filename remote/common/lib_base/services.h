// What the base library needs of the module entry: the print function and two
// fixed answers about the host.
#pragma once

#include <cstdarg>

#define TESSARO_EXPORT __attribute__((visibility("default")))

// Formats and writes a plain line of the module log (and "[TESSARO] %s" on
// standard output) while the module's application object exists; writes
// nothing otherwise. Returns the caller's errno, as callers expect.
extern "C" TESSARO_EXPORT int msprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The module entry installs the writer while its application object exists;
// nullptr removes it. The writer gets the formatted text, unchanged.
using MsPrintSink = void (*)(const char* text);
void msprintf_set_sink(MsPrintSink sink);

// File names are not case sensitive in this module.
unsigned char caseSensitive();
// Always 1 in this module.
unsigned char getServerLanguageType();
