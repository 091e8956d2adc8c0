// The window layer over Qt widgets: handles, the progress-bar class and its messages, frames on
// screen, colours, and the observer.
#include "platform/win32.h"

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTest>

using namespace tw::win32;

namespace {

QColor sysColour(int index)
{
    const COLORREF c = GetSysColor(index);
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

struct Host
{
    Host()
    {
        widget.resize(200, 40);
        widget.show();
        InitCommonControls();
    }
    HWND bar(DWORD style = WS_CHILD | WS_VISIBLE, DWORD exStyle = 0, QSize size = QSize(100, 20))
    {
        return CreateWindowExA(exStyle, PROGRESS_CLASSA, "", style, 0, 0, size.width(), size.height(),
                               handleOf(&widget), 0, applicationInstance(), nullptr);
    }
    LRESULT send(HWND hWnd, UINT msg, std::intptr_t wParam = 0, LPARAM lParam = 0)
    {
        return SendMessageA(hWnd, msg, static_cast<WPARAM>(wParam), lParam);
    }
    QWidget widget;
};

class Recorder final : public WindowObserver
{
  public:
    void called(const WindowCall& call) override { entries.append(call.function); }
    void returned(const WindowCall& call) override { results.append(call.result); }
    QStringList entries;
    QList<std::intptr_t> results;
};

// Counts the resizes a widget hears of, as a control's host would.
class ResizeCounter final : public QWidget
{
  public:
    using QWidget::QWidget;
    int resizes = 0;

  protected:
    void resizeEvent(QResizeEvent*) override { ++resizes; }
};

} // namespace

class TestWin32 : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void progressClassNeedsInitCommonControls();
    void handles();
    void createRefusals_data();
    void createRefusals();
    void createdBarIsAQtProgressBar();
    void messages_data();
    void messages();
    void without32BitRanges();
    void destroyOnlyOwnWindows();
    void setParentKeepsVisibility();
    void frameTakesEffectOnFrameChanged();
    void clientEdgeMovesChildrenAndResizes();
    void drawing_data();
    void drawing();
    void translateColour_data();
    void translateColour();
    void observerOrder();
};

void TestWin32::initTestCase()
{
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Button, QColor(0xc0, 0xc0, 0xc0));
    palette.setColor(QPalette::Light, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::Midlight, QColor(0xe0, 0xe0, 0xe0));
    palette.setColor(QPalette::Dark, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Shadow, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x00, 0x80));
    palette.setColor(QPalette::Base, QColor(0xfe, 0xfd, 0xfc));
    palette.setColor(QPalette::Text, QColor(0x01, 0x02, 0x03));
    palette.setColor(QPalette::ButtonText, QColor(0x04, 0x05, 0x06));
    palette.setColor(QPalette::HighlightedText, QColor(0xf0, 0xf1, 0xf2));
    QApplication::setPalette(palette);
}

// Runs first: until then the class is not registered.
void TestWin32::progressClassNeedsInitCommonControls()
{
    QWidget parent;
    QCOMPARE(
        CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD, 0, 0, 10, 10, handleOf(&parent), 0, 0, nullptr),
        HWND(0));
    InitCommonControls();
    QVERIFY(CreateWindowExA(0, "MSCTLS_PROGRESS32", "", WS_CHILD, 0, 0, 10, 10, handleOf(&parent), 0, 0,
                            nullptr) != 0);
}

void TestWin32::handles()
{
    QCOMPARE(handleOf(nullptr), HWND(0));
    auto* widget = new QWidget;
    const HWND first = handleOf(widget);
    QVERIFY(first != 0);
    QCOMPARE(handleOf(widget), first);
    QCOMPARE(widgetOf(first), widget);
    QVERIFY(IsWindow(first));
    delete widget;
    QVERIFY(!IsWindow(first));
    QCOMPARE(widgetOf(first), nullptr);
    // A handle is never given out again, even to a widget at the same address.
    QWidget other;
    QVERIFY(handleOf(&other) != first);
}

