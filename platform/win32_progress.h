#pragma once
// The progress-bar common control: its state, its messages and its drawing.
#include "platform/win32.h"

#include <QProgressBar>

namespace tw::win32::detail {

class ProgressWindow final : public QProgressBar
{
    Q_OBJECT
  public:
    ProgressWindow(DWORD style, QWidget* parent);

    LRESULT handleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // PBS_VERTICAL and PBS_SMOOTH are read from the window style, which SetWindowLongA may change.
    void setStyleBits(DWORD style);

    int low() const { return low_; }
    int high() const { return high_; }
    int pos() const { return pos_; }
    int step() const { return step_; }
    COLORREF barColor() const { return barColor_; }
    COLORREF backColor() const { return backColor_; }
    bool isVertical() const { return (style_ & PBS_VERTICAL) != 0; }
    bool isSmooth() const { return (style_ & PBS_SMOOTH) != 0; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    LRESULT changeRange(int low, int high);
    int clamped(long long pos) const;
    void changed();

    // The common control's own defaults.
    DWORD style_;
    int low_ = 0;
    int high_ = 100;
    int pos_ = 0;
    int step_ = 10;
    COLORREF barColor_ = CLR_DEFAULT;
    COLORREF backColor_ = CLR_DEFAULT;
};

} // namespace tw::win32::detail
