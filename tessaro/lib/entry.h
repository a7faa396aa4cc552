// The module's C interface, as a host sees it.
#pragma once

#include <cstdint>

#include "lib/module_log.h"

extern "C" {
// The embedded front-end archive (a ZIP file) and its size in bytes.
extern TESSARO_EXPORT const unsigned char xd_data[];
extern const unsigned long xd_data_size;

// Replaces any application with one on the default configuration; builds no server. 0.
TESSARO_EXPORT int Create();
// Initialize_v2 without a print function.
TESSARO_EXPORT int Initialize(int appServerPort, const char* configPath);
// 1 initialised; -1 initialisation failed; -3 or -4 from ExtractResources.
TESSARO_EXPORT int Initialize_v2(int appServerPort, const char* configPath, HostPrintFunction print);
// 1 started; -2 starting failed; -1 no application.
TESSARO_EXPORT int Start();
// As Start; on success the port listened on is stored into *port.
TESSARO_EXPORT int Start_v2(uint16_t* port);
TESSARO_EXPORT void Stop();
// 1 when SSL method, certificate and key are configured; 0 otherwise (also without an application).
TESSARO_EXPORT int IsSecure();
// "printFunction", "rootDir", "serverPort"; 0, or -1 without an application.
TESSARO_EXPORT int SetOption(const char* name, void* value, unsigned int length);
// "isSecure"; 0, or -1 without an application.
TESSARO_EXPORT int GetOption(const char* name, unsigned char* value);
// 0 copied; 22 null buffer; 34 buffer shorter than 7 (or no room at all).
TESSARO_EXPORT int GetTessaroVersion(char* buffer, int length);
}

// 1 unpacked; -3 archive not written; -4 archive not unpacked; 0 nothing
// done because an application exists and its web root is in use.
TESSARO_EXPORT int ExtractResources();
// ExtractResources without the check: 1, -3 or -4 as there.
int UnpackResources();
// The device and inode of the web root's lock file this process holds (never
// served); false when it holds none.
bool WebRootLockFile(uint64_t* device, uint64_t* inode);
