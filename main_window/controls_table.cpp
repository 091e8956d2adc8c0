/*
 * Holds the window's design as constant tables and hands each out as a read-only view, next to two
 * helpers that turn its twips into pixels. The Tamblecast constructor walks the tables in order,
 * creates a widget, menu entry or timer per row, and files it under the row's name. Members and
 * handlers are then bound through those names, so a name changed here must also change in the
 * binding tables of tamblecast.cpp. For placement, twipsPerPixel is asked once for the scale and
 * toPixels applies it to every edge and size.
 */
#include "main_window/controls_table.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tw::layout {
namespace {

using K = ControlKind;
// Short alias that keeps the rows readable. Rows carrying it are left out of the tab chain; the
// others are sorted by index, so only the order counts and gaps such as 16 to 18 or 22 to 38 do no
// harm. Indices must stay unique, because that sort does not keep equal ones in table order.
constexpr int none = kNoTabStop;

// Captions and texts below are the design's own, misspellings included.
constexpr std::array kControls = {
    // On the window: the left column, the right column, the progress bar along the bottom.
    ControlSpec{"Frame1", K::Frame, nullptr, "Input-Output files", nullptr, 120, 0, 4455, 1335, none},
    ControlSpec{"Frame5", K::Frame, nullptr, "Options", nullptr, 120, 1320, 4455, 975, none},
    ControlSpec{"Frame6", K::Frame, nullptr, "Next Operation - Status", "Status", 120, 2280, 4455, 615, none},
    ControlSpec{"Frame4", K::Frame, nullptr, "Specifications", "Encoding Specifications", 120, 2880, 4455,
                1335, none},
    ControlSpec{"txtConfirm", K::MultiLineTextBox, nullptr, nullptr, "Status", 120, 4320, 4455, 975, 38},
    ControlSpec{"Frame3", K::Frame, nullptr, "Publisher Info (May be left blank.)", nullptr, 120, 5400, 4455,
                2175, none},
    ControlSpec{"lstProfiles", K::ListBox, nullptr, nullptr, "Click to Pick Codec", 4680, 120, 6855, 1230, 5},
    ControlSpec{"txtProfileDesc", K::MultiLineTextBox, nullptr, nullptr, "Selected Codec", 4680, 1440, 6855,
                1215, 16},
    ControlSpec{"Frame2", K::Frame, nullptr, "Media Player (Plus right click functions.)", nullptr, 4680,
                2760, 7095, 4815, none},
    ControlSpec{"prgProgress", K::ProgressBar, nullptr, nullptr, nullptr, 120, 7680, 11655, 255, none},

    // Frame1, "Input-Output files"
    ControlSpec{"txtSourceFile", K::TextBox, "Frame1", nullptr, "Enter file to Open", 120, 240, 4095, 285, 0},
    ControlSpec{"txtOutput", K::TextBox, "Frame1", nullptr, "Enter file to Save", 120, 600, 4095, 285, 1},
    ControlSpec{"Command1", K::Button, "Frame1", "Open", nullptr, 120, 960, 1215, 255, 2},
    ControlSpec{"Command2", K::Button, "Frame1", "Save", nullptr, 1560, 960, 1215, 255, 3},
    ControlSpec{"Command9", K::Button, "Frame1", "Clear Text", nullptr, 3000, 960, 1215, 255, 47},

    // Frame5, "Options"
    ControlSpec{"Command3", K::Button, "Frame5", "Files Selected", "Press for Selected Files", 120, 240, 1215,
                255, 4},
    ControlSpec{"Command4", K::Button, "Frame5", "Codecs", "Codec Manager", 1560, 240, 1215, 255, 13},
    ControlSpec{"Command5", K::Button, "Frame5", "Details", "Activate Details Section", 3000, 240, 1215, 255,
                6},
    ControlSpec{"Command6", K::Button, "Frame5", "Add Details", "Add Details", 120, 600, 1215, 255, 12},
    ControlSpec{"Command7", K::Button, "Frame5", "Encode", "Codec Manager", 1560, 600, 1215, 255, 14},
    ControlSpec{"Command8", K::Button, "Frame5", "Cancel", "Cancil Encoding", 3000, 600, 1215, 255, 15},

    // Frame6, "Next Operation - Status": the status box
    ControlSpec{"Text2", K::TextBox, "Frame6", nullptr, "Current Status", 120, 240, 4215, 285, 46},

    // Frame4, "Specifications": caption labels paired with value labels
    ControlSpec{"Label9", K::Label, "Frame4", "Source", nullptr, 120, 240, 615, 255, none},
    ControlSpec{"lblSource", K::PathLabel, "Frame4", "", nullptr, 1200, 240, 3015, 255, none},
    ControlSpec{"Label10", K::Label, "Frame4", "Encoding To", nullptr, 120, 480, 975, 255, none},
    ControlSpec{"lblDest", K::PathLabel, "Frame4", "", nullptr, 1200, 480, 3015, 255, none},
    ControlSpec{"Label11", K::Label, "Frame4", "Elasped", nullptr, 120, 720, 615, 255, none},
    ControlSpec{"lblElapsed", K::Label, "Frame4", "", nullptr, 1080, 720, 1095, 255, none},
    ControlSpec{"Label14", K::Label, "Frame4", "Time", nullptr, 2280, 720, 735, 255, none},
    ControlSpec{"timet", K::Label, "Frame4", "", nullptr, 3120, 720, 1215, 255, none},
    ControlSpec{"Label13", K::Label, "Frame4", "Remaining", nullptr, 120, 960, 855, 255, none},
    ControlSpec{"lblRemaining", K::Label, "Frame4", "", nullptr, 1080, 960, 1095, 255, none},
    ControlSpec{"Label12", K::Label, "Frame4", "Percent", nullptr, 2280, 960, 615, 255, none},
    ControlSpec{"lblPercent", K::Label, "Frame4", "", nullptr, 3120, 960, 1215, 255, none},

    // Frame3, "Publisher Info (May be left blank.)"
    ControlSpec{"Label3", K::Label, "Frame3", "Title", nullptr, 120, 240, 495, 255, none},
    ControlSpec{"txtTitle", K::TextBox, "Frame3", nullptr, "Movie Title", 960, 240, 3375, 285, 7},
    ControlSpec{"Label4", K::Label, "Frame3", "Auther", nullptr, 120, 600, 615, 255, none},
    ControlSpec{"txtAuthor", K::TextBox, "Frame3", nullptr, "Movie Author", 960, 600, 3375, 285, 8},
    ControlSpec{"Label5", K::Label, "Frame3", "CopyWrite", nullptr, 120, 960, 735, 255, none},
    ControlSpec{"txtCopyrightInfo", K::TextBox, "Frame3", nullptr, "Movie CopyWrite", 960, 960, 3375, 285, 9},
    ControlSpec{"Label6", K::Label, "Frame3", "Description", nullptr, 120, 1320, 855, 255, none},
    ControlSpec{"txtDescription", K::TextBox, "Frame3", nullptr, "Movie Description", 960, 1320, 3375, 285,
                10},
    ControlSpec{"Label7", K::Label, "Frame3", "Rating", nullptr, 120, 1680, 735, 255, none},
    ControlSpec{"txtRating", K::TextBox, "Frame3", nullptr, "Movie Rating", 960, 1680, 3375, 285, 11},

    // Frame2, "Media Player (Plus right click functions.)": the preview browser and player
    ControlSpec{"Drive1", K::DriveList, "Frame2", nullptr, "Drive to Select", 120, 240, 1695, 315, 18},
    ControlSpec{"Dir1", K::FolderList, "Frame2", nullptr, "Floder to Select", 120, 600, 1695, 1890, 19},
    ControlSpec{"File1", K::FileList, "Frame2", nullptr, "File to Select", 120, 2640, 1695, 1650, 20},
    ControlSpec{"Text1", K::TextBox, "Frame2", nullptr, "Selected File", 120, 4440, 1695, 285, 21},
    ControlSpec{"WMP1", K::MediaPlayer, "Frame2", nullptr, "Right Click For Many Options", 1920, 240, 5055,
                4455, 22},
};

// Array order is the order on screen; the numbers in the names play no part in it. The count is
// written out, so a removed row needs a smaller count too: otherwise the last entry is left with
// null name and caption and still becomes a menu item.
constexpr std::array<MenuItemSpec, 7> kOptionsItems = {{
    {"op3", "Files Selected"},
    {"op2", "Custom Codecs"},
    {"op4", "Detaiils"},
    {"op7", "Add Details"},
    {"op5", "Encode"},
    {"op6", "Cancel"},
    {"op1", "Exit"},
}};

// The second name is spelled with a zero, c02, where its neighbours have the letter o. The member
// and command tables look it up in exactly that spelling.
constexpr std::array<MenuItemSpec, 4> kVideoItems = {{
    {"co1", "Codec Manager"},
    {"c02", "Video Capture"},
    {"co3", "Windows Encoder"},
    {"co4", "File Editor"},
}};

constexpr std::array<MenuItemSpec, 5> kHelpItems = {{
    {"h2", "Specification"},
    {"h5", "Best Uses"},
    {"h4", "Repairs"},
    {"h3", "WebSite"},
    {"h1", "About"},
}};

// "Video " keeps its trailing blank.
constexpr std::array<MenuSpec, 3> kMenus = {{
    {"op0", "Options", kOptionsItems},
    {"co0", "Video ", kVideoItems},
    {"h0", "Help", kHelpItems},
}};

// Every row becomes a timer with its interval set, but Form_Load starts just those flagged true,
// here tmrElapsed. The other two stay stopped until other code starts them.
constexpr std::array<TimerSpec, 3> kTimers = {{
    {"tmrElapsed", 1000, true},
    {"tmrTime", 800, false},
    {"tmrPercent", 10, false},
}};

// The extents follow from the size of prgProgress in kControls, at 2540 HIMETRIC units to 1440
// twips: 11655 * 2540 / 1440 = 20558.1, kept as 20558, and 255 gives 449.8, kept as 450. Resizing
// that row means recomputing both.
constexpr std::array<StoredProperty, 3> kProgressBarState = {{
    {"_extentx", 20558},
    {"_extenty", 450},
    {"min", 1},
}};

} // namespace

