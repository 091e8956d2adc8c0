#pragma once
// Our window layer: the few window functions, the progress-bar common control and the colour
// translation the progress bar control is written against, in their Win32 names, over Qt widgets.
//
// Every window is a QWidget. A handle is a number of ours that stays the same for the widget's life,
// is never 0 and is never given out again. Positions and sizes are pixels, relative to the parent's
// client area (the widget's inside, less the frame its extended style draws).
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace tw::win32 {

using HWND = std::uintptr_t;
using HINSTANCE = std::uintptr_t;
using HMENU = std::uintptr_t;
using HPALETTE = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using COLORREF = std::uint32_t; // 0x00BBGGRR
using OLE_COLOR = std::uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

inline constexpr const char* PROGRESS_CLASSA = "msctls_progress32";

// Window styles.
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD PBS_SMOOTH = 0x01;
inline constexpr DWORD PBS_VERTICAL = 0x04;

// Extended styles: the two frames the layer draws.
inline constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200; // 2-pixel sunken edge
inline constexpr DWORD WS_EX_STATICEDGE = 0x00020000; // 1-pixel edge

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

inline constexpr HWND HWND_TOP = 0;
inline constexpr HWND HWND_BOTTOM = 1;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Progress-bar messages.
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;
inline constexpr UINT PBM_SETPOS = WM_USER + 2;
inline constexpr UINT PBM_DELTAPOS = WM_USER + 3;
inline constexpr UINT PBM_SETSTEP = WM_USER + 4;
inline constexpr UINT PBM_STEPIT = WM_USER + 5;
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;
inline constexpr UINT PBM_GETPOS = WM_USER + 8;
inline constexpr UINT PBM_SETBARCOLOR = WM_USER + 9;
inline constexpr UINT CCM_SETBKCOLOR = 0x2001;
inline constexpr UINT PBM_SETBKCOLOR = CCM_SETBKCOLOR;

// "Use the control's own colour" for PBM_SETBARCOLOR and PBM_SETBKCOLOR.
inline constexpr COLORREF CLR_DEFAULT = 0xFF000000;

struct PBRANGE
{
    int iLow;
    int iHigh;
};

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// System colour indices (OLE colour 0x80000000 + index).
inline constexpr int COLOR_SCROLLBAR = 0;
inline constexpr int COLOR_BACKGROUND = 1;
inline constexpr int COLOR_ACTIVECAPTION = 2;
inline constexpr int COLOR_INACTIVECAPTION = 3;
inline constexpr int COLOR_MENU = 4;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr int COLOR_MENUTEXT = 7;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_CAPTIONTEXT = 9;
inline constexpr int COLOR_ACTIVEBORDER = 10;
inline constexpr int COLOR_INACTIVEBORDER = 11;
inline constexpr int COLOR_APPWORKSPACE = 12;
inline constexpr int COLOR_HIGHLIGHT = 13;
inline constexpr int COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_INACTIVECAPTIONTEXT = 19;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
inline constexpr int COLOR_3DDKSHADOW = 21;
inline constexpr int COLOR_3DLIGHT = 22;
inline constexpr int COLOR_INFOTEXT = 23;
inline constexpr int COLOR_INFOBK = 24;
inline constexpr int COLOR_HOTLIGHT = 26;
inline constexpr int COLOR_GRADIENTACTIVECAPTION = 27;
inline constexpr int COLOR_GRADIENTINACTIVECAPTION = 28;
inline constexpr int COLOR_MENUHILIGHT = 29;
inline constexpr int COLOR_MENUBAR = 30;

constexpr LPARAM MAKELPARAM(DWORD low, DWORD high)
{
    return static_cast<LPARAM>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16));
}
constexpr DWORD LOWORD(std::uintptr_t value)
{
    return static_cast<DWORD>(value & 0xFFFFu);
}
constexpr DWORD HIWORD(std::uintptr_t value)
{
    return static_cast<DWORD>((value >> 16) & 0xFFFFu);
}
constexpr COLORREF RGB(int r, int g, int b)
{
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

// --- The window functions -----------------------------------------------------------------------

// Makes the progress-bar class available to CreateWindowExA.
void InitCommonControls();

// Creates a window of a registered class as the child of `hWndParent`. Only the progress-bar
// class is known, and only as a child (WS_CHILD with a live parent); anything else gives 0.
HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName, DWORD dwStyle, int x,
                     int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     void* lpParam);
// Hides (SW_HIDE) or shows the window; nonzero when it was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Gives the window a new parent (0: none); returns the previous parent, 0 on failure.
HWND SetParent(HWND hWndChild, HWND hWndNewParent);
// Destroys a window this layer created; other widgets belong to their owners and are refused.
BOOL DestroyWindow(HWND hWnd);
BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint);
// GWL_STYLE and GWL_EXSTYLE. A new extended style takes effect on screen with SWP_FRAMECHANGED.
LONG GetWindowLongA(HWND hWnd, int nIndex);
LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags);
LRESULT SendMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The inside of the window, less its frame: (0, 0) to its client width and height.
BOOL GetClientRect(HWND hWnd, RECT* lpRect);
BOOL IsWindow(HWND hWnd);
// The system colour `nIndex`, taken from the application palette; 0 for an unknown index.
COLORREF GetSysColor(int nIndex);
// RGB colours (top byte 0) pass; 0x80000000 + n gives system colour n; anything else fails.
HRESULT OleTranslateColor(OLE_COLOR clr, HPALETTE hpal, COLORREF* lpcolorref);

// --- Our own parts of the layer ------------------------------------------------------------------

// The handle of any widget, given on first use and kept for its life; 0 only for nullptr.
HWND handleOf(QWidget* widget);
// The live widget behind a handle, else nullptr.
QWidget* widgetOf(HWND hWnd);
// The program's instance handle.
HINSTANCE applicationInstance();

// While alive, the progress-bar class behaves like a common control without 32-bit ranges:
// PBM_SETRANGE32 is ignored and PBM_GETRANGE answers 0.
class ProgressClassWithout32BitRanges
{
  public:
    ProgressClassWithout32BitRanges();
    ~ProgressClassWithout32BitRanges();
    ProgressClassWithout32BitRanges(const ProgressClassWithout32BitRanges&) = delete;
    ProgressClassWithout32BitRanges& operator=(const ProgressClassWithout32BitRanges&) = delete;

  private:
    bool previous_;
};

// One call of a window function, as an observer sees it.
struct WindowCall
{
    QString function;                // "SendMessageA", "SetWindowPos", "CreateWindowExA", ...
    HWND hWnd = 0;                   // the window called on; for CreateWindowExA the new one (or 0)
    std::vector<std::intptr_t> args; // the remaining arguments, in the function's order
    std::intptr_t result = 0;        // known only to `returned`
};

// Sees every call of the window functions above (not of GetWindowLongA, GetClientRect, IsWindow,
// GetSysColor, OleTranslateColor: they change nothing), in order, while it is alive: `called` on
// entry (a call made inside another comes after it), `returned` with the result. Observers nest:
// only the newest one is told.
class WindowObserver
{
  public:
    WindowObserver();
    virtual ~WindowObserver();
    WindowObserver(const WindowObserver&) = delete;
    WindowObserver& operator=(const WindowObserver&) = delete;
    virtual void called(const WindowCall& call) = 0;
    virtual void returned(const WindowCall&) {}

  private:
    WindowObserver* previous_;
};

} // namespace tw::win32
