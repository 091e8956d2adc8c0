#include "controls/progress_bar/progress_bar.h"

#include "platform/runtime_conversions.h"
#include "platform/win32.h"

#include <algorithm>
#include <limits>

namespace tw::controls {

using namespace tw::win32;

namespace {

constexpr std::int32_t kBorderStatic = 1;
constexpr std::int32_t kBorderSunken = 2;
constexpr std::int32_t kVertical = 1;
constexpr std::uint32_t kForeColorDefault = 0x8000000D; // the highlight colour
constexpr std::uint32_t kBackColorDefault = 0x8000000F; // the button face
// Set into a field just before the same value is assigned again, so that the setter's equality
// test cannot skip the window update.
constexpr std::int32_t kUnapplied = -1;

WPARAM asWParam(std::int32_t value)
{
    return static_cast<WPARAM>(static_cast<std::intptr_t>(value));
}

QVariant asStored(std::uint32_t colour)
{
    return QVariant(static_cast<std::int32_t>(colour));
}

constexpr ProgressBarMember kMembers[] = {
    {"Orientation", 1,
     "Gets/sets the orientation of the progress bar control (for vertical orientation requires COMCTL32.DLL "
     "v4.70 or above)",
     ";Appearance"},
    {"Min", 2,
     "Gets/sets the minimum value of the progress bar control (for values > 64k requires COMCTL32.DLL v4.70 "
     "or above)",
     ";Behavior"},
    {"Max", 3,
     "Gets/sets the maximum value of the progress bar control (for values > 64k requires COMCTL32.DLL v4.70 "
     "or above)",
     ";Behavior"},
    {"Smooth", 4,
     "Gets/sets whether the progress bar is shown as a smooth bar rather than a segmented one. (Smooth bars "
     "require COMCTL32.DLL v4.70 or above)",
     ";Appearance"},
    {"hWnd", -515, // the standard window-handle identifier
     "Gets the hWnd of the control.  The progress bar itself is the only child of the control.", ""},
    {"BorderStyle", -504, // the standard border-style identifier
     "Gets/sets the border style of the progress bar.", ";Appearance"},
    {"BackColor", 5,
     "Gets/sets the back color of the progress bar control (requires COMCTL32.DLL v4.71 or above)",
     "StandardColor"},
    {"ForeColor", 6,
     "Gets/sets the bar color of the progress bar control (requires COMCTL32.DLL v4.71 or above)",
     "StandardColor;Appearance"},
    {"Position", 0, // the default member
     "Gets/sets the position of the progress bar control l (for values > 64k requires COMCTL32.DLL v4.70 or "
     "above)",
     ";Behavior"},
    {"Step", 7,
     "Gets/sets the amount the progress position will be incremented when the StepIt method is called.", ""},
    {"StepIt", 8, "Steps the progress position up by the amount specified in the Step property.", ""},
};

} // namespace

std::span<const ProgressBarMember> ProgressBar::Members()
{
    return kMembers;
}

ProgressBar::ProgressBar(QWidget* parent) : UserControl(parent) {}

ProgressBar::~ProgressBar()
{
    DestroyBar();
}

std::int32_t ProgressBar::Orientation() const
{
    return m_eOrientation;
}

void ProgressBar::setOrientation(std::int32_t eOrientation)
{
    if (eOrientation == m_eOrientation)
        return;
    m_eOrientation = eOrientation;
    if (m_hWnd != 0)
        RecreateBar();
    PropertyChanged(QStringLiteral("Orientation"));
}

std::int32_t ProgressBar::Min() const
{
    return m_lMin;
}

void ProgressBar::setMin(std::int32_t lMin)
{
    if (lMin == m_lMin)
        return;
    m_lMin = lMin;
    if (m_hWnd != 0)
        ApplyRange();
    PropertyChanged(QStringLiteral("Min"));
}

std::int32_t ProgressBar::Max() const
{
    return m_lMax;
}

void ProgressBar::setMax(std::int32_t lMax)
{
    if (lMax == m_lMax)
        return;
    m_lMax = lMax;
    if (m_hWnd != 0)
        ApplyRange();
    PropertyChanged(QStringLiteral("Max"));
}

bool ProgressBar::Smooth() const
{
    return m_bSmooth;
}

void ProgressBar::setSmooth(bool bSmooth)
{
    if (bSmooth == m_bSmooth)
        return;
    m_bSmooth = bSmooth;
    if (m_hWnd != 0)
        RecreateBar();
    PropertyChanged(QStringLiteral("Smooth"));
}

std::uintptr_t ProgressBar::hWnd() const
{
    return m_hWnd;
}

std::int32_t ProgressBar::BorderStyle() const
{
    return m_eBorderStyle;
}

void ProgressBar::setBorderStyle(std::int32_t eBorderStyle)
{
    if (eBorderStyle == m_eBorderStyle)
        return;
    m_eBorderStyle = eBorderStyle;
    UpdateEdges();
    PropertyChanged(QStringLiteral("BorderStyle"));
}

std::uint32_t ProgressBar::BackColor() const
{
    return m_oBackColor;
}

void ProgressBar::setBackColor(std::uint32_t oNewBackColor)
{
    if (oNewBackColor == m_oBackColor)
        return;
    m_oBackColor = oNewBackColor;
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, PBM_SETBKCOLOR, 0, TranslateColor(oNewBackColor));
    PropertyChanged(QStringLiteral("BackColor"));
}

