// The uinput keyboard's keys on a layout: the layout's names from their sources, and the key
// codes and modifiers of each character on the layouts of xkeyboard-config's data.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "type/xkb_keymap.h"

namespace kxcard {
namespace {

// The strokes that type Text on Layout[:Variant].
std::vector<KeyStroke> Typed(const std::string &Layout, const std::string &Variant, std::string_view Text) {
  std::string Error;
  const auto Strokes = LayoutStrokes(LayoutNames{.Layout = Layout, .Variant = Variant, .From = "the test"}, Text, Error);
  EXPECT_TRUE(Strokes) << Error;
  std::vector<KeyStroke> Keys;
  if (Strokes) {
    for (const char C : Text) Keys.push_back(Strokes->at(C));
  }
  return Keys;
}

const std::vector<unsigned> kNone, kShift{KEY_LEFTSHIFT}, kAltGr{KEY_RIGHTALT};

// A card ID with its spaces and Enter: on US and German layouts the digits are plain keys, on
// French ones (AZERTY) they need Shift and A is where US has Q; a variant changes none of it.
TEST(KxcardXkb, KeysOfACardIdOnEachLayout) {
  const std::vector<KeyStroke> Qwerty{{kNone, KEY_0},     {kNone, KEY_4},  {kNone, KEY_SPACE}, {kShift, KEY_A},
                                      {kNone, KEY_1},     {kNone, KEY_SPACE}, {kNone, KEY_6},  {kShift, KEY_A},
                                      {kNone, KEY_SPACE}, {kNone, KEY_8},  {kNone, KEY_1},     {kNone, KEY_ENTER}};
  const std::vector<KeyStroke> Azerty{{kShift, KEY_0},    {kShift, KEY_4}, {kNone, KEY_SPACE}, {kShift, KEY_Q},
                                      {kShift, KEY_1},    {kNone, KEY_SPACE}, {kShift, KEY_6}, {kShift, KEY_Q},
                                      {kNone, KEY_SPACE}, {kShift, KEY_8}, {kShift, KEY_1},    {kNone, KEY_ENTER}};
  const std::string_view Text = "04 A1 6A 81\n";
  EXPECT_EQ(Typed("us", "", Text), Qwerty);
  EXPECT_EQ(Typed("de", "", Text), Qwerty);
  EXPECT_EQ(Typed("de", "nodeadkeys", Text), Qwerty);
  EXPECT_EQ(Typed("fr", "", Text), Azerty);
  EXPECT_EQ(Typed("fr", "oss", Text), Azerty);
}

// The rest of the alphabet, a Tab, and a character of the third level (AltGr) where the
// layout has it there.
TEST(KxcardXkb, LettersTabAndTheThirdLevel) {
  EXPECT_EQ(Typed("fr", "", "BCDEF\t"), (std::vector<KeyStroke>{{kShift, KEY_B}, {kShift, KEY_C}, {kShift, KEY_D},
                                                                 {kShift, KEY_E}, {kShift, KEY_F}, {kNone, KEY_TAB}}));
  EXPECT_EQ(Typed("de", "", "@"), (std::vector<KeyStroke>{{kAltGr, KEY_Q}}));
  EXPECT_EQ(Typed("fr", "", "@"), (std::vector<KeyStroke>{{kAltGr, KEY_0}}));
  EXPECT_EQ(Typed("us", "", "@"), (std::vector<KeyStroke>{{kShift, KEY_2}}));
}

// A layout without Latin letters cannot type hex, and an unknown one does not compile: each
// says which, before anything is typed.
TEST(KxcardXkb, WhatALayoutCannotTypeIsAnError) {
  std::string Error;
  EXPECT_FALSE(LayoutStrokes(LayoutNames{.Layout = "ru", .From = "--type-layout"}, "0A", Error));
  EXPECT_EQ(Error, "the keyboard layout ru (from --type-layout) has no key for 'A'");
  EXPECT_TRUE(LayoutStrokes(LayoutNames{.Layout = "ru", .From = "--type-layout"}, "0123456789\n", Error));
  EXPECT_FALSE(LayoutStrokes(LayoutNames{.Layout = "no-such-layout", .From = "the test"}, "0", Error));
  EXPECT_NE(Error.find("cannot compile the keyboard layout no-such-layout"), std::string::npos) << Error;
}

TEST(KxcardXkb, DefaultKeyboardFile) {
  const auto Names = LayoutFromDefaultKeyboard(
      "# KEYBOARD CONFIGURATION FILE\n"
      "XKBMODEL=\"pc105\"\n"
      "XKBLAYOUT='de'\n"
      "  XKBVARIANT=nodeadkeys # the console's\n"
      "XKBOPTIONS=\"lv3:ralt_switch,compose:menu\"\n"
      "BACKSPACE=\"guess\"\n");
  ASSERT_TRUE(Names);
  EXPECT_EQ(Names->Model, "pc105");
  EXPECT_EQ(Names->Layout, "de");
  EXPECT_EQ(Names->Variant, "nodeadkeys");
  EXPECT_EQ(Names->Options, "lv3:ralt_switch,compose:menu");
  EXPECT_EQ(LayoutName(*Names), "the keyboard layout de:nodeadkeys (from /etc/default/keyboard)");
  EXPECT_FALSE(LayoutFromDefaultKeyboard("XKBMODEL=pc105\nXKBLAYOUT=\"\"\n"));
}

// --type-layout comes before the environment, which comes before the file.
TEST(KxcardXkb, SessionLayoutSources) {
  setenv("XKB_DEFAULT_LAYOUT", "fr", 1);
  setenv("XKB_DEFAULT_VARIANT", "bepo", 1);
  const LayoutNames FromEnvironment = SessionLayout(TypeOptions{});
  EXPECT_EQ(LayoutName(FromEnvironment), "the keyboard layout fr:bepo (from XKB_DEFAULT_LAYOUT)");
  EXPECT_EQ(LayoutName(SessionLayout(TypeOptions{.Layout = "de", .Variant = ""})),
            "the keyboard layout de (from --type-layout)");
  unsetenv("XKB_DEFAULT_LAYOUT");
  unsetenv("XKB_DEFAULT_VARIANT");
  EXPECT_NE(SessionLayout(TypeOptions{}).From, "XKB_DEFAULT_LAYOUT");
}

}  // namespace
}  // namespace kxcard