void TestWin32::createRefusals_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<uint>("style");
    QTest::addColumn<bool>("withParent");
    QTest::newRow("unknown class") << QByteArray("Button") << uint(WS_CHILD) << true;
    QTest::newRow("not a child") << QByteArray(PROGRESS_CLASSA) << uint(WS_VISIBLE) << true;
    QTest::newRow("no parent") << QByteArray(PROGRESS_CLASSA) << uint(WS_CHILD) << false;
}

void TestWin32::createRefusals()
{
    QFETCH(QByteArray, className);
    QFETCH(uint, style);
    QFETCH(bool, withParent);
    Host host;
    const HWND parent = withParent ? handleOf(&host.widget) : 0;
    QCOMPARE(CreateWindowExA(0, className.constData(), "", style, 0, 0, 10, 10, parent, 0, 0, nullptr),
             HWND(0));
    QVERIFY(host.widget.findChildren<QProgressBar*>().isEmpty());
}

void TestWin32::createdBarIsAQtProgressBar()
{
    Host host;
    const HWND hWnd = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE | PBS_VERTICAL, 5, 6, 30,
                                      90, handleOf(&host.widget), 0, applicationInstance(), nullptr);
    auto* bar = qobject_cast<QProgressBar*>(widgetOf(hWnd));
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), &host.widget);
    QCOMPARE(bar->geometry(), QRect(5, 6, 30, 90));
    QCOMPARE(bar->orientation(), Qt::Vertical);
    QVERIFY(bar->isVisible());
    QCOMPARE(DWORD(GetWindowLongA(hWnd, GWL_STYLE)), WS_CHILD | WS_VISIBLE | PBS_VERTICAL);
    QCOMPARE(ShowWindow(hWnd, SW_HIDE), 1);
    QVERIFY(bar->isHidden());
    QCOMPARE(DWORD(GetWindowLongA(hWnd, GWL_STYLE)), WS_CHILD | PBS_VERTICAL);
    QCOMPARE(MoveWindow(hWnd, 1, 2, 40, 10, 1), 1);
    QCOMPARE(bar->geometry(), QRect(1, 2, 40, 10));
}

void TestWin32::messages_data()
{
    // Each row: messages sent in turn to a new bar, the result of the last, and the position after.
    QTest::addColumn<QList<QList<qint64>>>("sends"); // {msg, wParam, lParam}
    QTest::addColumn<qint64>("lastResult");
    QTest::addColumn<int>("position");
    using Sends = QList<QList<qint64>>;
    QTest::newRow("default range 0-100: position clamped above")
        << Sends{{PBM_SETPOS, 150, 0}} << qint64(0) << 100;
    QTest::newRow("position clamped below") << Sends{{PBM_SETPOS, -5, 0}} << qint64(0) << 0;
    QTest::newRow("SETPOS answers the previous position")
        << Sends{{PBM_SETPOS, 40, 0}, {PBM_SETPOS, 60, 0}} << qint64(40) << 60;
    QTest::newRow("default step 10") << Sends{{PBM_STEPIT, 0, 0}} << qint64(0) << 10;
    QTest::newRow("SETSTEP answers the previous step") << Sends{{PBM_SETSTEP, 25, 0}} << qint64(10) << 0;
    QTest::newRow("stepping past the top starts over")
        << Sends{{PBM_SETPOS, 95, 0}, {PBM_STEPIT, 0, 0}} << qint64(95) << 5;
    QTest::newRow("32-bit range") << Sends{{PBM_SETRANGE32, -10, 70000}, {PBM_SETPOS, 65536, 0}} << qint64(0)
                                  << 65536;
    QTest::newRow("GETRANGE high") << Sends{{PBM_SETRANGE32, -10, 70000}, {PBM_GETRANGE, 0, 0}}
                                   << qint64(70000) << 0;
    QTest::newRow("GETRANGE low") << Sends{{PBM_SETRANGE32, -10, 70000}, {PBM_GETRANGE, 1, 0}} << qint64(-10)
                                  << 0;
    QTest::newRow("16-bit range in the words")
        << Sends{{PBM_SETRANGE, 0, MAKELPARAM(20, 4464)}, {PBM_GETRANGE, 0, 0}} << qint64(4464) << 20;
    QTest::newRow("narrowed range clamps the position")
        << Sends{{PBM_SETPOS, 90, 0}, {PBM_SETRANGE32, 0, 50}} << qint64(MAKELPARAM(0, 100)) << 50;
    QTest::newRow("inverted range kept")
        << Sends{{PBM_SETRANGE32, 100, 0}, {PBM_GETRANGE, 1, 0}} << qint64(100) << 0;
    QTest::newRow("bar colour answers the previous one")
        << Sends{{PBM_SETBARCOLOR, 0, 0xFF}, {PBM_SETBARCOLOR, 0, 0xFF00}} << qint64(0xFF) << 0;
    QTest::newRow("unknown message") << Sends{{WM_USER + 77, 1, 2}} << qint64(0) << 0;
}

