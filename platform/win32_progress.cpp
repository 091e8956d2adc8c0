#include "platform/win32_progress.h"

#include "platform/win32_window.h"

#include <QPainter>
#include <algorithm>

namespace tw::win32::detail {
namespace {

// Any colour with a top byte set (CLR_DEFAULT, or the -1 of a colour that did not translate) leaves
// the control's own colour in place.
QColor colourOr(COLORREF colour, int systemColour)
{
    return (colour & 0xFF000000u) != 0 ? toQColor(GetSysColor(systemColour)) : toQColor(colour);
}

LRESULT packedRange(int low, int high)
{
    return MAKELPARAM(static_cast<DWORD>(low), static_cast<DWORD>(high));
}

} // namespace

ProgressWindow::ProgressWindow(DWORD style, QWidget* parent) : QProgressBar(parent), style_(style)
{
    setTextVisible(false);
    setStyleBits(style);
    changed();
}

void ProgressWindow::setStyleBits(DWORD style)
{
    style_ = style;
    setOrientation(isVertical() ? Qt::Vertical : Qt::Horizontal);
    update();
}

int ProgressWindow::clamped(long long pos) const
{
    // Written without std::clamp: the range may be inverted, and it then holds the high limit.
    if (pos < low_)
        pos = low_;
    if (pos > high_)
        pos = high_;
    return static_cast<int>(pos);
}

LRESULT ProgressWindow::changeRange(int low, int high)
{
    const LRESULT previous = packedRange(low_, high_);
    low_ = low;
    high_ = high;
    pos_ = clamped(pos_);
    changed();
    return previous;
}

LRESULT ProgressWindow::handleMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case PBM_SETRANGE:
        return changeRange(static_cast<int>(LOWORD(static_cast<std::uintptr_t>(lParam))),
                           static_cast<int>(HIWORD(static_cast<std::uintptr_t>(lParam))));
    case PBM_SETRANGE32:
        if (!progressClassHas32BitRanges())
            return 0;
        return changeRange(static_cast<int>(wParam), static_cast<int>(lParam));
    case PBM_GETRANGE: {
        if (!progressClassHas32BitRanges())
            return 0;
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam)) {
            range->iLow = low_;
            range->iHigh = high_;
        }
        return wParam != 0 ? low_ : high_;
    }
    case PBM_SETPOS: {
        const int previous = pos_;
        pos_ = clamped(static_cast<int>(wParam));
        changed();
        return previous;
    }
    case PBM_DELTAPOS: {
        const int previous = pos_;
        pos_ = clamped(static_cast<long long>(pos_) + static_cast<int>(wParam));
        changed();
        return previous;
    }
    case PBM_GETPOS:
        return pos_;
    case PBM_SETSTEP: {
        const int previous = step_;
        step_ = static_cast<int>(wParam);
        return previous;
    }
    case PBM_STEPIT: {
        // Past the high limit the bar starts over from the low one, as the common control does.
        const int previous = pos_;
        long long next = static_cast<long long>(pos_) + step_;
        const long long span = static_cast<long long>(high_) - low_;
        if (next > high_)
            next = span > 0 ? low_ + (next - low_) % span : low_;
        pos_ = clamped(next);
        changed();
        return previous;
    }
    case PBM_SETBARCOLOR: {
        const COLORREF previous = barColor_;
        barColor_ = static_cast<COLORREF>(lParam);
        update();
        return static_cast<LRESULT>(previous);
    }
    case PBM_SETBKCOLOR: {
        const COLORREF previous = backColor_;
        backColor_ = static_cast<COLORREF>(lParam);
        update();
        return static_cast<LRESULT>(previous);
    }
    default:
        return 0;
    }
}

void ProgressWindow::changed()
{
    // Mirror the state into QProgressBar's own for accessibility and for anyone reading the widget;
    // QProgressBar cannot hold an inverted range or an out-of-range value, our fields can.
    const int low = std::min(low_, high_);
    const int high = std::max(low_, high_);
    QProgressBar::setRange(low, high == low ? low + 1 : high);
    setValue(std::clamp(pos_, low, high));
    update();
}

void ProgressWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect client = clientRectOf(this);
    painter.fillRect(client, colourOr(backColor_, COLOR_BTNFACE));

    // The bar keeps a one-pixel margin inside its client area.
    const QRect inner = client.adjusted(1, 1, -1, -1);
    if (inner.isEmpty() || high_ <= low_ || pos_ <= low_)
        return;
    const double fraction =
        std::min(1.0, static_cast<double>(pos_ - low_) / (static_cast<double>(high_) - low_));
    const bool vertical = isVertical();
    const int length = vertical ? inner.height() : inner.width();
    const int breadth = vertical ? inner.width() : inner.height();
    const int filled = static_cast<int>(length * fraction + 0.5);
    const QColor bar = colourOr(barColor_, COLOR_HIGHLIGHT);

    // Segments run along the bar from its start (left, or bottom when vertical).
    auto fillSpan = [&](int from, int to) {
        to = std::min(to, length);
        if (to <= from)
            return;
        if (vertical)
            painter.fillRect(QRect(inner.left(), inner.bottom() + 1 - to, inner.width(), to - from), bar);
        else
            painter.fillRect(QRect(inner.left() + from, inner.top(), to - from, inner.height()), bar);
    };
    if (isSmooth()) {
        fillSpan(0, filled);
        return;
    }
    const int segment = std::max(1, breadth * 2 / 3);
    const int gap = 2;
    for (int start = 0; start < filled; start += segment + gap)
        fillSpan(start, start + segment);
}

} // namespace tw::win32::detail
