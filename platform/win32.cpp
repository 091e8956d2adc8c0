/*
 * Lets Win32-style window calls work on Qt widgets. handleOf gives a widget a number and a record
 * in one shared registry; the window functions find the record by that number, update it and then
 * move, resize, show or restack the widget. Messages for a progress bar go on to the
 * ProgressWindow that CreateWindowExA made. A record leaves the registry when its widget is
 * destroyed, so an old handle finds nothing and the calls return 0. InitCommonControls must come
 * before CreateWindowExA, and a new extended style needs SetWindowLongA and then SetWindowPos with
 * SWP_FRAMECHANGED.
 */
#include "platform/win32.h"

#include "platform/win32_progress.h"
#include "platform/win32_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QResizeEvent>

#include <map>
#include <utility>

namespace tw::win32 {
namespace detail {
namespace {

// `exStyle` and `frameStyle` differ from the moment SetWindowLongA writes a new extended style
// until applyFrame runs. Layout and painting go by `frameStyle`, so the two must not be merged.
struct WindowRecord
{
    QPointer<QWidget> widget;
    LONG style = 0;           // only kept for windows the layer created; others are read live
    LONG exStyle = 0;         // as last written
    LONG frameStyle = 0;      // the extended style in effect on screen
    bool createdHere = false; // a window of the progress-bar class, owned by the layer
    bool placed = false;      // moved by the layer: keeps `clientPos` when its parent's frame changes
    QPoint clientPos;
};

// Paints the frame of a window after the widget has painted itself, so any widget can carry one.
class FramePainter final : public QObject
{
  public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// `handles` is the reverse of `windows`: handleOf fills both and its destroyed handler empties
// both. References into a std::map survive the insertion of other entries, which matters because a
// WindowRecord is held while Qt events run, and those may register more widgets.
struct Registry
{
    std::map<HWND, WindowRecord> windows;
    QHash<const QWidget*, HWND> handles;
    // The first handle is 0x00010010 and the next 0x00010014, well clear of HWND_TOP (0) and
    // HWND_BOTTOM (1), which SetWindowPos takes in the same parameter as a real handle.
    HWND nextHandle = 0x00010010;
    bool commonControlsReady = false;
    bool ranges32 = true;
    WindowObserver* observer = nullptr;
    FramePainter framePainter;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// A record whose QPointer has gone null counts as absent, so callers may use `widget` without a
// null check of their own.
WindowRecord* recordOf(HWND hWnd)
{
    auto& windows = registry().windows;
    const auto found = windows.find(hWnd);
    if (found == windows.end() || !found->second.widget)
        return nullptr;
    return &found->second;
}

// Gives no handle to a widget that lacks one, so asking for a frame width while painting does not
// grow the registry.
WindowRecord* recordOf(const QWidget* widget)
{
    const auto handle = registry().handles.value(widget, 0);
    return handle ? recordOf(handle) : nullptr;
}

// The edges add up: a client edge alone is 2 pixels, a static edge alone 1, both together 3.
// drawFrame must paint exactly this many rings, or the client area and the frame would overlap or
// leave a gap.
int frameWidthFor(LONG frameStyle)
{
    return ((frameStyle & WS_EX_CLIENTEDGE) ? 2 : 0) + ((frameStyle & WS_EX_STATICEDGE) ? 1 : 0);
}

bool FramePainter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Paint || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    const WindowRecord* record = recordOf(widget);
    // The filter stays installed after a frame is taken away, so a width of 0 has to fall through
    // to normal painting.
    if (!record || frameWidthFor(record->frameStyle) == 0)
        return false;
    // The widget paints its inside first; the frame goes over its border.
    watched->event(event);
    QPainter painter(widget);
    drawFrame(painter, widget->rect(), record->frameStyle);
    // The widget has already handled this event. Returning false would deliver it again and paint
    // over the frame.
    return true;
}

// Puts a window at its client position inside its parent's frame.
void place(WindowRecord& record)
{
    // With a 2-pixel frame on the parent, client position (10, 5) puts the widget at (12, 7). The
    // parent's frame counts here, not the window's own.
    QWidget* parent = record.widget->parentWidget();
    const int offset = parent ? frameWidthOf(parent) : 0;
    record.widget->move(record.clientPos + QPoint(offset, offset));
}

// The new frame takes effect: children keep their client positions, and the window hears of its
// new client size as a resize.
void applyFrame(WindowRecord& record)
{
    const int before = frameWidthFor(record.frameStyle);
    // Must come before the children are placed and the resize is sent, since both read the new
    // width through frameWidthOf or clientRectOf.
    record.frameStyle = record.exStyle;
    QWidget* widget = record.widget;
    // Installing the same filter again does not make it run twice; Qt just moves it to the front.
    if (record.frameStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE))
        widget->installEventFilter(&registry().framePainter);
    if (frameWidthFor(record.frameStyle) != before) {
        for (QObject* child : widget->children()) {
            if (!child->isWidgetType())
                continue;
            if (WindowRecord* childRecord = recordOf(static_cast<QWidget*>(child));
                childRecord && childRecord->placed)
                place(*childRecord);
        }
        // The outer size is unchanged, so Qt would send no resize by itself; old and new size are
        // therefore the same here.
        QResizeEvent resized(widget->size(), widget->size());
        QCoreApplication::sendEvent(widget, &resized);
    }
    widget->update();
}

// The downcast holds because `createdHere` is set in CreateWindowExA alone, where the widget is a
// ProgressWindow.
ProgressWindow* progressWindowOf(HWND hWnd)
{
    WindowRecord* record = recordOf(hWnd);
    return record && record->createdHere ? static_cast<ProgressWindow*>(record->widget.data()) : nullptr;
}

} // namespace

int frameWidthOf(const QWidget* widget)
{
    const WindowRecord* record = recordOf(widget);
    return record ? frameWidthFor(record->frameStyle) : 0;
}

// A 100 by 20 widget with a client edge gives (2, 2) with size 96 by 16. A widget smaller than its
// frame gives a negative size, which GetClientRect clamps to 0.
QRect clientRectOf(const QWidget* widget)
{
    const int frame = frameWidthOf(widget);
    return widget->rect().adjusted(frame, frame, -frame, -frame);
}

void drawFrame(QPainter& painter, const QRect& outer, LONG exStyle)
{
    // One ring: the top and left lines in one colour, the bottom and right lines in the other.
    auto ring = [&painter](const QRect& r, int topLeft, int bottomRight) {
        const QColor light = toQColor(GetSysColor(bottomRight));
        const QColor dark = toQColor(GetSysColor(topLeft));
        painter.fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), dark);
        painter.fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), dark);
        painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), light);
        painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), light);
    };
    // Works from the outside in: the static edge takes the outermost ring and shrinks `r`, then
    // the client edge draws its two rings inside that.
    QRect r = outer;
    if (exStyle & WS_EX_STATICEDGE) {
        ring(r, COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT);
        r.adjust(1, 1, -1, -1);
    }
    if (exStyle & WS_EX_CLIENTEDGE) {
        ring(r, COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT);
        ring(r.adjusted(1, 1, -1, -1), COLOR_3DDKSHADOW, COLOR_3DLIGHT);
    }
}

