// Random identifiers in the text form of version-4 UUIDs; they name browser
// sessions, so they come from a cryptographic source and may be made on any
// thread at once.
#pragma once

#include <string>

namespace utils {
namespace uuid {

// 36 characters: 8, 4, 4, 4 and 12 upper-case hexadecimal digits joined by
// "-"; the third group begins with "4", the fourth with 8, 9, A or B.
std::string generate_uuid_v4();

// 32 lower-case hexadecimal digits of 128 random bits from the same source:
// a name nobody can guess or derive from another.
std::string random_token();

// The digit text of one value: "A" to "F" for 10 to 15, otherwise the value in
// decimal.
std::string hex(int value);

}  // namespace uuid
}  // namespace utils
