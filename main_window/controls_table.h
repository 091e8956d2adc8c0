#pragma once
// The design of the window Tamblecast as data: every control with its kind, container, caption,
// tooltip, place in twips and tab index, the three menus with their items, and the three timers.
// The window is built from these tables and the layout tests read the same ones.
#include <span>

class QWidget;

namespace tw::layout {

enum class ControlKind {
    Frame,            // a titled frame whose caption sits on its border line
    TextBox,          // single line
    MultiLineTextBox, // multi-line with a vertical scroll bar
    ListBox,          // single selection, unsorted
    Button,
    Label,
    PathLabel,   // a label showing a path, cut at a separator when too long
    ProgressBar, // the ProgressBar user control
    DriveList,
    FolderList,
    FileList,
    MediaPlayer,
};

inline constexpr int kNoTabStop = -1;

struct ControlSpec
{
    const char* name; // designer name; also the widget's objectName
    ControlKind kind;
    const char* parent;           // designer name of the containing frame; nullptr for the window itself
    const char* caption;          // a frame's, button's or label's caption; nullptr where there is none
    const char* tooltip;          // nullptr where there is none
    int left, top, width, height; // twips, relative to the container's client area
    int tabIndex;                 // kNoTabStop for controls that take no focus
};

struct MenuItemSpec
{
    const char* name;
    const char* caption;
};

struct MenuSpec
{
    const char* name;
    const char* caption;
    std::span<const MenuItemSpec> items; // top to bottom
};

// One value of a user control's stored state, under the host's lower-case key.
struct StoredProperty
{
    const char* key;
    int value;
};

struct TimerSpec
{
    const char* name;
    int intervalMs;
    bool enabledAtLoad;
};

// The window's caption and the size of its client area below the menu bar, in twips.
inline constexpr const char* kWindowCaption = "Tamblecast Ver. 1.2";
inline constexpr int kClientWidthTwips = 11880;
inline constexpr int kClientHeightTwips = 8310;

// Every control, containers before what they contain.
std::span<const ControlSpec> controls();
// The menu bar, left to right.
std::span<const MenuSpec> menus();
std::span<const TimerSpec> timers();
// The stored state of prgProgress that the design keeps: its extent in HIMETRIC (11655 x 255
// twips) and a Min of 1; everything else is at the control's defaults.
std::span<const StoredProperty> progressBarState();

// The control of that designer name, or nullptr.
const ControlSpec* findControl(const char* name);

// Twips per pixel on the screen the widget shows on (15 at 96 dots per inch).
int twipsPerPixel(const QWidget* widget);
// Twips to whole pixels at that scale.
int toPixels(int twips, int twipsPerPixel);

} // namespace tw::layout
