#pragma once
// Inside the window layer: what the window functions and the progress-bar class share.
#include "platform/win32.h"

#include <QColor>
#include <QRect>

class QPainter;

namespace tw::win32::detail {

// Pixels of frame on each side of a window, from the extended style last put into effect.
int frameWidthOf(const QWidget* widget);
// The client area in the widget's own coordinates.
QRect clientRectOf(const QWidget* widget);
// Draws the static edge and the sunken client edge that `exStyle` asks for, just inside `outer`.
void drawFrame(QPainter& painter, const QRect& outer, LONG exStyle);
QColor toQColor(COLORREF colour);
COLORREF toColorRef(const QColor& colour);
bool progressClassHas32BitRanges();
// Tells the newest observer of a window function's call on entry, and of its result when it ends.
class CallNotice
{
  public:
    CallNotice(const char* function, HWND hWnd, std::vector<std::intptr_t> args);
    ~CallNotice();
    CallNotice(const CallNotice&) = delete;
    CallNotice& operator=(const CallNotice&) = delete;
    template <class Result> Result returns(Result result)
    {
        call_.result = static_cast<std::intptr_t>(result);
        return result;
    }
    void setWindow(HWND hWnd) { call_.hWnd = hWnd; }

  private:
    WindowCall call_;
};

} // namespace tw::win32::detail