void TestWin32::messages()
{
    QFETCH(QList<QList<qint64>>, sends);
    QFETCH(qint64, lastResult);
    QFETCH(int, position);
    Host host;
    const HWND hWnd = host.bar();
    LRESULT result = -1;
    for (const auto& s : sends)
        result = host.send(hWnd, static_cast<UINT>(s[0]), static_cast<std::intptr_t>(s[1]),
                           static_cast<LPARAM>(s[2]));
    QCOMPARE(qint64(result), lastResult);
    QCOMPARE(int(host.send(hWnd, PBM_GETPOS)), position);
}

void TestWin32::without32BitRanges()
{
    Host host;
    const HWND hWnd = host.bar();
    PBRANGE range{-1, -1};
    {
        ProgressClassWithout32BitRanges without;
        QCOMPARE(host.send(hWnd, PBM_SETRANGE32, 0, 70000), LRESULT(0));
        QCOMPARE(host.send(hWnd, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range)), LRESULT(0));
        QCOMPARE(host.send(hWnd, PBM_GETRANGE, 1, reinterpret_cast<LPARAM>(&range)), LRESULT(0));
        QCOMPARE(range.iLow, -1); // not filled
        host.send(hWnd, PBM_SETRANGE, 0, MAKELPARAM(0, 70000 & 0xFFFF));
    }
    QCOMPARE(host.send(hWnd, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range)), LRESULT(4464));
    QCOMPARE(range.iLow, 0);
    QCOMPARE(range.iHigh, 4464);
}

void TestWin32::destroyOnlyOwnWindows()
{
    Host host;
    QWidget* plain = new QWidget(&host.widget);
    const HWND plainHandle = handleOf(plain);
    QCOMPARE(DestroyWindow(plainHandle), 0);
    QVERIFY(IsWindow(plainHandle));
    const HWND hWnd = host.bar();
    QCOMPARE(DestroyWindow(hWnd), 1);
    QVERIFY(!IsWindow(hWnd));
    QCOMPARE(DestroyWindow(hWnd), 0);
    QCOMPARE(SendMessageA(hWnd, PBM_SETPOS, 1, 0), LRESULT(0));
}

void TestWin32::setParentKeepsVisibility()
{
    Host host;
    QWidget other;
    const HWND hWnd = host.bar();
    QCOMPARE(SetParent(hWnd, handleOf(&other)), handleOf(&host.widget));
    QCOMPARE(widgetOf(hWnd)->parentWidget(), &other);
    QVERIFY(!widgetOf(hWnd)->isHidden());
    ShowWindow(hWnd, SW_HIDE);
    QCOMPARE(SetParent(hWnd, 0), handleOf(&other));
    QCOMPARE(widgetOf(hWnd)->parentWidget(), nullptr);
    QVERIFY(widgetOf(hWnd)->isHidden()); // a hidden bar with no parent does not become a window on screen
    DestroyWindow(hWnd);
}

