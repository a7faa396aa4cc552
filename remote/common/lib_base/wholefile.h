// Files replaced whole: the new content is written to a hidden temporary file
// beside the path (".<16 hex digits>.part", same folder, so same file
// system) and renamed onto the path, so that a reader of the path (the web
// server serves the folders the module writes into) gets the former file or
// the new one, never a part. The temporary's name has the same short length
// whatever the path's, so every name the folder takes can be written whole.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>

namespace wholefile {

// Creates a new empty file beside path, made by this call alone, with the
// mode a new file gets, and opens it with flags (O_WRONLY or O_RDWR): the
// descriptor and its name in temporary; -1 with errno set.
int createBeside(const std::string& path, std::string& temporary, int flags = O_WRONLY);
// The same, closed: its name, or empty.
std::string newBeside(const std::string& path);
// Moves temporary onto path, with the permissions of the file it replaces
// (a new file keeps its own); when it cannot (path is a folder), temporary
// is removed and path keeps what it holds.
bool putInPlace(const std::string& temporary, const std::string& path);
// Has write fill a new temporary file beside path (given its name), then
// moves it onto path; false, and path untouched, when write fails.
bool replace(const std::string& path, const std::function<bool(const std::string&)>& write);
// True when the last component of path is such a temporary's name.
bool isTemporary(const std::string& path);

}  // namespace wholefile