QColor toQColor(COLORREF colour)
{
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

COLORREF toColorRef(const QColor& colour)
{
    return RGB(colour.red(), colour.green(), colour.blue());
}

bool progressClassHas32BitRanges()
{
    return registry().ranges32;
}

// Made as a local at the top of a window function, so `called` goes out before the work starts and
// `returned` when the function leaves, after any nested call has reported its own end.
CallNotice::CallNotice(const char* function, HWND hWnd, std::vector<std::intptr_t> args)
    : call_{QString::fromLatin1(function), hWnd, std::move(args), 0}
{
    if (WindowObserver* observer = registry().observer)
        observer->called(call_);
}

CallNotice::~CallNotice()
{
    if (WindowObserver* observer = registry().observer)
        observer->returned(call_);
}

} // namespace detail

using detail::CallNotice;
using detail::recordOf;

HWND handleOf(QWidget* widget)
{
    if (!widget)
        return 0;
    auto& reg = detail::registry();
    if (const HWND known = reg.handles.value(widget, 0))
        return known;
    const HWND handle = reg.nextHandle;
    reg.nextHandle += 4;
    reg.windows[handle].widget = widget;
    reg.handles.insert(widget, handle);
    // By the time this runs the widget is partly destroyed, so its pointer serves as a key and is
    // not dereferenced. Removing the key also matters because a later widget may get the same
    // address and must receive a fresh handle.
    QObject::connect(widget, &QObject::destroyed, [handle, widget] {
        auto& r = detail::registry();
        r.windows.erase(handle);
        r.handles.remove(widget);
    });
    return handle;
}

QWidget* widgetOf(HWND hWnd)
{
    detail::WindowRecord* record = recordOf(hWnd);
    return record ? record->widget.data() : nullptr;
}

BOOL IsWindow(HWND hWnd)
{
    return widgetOf(hWnd) ? 1 : 0;
}

HINSTANCE applicationInstance()
{
    // Any fixed nonzero value serves: it only has to be handed back to CreateWindowExA.
    return 0x00400000;
}

