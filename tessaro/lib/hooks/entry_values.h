// The rules of the input controls that do not depend on a hook: the text a
// password field shows instead of its value, the line ends of a multi-line
// value on its way to the server, and the vertical margins of a check box's
// style sheet, which set the height it takes in its container's layout.
#pragma once

#include <cstdint>
#include <string>

// length asterisks; none for a length below 1.
std::string PasswordMask(int32_t length);

// Every carriage return removed, then every line feed made a carriage
// return and line feed, the server's line end.
void ServerLineEnds(std::string& text);

// The vertical margins a check box's style sheet gives it.
struct CheckBoxMargins {
  int32_t top = 0;
  int32_t bottom = 0;
};

// Whether a lower-cased style sheet names a vertical margin at all.
bool NamesVerticalMargin(const std::string& lowerCss);

// The margins of a lower-cased style sheet, read block by block: a block
// whose selector is "tcheckbox", "qwidget", "qcheckbox", "qabstractbutton"
// or empty counts, and a later such block overrides an earlier one. A value
// is its leading decimal integer (sign allowed, a unit after it ignored), 0
// when it has none or it does not fit in 32 bits; a property without a
// colon leaves its margin as it was.
CheckBoxMargins ReadCheckBoxMargins(const std::string& lowerCss);

// The check box's height with its margins, held to the 16-bit range.
int16_t HeightWithMargins(int16_t height, const CheckBoxMargins& m);

// A measured height h replaces *measured when it differs and is above the
// minimum; true when it did.
bool TakeMeasuredHeight(int16_t* measured, int16_t minimum, int16_t h);