// The view points into static data, so it stays valid for the whole run and callers own nothing.
// Row order matters: a parent is looked up among the controls already built.
std::span<const ControlSpec> controls()
{
    return kControls;
}

std::span<const MenuSpec> menus()
{
    return kMenus;
}

std::span<const TimerSpec> timers()
{
    return kTimers;
}

std::span<const StoredProperty> progressBarState()
{
    return kProgressBarState;
}

// Linear search with an exact, case-sensitive match. The name must not be null, since strcmp reads
// it; the pointer returned refers to the static table and must not be freed.
const ControlSpec* findControl(const char* name)
{
    for (const ControlSpec& control : kControls)
        if (std::strcmp(control.name, name) == 0)
            return &control;
    return nullptr;
}

// Only the horizontal density is read, and the window uses the result for heights as well.
// Rounding to a whole number makes the scale step: 120 dpi gives 12, while 100 dpi gives 14 rather
// than 14.4. The lower bound of 1 keeps toPixels from dividing by zero at extreme densities.
int twipsPerPixel(const QWidget* widget)
{
    // Without a widget the primary screen decides; if there is no screen at all, 96 dpi is
    // assumed, which yields 15.
    const QScreen* screen = widget ? widget->screen() : QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchX() : 96.0;
    // An inch is 1440 twips; the scale is a whole number of twips, as the design assumes.
    return dpi > 0 ? std::max(1, static_cast<int>(std::lround(1440.0 / dpi))) : 15;
}

// Divides in floating point and rounds to nearest, halves away from zero, where integer division
// would cut off: at 12 twips per pixel, 285 becomes 23.75 and then 24, not 23. The scale must not
// be 0.
int toPixels(int twips, int twipsPerPixel)
{
    return static_cast<int>(std::lround(static_cast<double>(twips) / twipsPerPixel));
}

} // namespace tw::layout
