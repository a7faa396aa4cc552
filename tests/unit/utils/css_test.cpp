#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utils/string.h"

namespace css = utils::string::css;

namespace {

TEST(Css, FixTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, 255, 255), "
       "stop:1 rgba(0, 0, 0, 128));",
       "background: linear-gradient(180deg, rgba(255, 255, 255, 1.00) 0%,rgba(0, 0, 0, 0.50) 100%);"},
      {"background: qradialgradient(cx:0.5, cy:0.5, radius:1, fx:0.5, fy:0.5, stop:0 rgba(255, 255, 255, 255), "
       "stop:1 rgba(0, 0, 0, 128));",
       "background: radial-gradient(farthest-corner at 50% 50% , rgba(255, 255, 255, 1.00) 0%,"
       "rgba(0, 0, 0, 0.50) 100%);"},
      // Directions of linear gradients; coordinates are decimals.
      {"qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgb(1,2,3))", "linear-gradient(90deg, rgb(1,2,3) 0%);"},
      {"qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0.29 red);", "linear-gradient(0deg, red 29%);"},
      {"qlineargradient(x1:1, y1:0, x2:0, y2:0);", "linear-gradient(270deg, );"},
      {"qlineargradient();", "linear-gradient(90deg, );"},
      {"qlineargradient(x1:0, y1:0, x2:0.5, y2:0.5);", "linear-gradient(135deg, );"},
      {"qlineargradient(x1:0.5, y1:0, x2:0.5, y2:1);", "linear-gradient(180deg, );"},
      // A stop without a colour is left out.
      {"qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0.5 blue, stop:1);", "linear-gradient(180deg, blue 50%);"},
      // Both kinds in one text, with text around them.
      {"a{b: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 red); c: qradialgradient(cx:0.25, cy:1, "
       "stop:1 blue); d: e}",
       "a{b: linear-gradient(180deg, red 0%); c: radial-gradient(farthest-corner at 25% 100% , blue 100%); d: e}"},
      // A keyword without an argument list passes through unchanged.
      {"x: qlineargradient;", "x: qlineargradient;"},
      {"x: qradialgradient", "x: qradialgradient"},
      {"qlineargradient;qradialgradient;", "qlineargradient;qradialgradient;"},
      // Colours.
      {"rgba(10,20,30)", "rgba(10, 20, 30, 1.00)"},
      {"rgba(0,0,0,50%)", "rgba(0, 0, 0, 0.50)"},
      {"rgba(0,0,0,0.5)", "rgba(0, 0, 0, 0.00)"},
      {"color: rgba( 1 , 2 , 3 , 0 ); border: rgba(4,5,6,255)",
       "color: rgba(1, 2, 3, 0.00); border: rgba(4, 5, 6, 1.00)"},
      {"rgba(1,2,3,4,5)", "rgba(1, 2, 3, 0.02)"},
      {"rgba(1,2)", "rgba(1,2)"},
      {"rgba(", "rgba("},
      {"rgba(1,2,3", "rgba(1, 2, 3, 1.00)"},
      {"RGBA(1,2,3) rgb(1,2,3)", "RGBA(1,2,3) rgb(1,2,3)"},
      // Comments.
      {"a /* x */ b", "a  b"},
      {"a /* x", "a "},
      {"/**/a/*/b*/c", "ac"},
      {"a /* rgba(1,2,3) */ rgba(1,2,3)", "a  rgba(1, 2, 3, 1.00)"},
      // The image token.
      {"rpo: 3; rpo: 4", "rpo:3; rpo:4"},
      // Nothing to do.
      {"QWidget { color: red; }", "QWidget { color: red; }"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    css::fix(&text);
    EXPECT_EQ(text, c.out) << "input: " << c.in;
  }
  css::fix(nullptr);
}

TEST(Css, Pieces) {
  EXPECT_EQ(css::get_standard_alpha("128"), "0.50");
  EXPECT_EQ(css::get_standard_alpha("25%"), "0.25");
  EXPECT_EQ(css::get_standard_alpha("x"), "0.00");
  EXPECT_EQ(css::get_standard_rgba("1, 2,3"), "rgba(1, 2, 3, 1.00)");
  EXPECT_EQ(css::get_gradient_degrees({}), "90deg");
  EXPECT_EQ(css::get_gradient_degrees({{"x2", " 0 "}, {"y2", " 1 "}}), "180deg");
  EXPECT_EQ(css::get_gradient_position({{"cx", "0.5"}, {"cy", "0.1"}}), "farthest-corner at 50% 10% ");
  EXPECT_EQ(css::get_gradient_stop({"0 rgba(255,  255,  255,  255)", "0.5 red", "1 rgb(1, 2, 3)"}),
            "rgba(255,255,255,255) 0%,red 50%,rgb(1,2,3) 100%");
  EXPECT_EQ(css::get_gradient_stop({}), "");
}

}  // namespace