void InitCommonControls()
{
    detail::registry().commonControlsReady = true;
}

HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char*, DWORD dwStyle, int x, int y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, void*)
{
    CallNotice notice("CreateWindowExA", 0,
                      {static_cast<std::intptr_t>(dwExStyle), static_cast<std::intptr_t>(dwStyle), x, y,
                       nWidth, nHeight, static_cast<std::intptr_t>(hWndParent),
                       static_cast<std::intptr_t>(hMenu), static_cast<std::intptr_t>(hInstance)});
    auto& reg = detail::registry();
    QWidget* parent = widgetOf(hWndParent);
    const bool known =
        reg.commonControlsReady && lpClassName &&
        QString::fromLatin1(lpClassName).compare(QLatin1String(PROGRESS_CLASSA), Qt::CaseInsensitive) == 0;
    // Without an earlier InitCommonControls `known` is false, so even the right class name ends
    // here with 0.
    if (!known || !(dwStyle & WS_CHILD) || !parent)
        return notice.returns(HWND{0});

    auto* bar = new detail::ProgressWindow(dwStyle, parent);
    const HWND handle = handleOf(bar);
    auto& record = reg.windows[handle];
    record.style = static_cast<LONG>(dwStyle);
    record.exStyle = static_cast<LONG>(dwExStyle);
    // The frame is in effect from the start, with no SWP_FRAMECHANGED needed. A new bar has no
    // placed children to shift, so installing the painter is enough.
    record.frameStyle = static_cast<LONG>(dwExStyle);
    record.createdHere = true;
    record.placed = true;
    record.clientPos = QPoint(x, y);
    if (record.frameStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE))
        bar->installEventFilter(&reg.framePainter);
    bar->resize(std::max(0, nWidth), std::max(0, nHeight));
    detail::place(record);
    if (dwStyle & WS_VISIBLE)
        bar->show();
    // The handle did not exist when the observer was first told of the call; this supplies it for
    // `returned`.
    notice.setWindow(handle);
    return notice.returns(handle);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    CallNotice notice("ShowWindow", hWnd, {nCmdShow});
    QWidget* widget = widgetOf(hWnd);
    if (!widget)
        return notice.returns(BOOL{0});
    // isHidden asks about the window's own state. isVisible would also be false for a shown child
    // whose parent is hidden.
    const BOOL wasVisible = widget->isHidden() ? 0 : 1;
    widget->setVisible(nCmdShow != SW_HIDE);
    return notice.returns(wasVisible);
}

HWND SetParent(HWND hWndChild, HWND hWndNewParent)
{
    CallNotice notice("SetParent", hWndChild, {static_cast<std::intptr_t>(hWndNewParent)});
    QWidget* child = widgetOf(hWndChild);
    QWidget* newParent = widgetOf(hWndNewParent);
    // Handle 0 means no parent and is accepted, while a nonzero handle with no live widget fails
    // before anything changes.
    if (!child || (!newParent && hWndNewParent != 0) || newParent == child)
        return notice.returns(HWND{0});
    // Read before the move. A parent without a handle gets one here, and a top-level child gives
    // 0, the same value as a failure.
    const HWND previous = handleOf(child->parentWidget());
    const bool shown = !child->isHidden();
    child->setParent(newParent);
    // The stored client position is applied again because the new parent's frame may have another
    // width.
    if (detail::WindowRecord* record = recordOf(hWndChild); record && record->placed)
        detail::place(*record);
    // Qt hides a widget that changes parent; a window keeps its visibility.
    child->setVisible(shown);
    return notice.returns(previous);
}

BOOL DestroyWindow(HWND hWnd)
{
    CallNotice notice("DestroyWindow", hWnd, {});
    detail::WindowRecord* record = recordOf(hWnd);
    if (!record || !record->createdHere)
        return notice.returns(BOOL{0});
    // Deleting the widget fires the destroyed handler, which erases the record, so `record` must
    // not be used after this line.
    delete record->widget.data();
    return notice.returns(BOOL{1});
}

BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint)
{
    CallNotice notice("MoveWindow", hWnd, {x, y, nWidth, nHeight, bRepaint});
    detail::WindowRecord* record = recordOf(hWnd);
    if (!record)
        return notice.returns(BOOL{0});
    // From now on a change of the parent's frame shifts this window too, even if a Qt layout or
    // its owner had positioned it before.
    record->placed = true;
    record->clientPos = QPoint(x, y);
    record->widget->resize(std::max(0, nWidth), std::max(0, nHeight));
    detail::place(*record);
    if (bRepaint)
        record->widget->update();
    return notice.returns(BOOL{1});
}