void TestWin32::frameTakesEffectOnFrameChanged()
{
    Host host;
    const HWND hWnd = host.bar();
    QWidget* bar = widgetOf(hWnd);
    const QColor background = sysColour(COLOR_BTNFACE);
    QCOMPARE(bar->grab().toImage().pixelColor(0, 0), background);

    SetWindowLongA(hWnd, GWL_EXSTYLE, WS_EX_STATICEDGE);
    QCOMPARE(DWORD(GetWindowLongA(hWnd, GWL_EXSTYLE)), WS_EX_STATICEDGE);
    QCOMPARE(bar->grab().toImage().pixelColor(0, 0), background); // written, not yet in effect

    SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED);
    const QImage shot = bar->grab().toImage();
    QCOMPARE(shot.pixelColor(0, 0), sysColour(COLOR_BTNSHADOW));
    QCOMPARE(shot.pixelColor(99, 19), sysColour(COLOR_BTNHIGHLIGHT));
    QCOMPARE(shot.pixelColor(1, 1), background);
    RECT client{};
    GetClientRect(hWnd, &client);
    QCOMPARE(client.right, 98);
    QCOMPARE(client.bottom, 18);
    QCOMPARE(bar->geometry(), QRect(0, 0, 100, 20)); // NOSIZE, NOMOVE
}

void TestWin32::clientEdgeMovesChildrenAndResizes()
{
    QWidget form;
    form.resize(300, 100);
    auto* host = new ResizeCounter(&form);
    host->setGeometry(10, 10, 200, 40);
    form.show();
    InitCommonControls();
    const HWND own = handleOf(host);
    const HWND hWnd = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, own, 0,
                                      applicationInstance(), nullptr);
    const int resizesBefore = host->resizes;

    SetWindowLongA(own, GWL_EXSTYLE, WS_EX_CLIENTEDGE);
    SetWindowPos(own, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED);

    QCOMPARE(host->resizes, resizesBefore + 1); // the client area changed
    QCOMPARE(widgetOf(hWnd)->pos(), QPoint(2, 2));
    RECT client{};
    GetClientRect(own, &client);
    QCOMPARE(client.right, 196);
    QCOMPARE(client.bottom, 36);
    const QImage shot = host->grab().toImage();
    QCOMPARE(shot.pixelColor(0, 0), sysColour(COLOR_BTNSHADOW));
    QCOMPARE(shot.pixelColor(1, 1), sysColour(COLOR_3DDKSHADOW));
    QCOMPARE(shot.pixelColor(199, 39), sysColour(COLOR_BTNHIGHLIGHT));
    QCOMPARE(shot.pixelColor(198, 38), sysColour(COLOR_3DLIGHT));

    // Cleared again: the child goes back to the corner.
    SetWindowLongA(own, GWL_EXSTYLE, 0);
    SetWindowPos(own, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED);
    QCOMPARE(widgetOf(hWnd)->pos(), QPoint(0, 0));
}

void TestWin32::drawing_data()
{
    // A 100 x 20 bar at half: the pixel a quarter of the way along is filled, three quarters is not.
    QTest::addColumn<uint>("style");
    QTest::addColumn<QPoint>("filled");
    QTest::addColumn<QPoint>("empty");
    QTest::addColumn<QPoint>("gap"); // between two segments; (-1, -1) when smooth
    QTest::newRow("horizontal segmented") << uint(0) << QPoint(25, 10) << QPoint(75, 10) << QPoint(14, 10);
    QTest::newRow("horizontal smooth")
        << uint(PBS_SMOOTH) << QPoint(25, 10) << QPoint(75, 10) << QPoint(-1, -1);
    QTest::newRow("vertical smooth") << uint(PBS_VERTICAL | PBS_SMOOTH) << QPoint(10, 75) << QPoint(10, 25)
                                     << QPoint(-1, -1);
}

