#pragma once
// Keys as the platform the window was designed for gives them, where Qt's widgets differ.
class QPushButton;
class QWidget;

namespace tw::platform {

// Enter and the keypad's Enter press the focused button, as Space does. Qt leaves Enter to the
// default button of a dialog; the window has none, and its users press Enter.
void pressByEnter(QPushButton& button);

// The box takes no letter typed with Alt held: the menus have no access keys, so Alt with a letter
// means nothing and must not type the letter. Alt alone still reaches the menu bar, and AltGr
// (Ctrl+Alt where the platform reports it so) still types its characters.
void ignoreAltLetters(QWidget& box);

} // namespace tw::platform