LONG GetWindowLongA(HWND hWnd, int nIndex)
{
    detail::WindowRecord* record = recordOf(hWnd);
    if (!record)
        return 0;
    if (nIndex == GWL_EXSTYLE)
        return record->exStyle;
    if (nIndex != GWL_STYLE)
        return 0;
    // Visibility is taken from the widget, so a stored WS_VISIBLE bit that has gone out of date
    // cannot show through.
    DWORD style = static_cast<DWORD>(record->style) & ~WS_VISIBLE;
    if (!record->createdHere && record->widget->parentWidget())
        style |= WS_CHILD;
    if (!record->widget->isHidden())
        style |= WS_VISIBLE;
    return static_cast<LONG>(style);
}

LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong)
{
    CallNotice notice("SetWindowLongA", hWnd, {nIndex, dwNewLong});
    detail::WindowRecord* record = recordOf(hWnd);
    if (!record)
        return notice.returns(LONG{0});
    // Must be read before the write below. An index other than the two handled gives 0 and changes
    // nothing.
    const LONG previous = GetWindowLongA(hWnd, nIndex);
    if (nIndex == GWL_EXSTYLE) {
        record->exStyle = dwNewLong;
    } else if (nIndex == GWL_STYLE) {
        record->style = dwNewLong;
        if (auto* bar = detail::progressWindowOf(hWnd))
            bar->setStyleBits(static_cast<DWORD>(dwNewLong));
    }
    return notice.returns(previous);
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags)
{
    CallNotice notice("SetWindowPos", hWnd,
                      {static_cast<std::intptr_t>(hWndInsertAfter), x, y, cx, cy, uFlags});
    detail::WindowRecord* record = recordOf(hWnd);
    if (!record)
        return notice.returns(BOOL{0});
    QWidget* widget = record->widget;
    // Stacking order exists among siblings, so a window with a different parent is passed over.
    // stackUnder puts this window directly below `above`.
    if (!(uFlags & SWP_NOZORDER)) {
        if (hWndInsertAfter == HWND_TOP)
            widget->raise();
        else if (hWndInsertAfter == HWND_BOTTOM)
            widget->lower();
        else if (QWidget* above = widgetOf(hWndInsertAfter);
                 above && above->parentWidget() == widget->parentWidget())
            widget->stackUnder(above);
    }
    if (!(uFlags & SWP_NOSIZE))
        widget->resize(std::max(0, cx), std::max(0, cy));
    if (!(uFlags & SWP_NOMOVE)) {
        record->placed = true;
        record->clientPos = QPoint(x, y);
        detail::place(*record);
    }
    // Runs after the size and position are set, so the resize it sends carries the final size. If
    // both show and hide are asked for, hide comes last and wins.
    if (uFlags & SWP_FRAMECHANGED)
        detail::applyFrame(*record);
    if (uFlags & SWP_SHOWWINDOW)
        widget->show();
    if (uFlags & SWP_HIDEWINDOW)
        widget->hide();
    return notice.returns(BOOL{1});
}

LRESULT SendMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CallNotice notice("SendMessageA", hWnd, {msg, static_cast<std::intptr_t>(wParam), lParam});
    // A handle that is not a live progress bar answers 0, which can also be a genuine result such
    // as position 0.
    auto* bar = detail::progressWindowOf(hWnd);
    return notice.returns(bar ? bar->handleMessage(msg, wParam, lParam) : LRESULT{0});
}

BOOL GetClientRect(HWND hWnd, RECT* lpRect)
{
    QWidget* widget = widgetOf(hWnd);
    if (!widget || !lpRect)
        return 0;
    const QRect client = detail::clientRectOf(widget);
    *lpRect = RECT{0, 0, std::max(0, client.width()), std::max(0, client.height())};
    return 1;
}

// The flag is shared by all progress bars, existing ones included. The old value is saved before
// it is cleared, so nested scopes restore correctly when they end in reverse order.
ProgressClassWithout32BitRanges::ProgressClassWithout32BitRanges() : previous_(detail::registry().ranges32)
{
    detail::registry().ranges32 = false;
}

ProgressClassWithout32BitRanges::~ProgressClassWithout32BitRanges()
{
    detail::registry().ranges32 = previous_;
}

// Observers form a stack through `previous_`. They must be destroyed newest first, or the registry
// would end up pointing at one that is gone.
WindowObserver::WindowObserver() : previous_(detail::registry().observer)
{
    detail::registry().observer = this;
}

WindowObserver::~WindowObserver()
{
    detail::registry().observer = previous_;
}

} // namespace tw::win32
