// System colours and the OLE colour translation, from the application palette.
#include "platform/win32.h"
#include "platform/win32_window.h"

#include <QGuiApplication>
#include <QPalette>

#include <optional>

namespace tw::win32 {
namespace {

// The group matters as well as the role: active and inactive captions share Highlight and differ
// only by group.
struct PaletteColour
{
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
};

// Where each system colour comes from in a Qt palette. Window backgrounds and text boxes are
// Qt's Base/Text; dialog and button surfaces are Button; the 3-D edge shades run Light, Midlight,
// Dark, Shadow from the lightest to the darkest.
std::optional<PaletteColour> paletteColourFor(int index)
{
    constexpr auto A = QPalette::Active;
    switch (index) {
    case COLOR_SCROLLBAR:
        return PaletteColour{A, QPalette::Button};
    case COLOR_BACKGROUND:
        return PaletteColour{A, QPalette::Dark};
    case COLOR_ACTIVECAPTION:
        return PaletteColour{A, QPalette::Highlight};
    case COLOR_INACTIVECAPTION:
        return PaletteColour{QPalette::Inactive, QPalette::Highlight};
    case COLOR_MENU:
        return PaletteColour{A, QPalette::Window};
    case COLOR_WINDOW:
        return PaletteColour{A, QPalette::Base};
    case COLOR_WINDOWFRAME:
        return PaletteColour{A, QPalette::Shadow};
    case COLOR_MENUTEXT:
        return PaletteColour{A, QPalette::WindowText};
    case COLOR_WINDOWTEXT:
        return PaletteColour{A, QPalette::Text};
    case COLOR_CAPTIONTEXT:
        return PaletteColour{A, QPalette::HighlightedText};
    case COLOR_ACTIVEBORDER:
        return PaletteColour{A, QPalette::Button};
    case COLOR_INACTIVEBORDER:
        return PaletteColour{QPalette::Inactive, QPalette::Button};
    case COLOR_APPWORKSPACE:
        return PaletteColour{A, QPalette::Dark};
    case COLOR_HIGHLIGHT:
        return PaletteColour{A, QPalette::Highlight};
    case COLOR_HIGHLIGHTTEXT:
        return PaletteColour{A, QPalette::HighlightedText};
    case COLOR_BTNFACE:
        return PaletteColour{A, QPalette::Button};
    case COLOR_BTNSHADOW:
        return PaletteColour{A, QPalette::Dark};
    // Grey text is the ordinary text role taken from the Disabled group, so it follows the
    // palette's own idea of disabled text.
    case COLOR_GRAYTEXT:
        return PaletteColour{QPalette::Disabled, QPalette::Text};
    case COLOR_BTNTEXT:
        return PaletteColour{A, QPalette::ButtonText};
    case COLOR_INACTIVECAPTIONTEXT:
        return PaletteColour{QPalette::Inactive, QPalette::HighlightedText};
    case COLOR_BTNHIGHLIGHT:
        return PaletteColour{A, QPalette::Light};
    case COLOR_3DDKSHADOW:
        return PaletteColour{A, QPalette::Shadow};
    case COLOR_3DLIGHT:
        return PaletteColour{A, QPalette::Midlight};
    case COLOR_INFOTEXT:
        return PaletteColour{A, QPalette::ToolTipText};
    case COLOR_INFOBK:
        return PaletteColour{A, QPalette::ToolTipBase};
    case COLOR_HOTLIGHT:
        return PaletteColour{A, QPalette::Link};
    case COLOR_GRADIENTACTIVECAPTION:
        return PaletteColour{A, QPalette::Highlight};
    case COLOR_GRADIENTINACTIVECAPTION:
        return PaletteColour{QPalette::Inactive, QPalette::Highlight};
    case COLOR_MENUHILIGHT:
        return PaletteColour{A, QPalette::Highlight};
    case COLOR_MENUBAR:
        return PaletteColour{A, QPalette::Window};
    // Index 25 lands here, as do negative numbers and those above 30. An empty result lets
    // OleTranslateColor tell an unknown index from a system colour that happens to be black.
    default:
        return std::nullopt;
    }
}

} // namespace

// A return of 0 is ambiguous, because black is also 0; callers that must know the difference check
// paletteColourFor first.
COLORREF GetSysColor(int nIndex)
{
    const auto source = paletteColourFor(nIndex);
    if (!source)
        return 0;
    // The palette is read on each call and not cached, so a changed application palette shows up
    // the next time something asks.
    return detail::toColorRef(QGuiApplication::palette().color(source->group, source->role));
}

// The top byte picks the kind of colour. 0x00FF0000 passes unchanged as blue, 0x8000000F becomes
// system colour 15 (the button face), and 0xFF000000, the value of CLR_DEFAULT, fails.
HRESULT OleTranslateColor(OLE_COLOR clr, HPALETTE, COLORREF* lpcolorref)
{
    COLORREF result = 0;
    switch (clr >> 24) {
    case 0x00:
        result = clr;
        break;
    case 0x80: {
        // All 24 low bits form the index, so 0x80010005 is index 65541 and fails instead of being
        // read as 5.
        const int index = static_cast<int>(clr & 0x00FFFFFFu);
        if (!paletteColourFor(index))
            return E_INVALIDARG;
        result = GetSysColor(index);
        break;
    }
    default:
        return E_INVALIDARG;
    }
    // Reached on success only: a failed call leaves the caller's variable as it was. With a null
    // pointer the call just tests whether the colour can be translated.
    if (lpcolorref)
        *lpcolorref = result;
    return S_OK;
}

} // namespace tw::win32