std::uint32_t ProgressBar::ForeColor() const
{
    return m_oForeColor;
}

void ProgressBar::setForeColor(std::uint32_t oNewForeColor)
{
    if (oNewForeColor == m_oForeColor)
        return;
    m_oForeColor = oNewForeColor;
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, PBM_SETBARCOLOR, 0, TranslateColor(oNewForeColor));
    PropertyChanged(QStringLiteral("ForeColor"));
}

std::int32_t ProgressBar::Position() const
{
    return m_lPos;
}

void ProgressBar::setPosition(std::int32_t lPos)
{
    // The progress timer assigns the same position over and over: equal values stop here.
    if (lPos == m_lPos)
        return;
    m_lPos = lPos;
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, PBM_SETPOS, asWParam(lPos), 0);
    PropertyChanged(QStringLiteral("Position"));
}

std::int32_t ProgressBar::Step() const
{
    return m_lStep;
}

void ProgressBar::setStep(std::int32_t lStep)
{
    if (lStep == m_lStep)
        return;
    m_lStep = lStep;
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, PBM_SETSTEP, asWParam(lStep), 0);
    PropertyChanged(QStringLiteral("Step"));
}

void ProgressBar::StepIt()
{
    // With a bar window the common control steps its own position; m_lPos stays as last assigned.
    if (m_hWnd != 0) {
        SendMessageA(m_hWnd, PBM_STEPIT, 0, 0);
        return;
    }
    std::int32_t next = 0;
    if (__builtin_add_overflow(m_lPos, m_lStep, &next))
        throw platform::OverflowError();
    m_lPos = next;
}

void ProgressBar::ApplyRange()
{
    if (m_hWnd == 0)
        return;
    SendMessageA(m_hWnd, PBM_SETRANGE32, asWParam(m_lMin), m_lMax);
    // A common control without 32-bit ranges ignores the message and answers 0 here.
    PBRANGE range{};
    const auto high =
        static_cast<std::int32_t>(SendMessageA(m_hWnd, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range)));
    const auto low =
        static_cast<std::int32_t>(SendMessageA(m_hWnd, PBM_GETRANGE, 1, reinterpret_cast<LPARAM>(&range)));
    if (high == m_lMax && low == m_lMin)
        return;
    SendMessageA(m_hWnd, PBM_SETRANGE, 0,
                 MAKELPARAM(static_cast<DWORD>(m_lMin) & 0xFFFF, static_cast<DWORD>(m_lMax) & 0xFFFF));
}

std::int32_t ProgressBar::TranslateColor(std::uint32_t oColor, std::uintptr_t hPal)
{
    COLORREF rgb = 0;
    if (OleTranslateColor(oColor, hPal, &rgb) != S_OK)
        return -1;
    return static_cast<std::int32_t>(rgb);
}

int ProgressBar::PixelWidth() const
{
    return platform::toInt32(ScaleWidth()) / std::max(1, platform::toInt32(TwipsPerPixelX()));
}

int ProgressBar::PixelHeight() const
{
    return platform::toInt32(ScaleHeight()) / std::max(1, platform::toInt32(TwipsPerPixelY()));
}

void ProgressBar::CreateBar()
{
    DestroyBar();
    InitCommonControls();
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (m_eOrientation == kVertical)
        style |= PBS_VERTICAL;
    if (m_bSmooth)
        style |= PBS_SMOOTH;
    m_hWnd = CreateWindowExA(0, PROGRESS_CLASSA, "", style, 0, 0, PixelWidth(), PixelHeight(),
                             UserControl_hWnd(), 0, App_hInstance(), nullptr);
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, PBM_SETPOS, asWParam(m_lPos), 0);
}

void ProgressBar::DestroyBar()
{
    if (m_hWnd == 0)
        return;
    ShowWindow(m_hWnd, SW_HIDE);
    SetParent(m_hWnd, 0);
    DestroyWindow(m_hWnd);
    // CreateBar overwrites the handle anyway; clearing it keeps a destroyed window from being used.
    m_hWnd = 0;
}