void TestWin32::drawing()
{
    QFETCH(uint, style);
    QFETCH(QPoint, filled);
    QFETCH(QPoint, empty);
    QFETCH(QPoint, gap);
    Host host;
    const bool vertical = style & PBS_VERTICAL;
    const HWND hWnd = host.bar(WS_CHILD | WS_VISIBLE | style, 0, vertical ? QSize(20, 100) : QSize(100, 20));
    host.send(hWnd, PBM_SETPOS, 50);
    const QImage shot = widgetOf(hWnd)->grab().toImage();
    QCOMPARE(shot.pixelColor(filled), sysColour(COLOR_HIGHLIGHT));
    QCOMPARE(shot.pixelColor(empty), sysColour(COLOR_BTNFACE));
    if (gap.x() >= 0) // segments 12 wide (2/3 of the 18-pixel inside), 2 apart, from x = 1
        QCOMPARE(shot.pixelColor(gap), sysColour(COLOR_BTNFACE));
    // Colours of the bar's own.
    host.send(hWnd, PBM_SETBARCOLOR, 0, RGB(0, 200, 0));
    host.send(hWnd, PBM_SETBKCOLOR, 0, RGB(200, 0, 0));
    const QImage coloured = widgetOf(hWnd)->grab().toImage();
    QCOMPARE(coloured.pixelColor(filled), QColor(0, 200, 0));
    QCOMPARE(coloured.pixelColor(empty), QColor(200, 0, 0));
}

void TestWin32::translateColour_data()
{
    QTest::addColumn<uint>("oleColour");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<uint>("expected");
    QTest::newRow("RGB passes") << 0x00123456u << true << 0x00123456u;
    QTest::newRow("5 window") << 0x80000005u << true << uint(RGB(0xfe, 0xfd, 0xfc));
    QTest::newRow("8 window text") << 0x80000008u << true << uint(RGB(1, 2, 3));
    QTest::newRow("13 highlight") << 0x8000000Du << true << uint(RGB(0, 0, 0x80));
    QTest::newRow("14 highlight text") << 0x8000000Eu << true << uint(RGB(0xf0, 0xf1, 0xf2));
    QTest::newRow("15 button face") << 0x8000000Fu << true << uint(RGB(0xc0, 0xc0, 0xc0));
    QTest::newRow("16 button shadow") << 0x80000010u << true << uint(RGB(0x80, 0x80, 0x80));
    QTest::newRow("18 button text") << 0x80000012u << true << uint(RGB(4, 5, 6));
    QTest::newRow("25 is no system colour") << 0x80000019u << false << 0u;
    QTest::newRow("99 is no system colour") << 0x80000063u << false << 0u;
    QTest::newRow("palette index") << 0x01000003u << false << 0u;
    QTest::newRow("all bits set") << 0xFFFFFFFFu << false << 0u;
}

void TestWin32::translateColour()
{
    QFETCH(uint, oleColour);
    QFETCH(bool, succeeds);
    QFETCH(uint, expected);
    COLORREF rgb = 0xDEADBEEF;
    const HRESULT result = OleTranslateColor(oleColour, 0, &rgb);
    QCOMPARE(result == S_OK, succeeds);
    if (succeeds)
        QCOMPARE(uint(rgb), expected);
    else
        QCOMPARE(uint(rgb), 0xDEADBEEFu); // left alone
}

void TestWin32::observerOrder()
{
    Host host;
    Recorder outer;
    HWND hWnd = 0;
    {
        Recorder inner;
        hWnd = host.bar();
        host.send(hWnd, PBM_SETPOS, 30);
        host.send(hWnd, PBM_SETPOS, 40);
        GetWindowLongA(hWnd, GWL_EXSTYLE); // reads are not calls that change anything
        QCOMPARE(inner.entries, (QStringList{"CreateWindowExA", "SendMessageA", "SendMessageA"}));
        QCOMPARE(inner.results, (QList<std::intptr_t>{static_cast<std::intptr_t>(hWnd), 0, 30}));
    }
    DestroyWindow(hWnd);
    QCOMPARE(outer.entries, QStringList{"DestroyWindow"});
}

QTEST_MAIN(TestWin32)
#include "test_win32.moc"