void ProgressBar::RecreateBar()
{
    const std::int32_t eBorderStyle = BorderStyle();
    const std::int32_t lPos = Position();
    const std::uint32_t oBackColor = BackColor();
    const std::uint32_t oForeColor = ForeColor();
    CreateBar();
    ApplyRange();
    m_lPos = kUnapplied;
    setPosition(lPos);
    m_eBorderStyle = kUnapplied;
    setBorderStyle(eBorderStyle);
    m_oBackColor = static_cast<std::uint32_t>(kUnapplied);
    setBackColor(oBackColor);
    m_oForeColor = static_cast<std::uint32_t>(kUnapplied);
    setForeColor(oForeColor);
}

void ProgressBar::UpdateEdges()
{
    const HWND own = UserControl_hWnd();
    LONG ownStyle = GetWindowLongA(own, GWL_EXSTYLE);
    LONG barStyle = m_hWnd != 0 ? GetWindowLongA(m_hWnd, GWL_EXSTYLE) : 0;
    constexpr LONG clientEdge = WS_EX_CLIENTEDGE;
    constexpr LONG staticEdge = WS_EX_STATICEDGE;
    switch (m_eBorderStyle) {
    case kBorderSunken:
        ownStyle |= clientEdge;
        barStyle &= ~staticEdge;
        break;
    case kBorderStatic:
        ownStyle &= ~clientEdge;
        barStyle |= staticEdge;
        break;
    default:
        ownStyle &= ~clientEdge;
        barStyle &= ~staticEdge;
        break;
    }
    // Without SWP_NOZORDER: each window also comes to the top of its siblings.
    constexpr UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED;
    if (m_hWnd != 0) {
        SetWindowLongA(m_hWnd, GWL_EXSTYLE, barStyle);
        SetWindowPos(m_hWnd, HWND_TOP, 0, 0, 0, 0, flags);
    }
    SetWindowLongA(own, GWL_EXSTYLE, ownStyle);
    SetWindowPos(own, HWND_TOP, 0, 0, 0, 0, flags);
}

void ProgressBar::UserControl_Resize()
{
    if (m_hWnd != 0)
        MoveWindow(m_hWnd, 0, 0, PixelWidth(), PixelHeight(), 1);
}

void ProgressBar::UserControl_InitProperties()
{
    setSmooth(false);
    setOrientation(0);
    CreateBar();
    setBorderStyle(kBorderStatic);
    // Straight to the field: the bar window keeps its own background until BackColor changes.
    m_oBackColor = Ambient_BackColor();
}

void ProgressBar::UserControl_ReadProperties(PropertyBag& store)
{
    setSmooth(PropertyBag::toBoolean(store.ReadProperty(QStringLiteral("Smooth"), false)));
    setOrientation(PropertyBag::toLong(store.ReadProperty(QStringLiteral("Orientation"), 0)));
    // Created once, with the style just read; the setters below update it.
    CreateBar();
    m_eBorderStyle = kUnapplied;
    setBorderStyle(PropertyBag::toLong(store.ReadProperty(QStringLiteral("BorderStyle"), kBorderStatic)));
    setForeColor(static_cast<std::uint32_t>(
        PropertyBag::toLong(store.ReadProperty(QStringLiteral("ForeColor"), asStored(kForeColorDefault)))));
    setBackColor(static_cast<std::uint32_t>(
        PropertyBag::toLong(store.ReadProperty(QStringLiteral("BackColor"), asStored(kBackColorDefault)))));
    setMin(PropertyBag::toLong(store.ReadProperty(QStringLiteral("Min"), 0)));
    setMax(PropertyBag::toLong(store.ReadProperty(QStringLiteral("Max"), 100)));
    setStep(PropertyBag::toLong(store.ReadProperty(QStringLiteral("Step"), 1)));
}

void ProgressBar::UserControl_WriteProperties(PropertyBag& store)
{
    store.WriteProperty(QStringLiteral("BorderStyle"), BorderStyle(), kBorderStatic);
    store.WriteProperty(QStringLiteral("Smooth"), Smooth(), false);
    store.WriteProperty(QStringLiteral("Orientation"), Orientation(), 0);
    store.WriteProperty(QStringLiteral("ForeColor"), asStored(m_oForeColor), asStored(kForeColorDefault));
    store.WriteProperty(QStringLiteral("BackColor"), asStored(m_oBackColor), asStored(kBackColorDefault));
    store.WriteProperty(QStringLiteral("Min"), Min(), 0);
    store.WriteProperty(QStringLiteral("Max"), Max(), 100);
    store.WriteProperty(QStringLiteral("Step"), Step(), 1);
}

} // namespace tw::controls
