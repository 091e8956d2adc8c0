// ProgressBar against the real window layer: what it sends to its bar window, in which order, and
// what it keeps in and reads from its property store.
#include "bar_trace.h"

#include "controls/progress_bar/progress_bar.h"
#include "platform/runtime_conversions.h"
#include "platform/win32.h"

#include <QApplication>
#include <QImage>
#include <QMetaProperty>
#include <QProgressBar>
#include <QTest>

#include <functional>
#include <limits>
#include <memory>

using tw::controls::ProgressBar;
using tw::controls::PropertyBag;
using tw::test::BarTrace;
namespace win32 = tw::win32;

using BarAction = std::function<void(ProgressBar&)>;
// Test tables keep their cells in QVariant, so the std::function type has to be known to Qt's
// meta-type system before addColumn and QFETCH can carry it. The macro specialises a Qt template
// and therefore stands at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(BarAction)

namespace {

// The high bit marks an OLE colour as a system colour index instead of an RGB value; the low byte
// is the index. 0x8000000D is index 13, COLOR_HIGHLIGHT, and 0x8000000F is index 15,
// COLOR_BTNFACE, which is why the traces expect those two looked up with GetSysColor.
constexpr std::uint32_t kHighlight = 0x8000000D;
constexpr std::uint32_t kButtonFace = 0x8000000F;

// The form the control sits on, shown, with the control at the main window's size (11655 x 255 twips).
struct Form
{
    // Only places and shows the control. It has no bar window until load() runs, so tests of the
    // state before that simply leave load() out. The control is a child of form, which deletes it,
    // unless a test deletes it first and Qt takes it out of the parent's list.
    Form()
    {
        form.resize(800, 60);
        bar = new ProgressBar(&form);
        bar->setGeometry(10, 20, 777, 17);
        form.show();
    }
    // The main window's stored state of prgProgress.
    static PropertyBag mainWindowStore()
    {
        // The extents are the control's size in hundredths of a millimetre at 96 dpi: 777 * 2540 /
        // 96 gives 20558 and 17 * 2540 / 96 gives 450. They must match the geometry set in the
        // constructor, because positionIsNotStored expects the same two values back after saving.
        return PropertyBag{{"_extentx", 20558}, {"_extenty", 450}, {"min", 1}};
    }
    // Passes the address of its own copy, so even load({}) hands over an empty store and not a
    // null pointer. The two are different paths: an empty store is read with its defaults, while
    // null initialises a new control, as writeAfterInitProperties does.
    void load(PropertyBag store) { tw::controls::loadUserControl(*bar, &store); }
    // Looks the widget up from the current handle on each call. Changing Orientation or Smooth
    // replaces the bar window, so a pointer obtained before such a change must not be used after
    // it.
    QProgressBar* barWidget() const { return qobject_cast<QProgressBar*>(win32::widgetOf(bar->hWnd())); }

    QWidget form;
    ProgressBar* bar;
};

// Spells a system colour the way the trace spells colours: hexadecimal without padding, so that
// pure red is 0xff and not 0x0000ff. Padding it here would break the comparisons.
QString rgb(int sysColour)
{
    return QStringLiteral("0x%1").arg(win32::GetSysColor(sysColour), 0, 16);
}

QColor sysColour(int index)
{
    // A COLORREF holds red in its lowest byte and blue in its third, the reverse of the usual RGB
    // notation. The value 0x00332211 therefore becomes QColor(0x11, 0x22, 0x33).
    const win32::COLORREF c = win32::GetSysColor(index);
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// The edge update of both windows, with the frames put into effect.
QStringList edgeUpdate(const QString& bar, const QString& barStyle, const QString& ownStyle)
{
    // Index -20 is GWL_EXSTYLE, the extended window style. Flags 0x23 join SWP_NOSIZE (1),
    // SWP_NOMOVE (2) and SWP_FRAMECHANGED (0x20): the window stays where it is, but its frame is
    // worked out again, without which a new edge style would not show. The bar's pair comes before
    // the control's own.
    QStringList lines;
    if (!bar.isEmpty())
        lines << QStringLiteral("SetWindowLongA %1 -20 %2").arg(bar, barStyle)
              << QStringLiteral("SetWindowPos %1 0x23").arg(bar);
    lines << QStringLiteral("SetWindowLongA own -20 %1").arg(ownStyle)
          << QStringLiteral("SetWindowPos own 0x23");
    return lines;
}

} // namespace

// Tests that need a control build a Form of their own, so no state passes from one to the next. In
// the traces "own" is the control's window, and bar windows are numbered in order of creation:
// bar1 is the first and bar2 its replacement. Where the trace is created decides what is seen:
// before load() it records the creation of the bar, after load() only what the test itself causes.
class TestProgressBar : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();

    void constructionValues();
    void interfaceInDeclarationOrder();
    void defaultMemberIsPosition();
    void equalAssignmentSendsNothing_data();
    void equalAssignmentSendsNothing();
    void setterMessages_data();
    void setterMessages();
    void settersWithoutBarWindowOnlyStore();
    void recreateBarOrder();
    void edges_data();
    void edges();
    void rangeFallback_data();
    void rangeFallback();
    void stepItWithoutBarWindow_data();
    void stepItWithoutBarWindow();
    void stepItWithBarWindow();
    void readEmptyStore();
    void readMainWindowStore();
    void readStyleCreatesBarOnce();
    void readConversionErrorStopsReading();
    void readMinWithoutRegardToCase_data();
    void readMinWithoutRegardToCase();
    void writeAfterInitProperties_data();
    void writeAfterInitProperties();
    void positionIsNotStored();
    void resizeAndTerminate();
};

void TestProgressBar::initTestCase()
{
    // Distinct shades, so that an edge on screen cannot be mistaken for the background.
    QPalette palette = QApplication::palette();
    // QtTest runs initTestCase once, before the first data function, so the colours that the
    // tables look up with rgb() already come from this palette. Button and Window share one shade,
    // while the edge shades differ from it and from each other.
    palette.setColor(QPalette::Button, QColor(0xc0, 0xc0, 0xc0));
    palette.setColor(QPalette::Window, QColor(0xc0, 0xc0, 0xc0));
    palette.setColor(QPalette::Light, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::Midlight, QColor(0xe0, 0xe0, 0xe0));
    palette.setColor(QPalette::Dark, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Shadow, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x00, 0x80));
    QApplication::setPalette(palette);
}

void TestProgressBar::constructionValues()
{
    // Not loaded on purpose: these are the constructor's own values. Some differ from what reading
    // an empty store leaves, namely BackColor 0, BorderStyle 0 and Min 1 against button face, 1
    // and 0. Those differences decide which messages a later load sends.
    Form f;
    ProgressBar& bar = *f.bar;
    QCOMPARE(bar.hWnd(), std::uintptr_t(0));
    QCOMPARE(bar.BackColor(), 0u);
    QCOMPARE(bar.ForeColor(), kHighlight);
    QCOMPARE(bar.Smooth(), false);
    QCOMPARE(bar.Orientation(), 0);
    QCOMPARE(bar.BorderStyle(), 0);
    QCOMPARE(bar.Position(), 0);
    QCOMPARE(bar.Min(), 1);
    QCOMPARE(bar.Max(), 100);
    QCOMPARE(bar.Step(), 1);
    QVERIFY(bar.findChildren<QProgressBar*>().isEmpty());
    QCOMPARE(bar.TwipsPerPixelX(), 15.0);
    QCOMPARE(bar.TwipsPerPixelY(), 15.0);
    // Scale sizes are pixels times twips per pixel: 777 * 15 = 11655 and 17 * 15 = 255.
    QCOMPARE(bar.ScaleWidth(), 11655.0);
    QCOMPARE(bar.ScaleHeight(), 255.0);
    QVERIFY(bar.UserControl_hWnd() != 0);
    QVERIFY(ProgressBar::App_hInstance() != 0);
}

void TestProgressBar::interfaceInDeclarationOrder()
{
    // The properties and the method a host finds, in the order of the control's interface.
    const QMetaObject& meta = ProgressBar::staticMetaObject;
    // Counting from propertyOffset() leaves out the properties inherited from QWidget. The
    // meta-object lists the rest in the order of their declarations, so moving a property in the
    // header without moving its entry in Members() fails here. StepIt is appended after them,
    // which means that Members() has to name it last.
    QStringList found;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        found.append(QString::fromLatin1(meta.property(i).name()));
    found.append(QString::fromLatin1(meta.method(meta.indexOfMethod("StepIt()")).name()));
    QStringList members;
    for (const auto& member : ProgressBar::Members())
        members.append(QString::fromLatin1(member.name));
    QCOMPARE(found, members);
    QVERIFY(!meta.property(meta.indexOfProperty("hWnd")).isWritable());
}

void TestProgressBar::defaultMemberIsPosition()
{
    Form f;
    f.load(Form::mainWindowStore());
    // userProperty() is the one declared with USER true, Qt's counterpart of a default member.
    // Writing through it has to run the ordinary setter, so the trace must show the message to the
    // bar as well as the notification.
    const QMetaProperty value = f.bar->metaObject()->userProperty();
    QCOMPARE(QString::fromLatin1(value.name()), QString("Position"));
    BarTrace trace(*f.bar);
    QVERIFY(value.write(f.bar, 40));
    QCOMPARE(trace.lines, (QStringList{"PBM_SETPOS bar1 40", "PropertyChanged Position"}));
    QCOMPARE(value.read(f.bar).toInt(), 40);
    const auto ids = ProgressBar::Members();
    // Gives the smallest int for a name that is not listed, a value that none of the comparisons
    // below expects, so a missing member fails instead of passing as the default member's 0.
    const auto dispId = [&ids](const char* name) {
        for (const auto& member : ids)
            if (qstrcmp(member.name, name) == 0)
                return member.dispId;
        return std::numeric_limits<int>::min();
    };
    // These are the standard OLE numbers: 0 is the default member, DISPID_HWND is -515 and
    // DISPID_BORDERSTYLE is -504.
    QCOMPARE(dispId("Position"), 0);
    QCOMPARE(dispId("hWnd"), -515);
    QCOMPARE(dispId("BorderStyle"), -504);
}

void TestProgressBar::equalAssignmentSendsNothing_data()
{
    // Each row holds an assignment and the lines it causes the first time. Its value must differ
    // from what an empty store leaves, or the first assignment would already be silent.
    QTest::addColumn<BarAction>("assign");
    QTest::addColumn<QStringList>("first");
    QTest::newRow("Position 40") << BarAction([](ProgressBar& b) { b.setPosition(40); })
                                 << QStringList{"PBM_SETPOS bar1 40", "PropertyChanged Position"};
    QTest::newRow("Step 5") << BarAction([](ProgressBar& b) { b.setStep(5); })
                            << QStringList{"PBM_SETSTEP bar1 5", "PropertyChanged Step"};
    // The range goes out in its 32-bit form and is then read back: PBM_GETRANGE with 0 returns the
    // upper limit and with 1 the lower. rangeFallback shows what follows when the answer does not
    // match. The lower limit is 0 here because the store was empty.
    QTest::newRow("Max 200") << BarAction([](ProgressBar& b) { b.setMax(200); })
                             << QStringList{"PBM_SETRANGE32 bar1 0 200", "PBM_GETRANGE bar1 0",
                                            "PBM_GETRANGE bar1 1", "PropertyChanged Max"};
    QTest::newRow("BackColor RGB") << BarAction([](ProgressBar& b) {
        b.setBackColor(0x00123456);
    }) << QStringList{"PBM_SETBKCOLOR bar1 0x123456", "PropertyChanged BackColor"};
    // Equality is judged on the stored value, not on the drawing. 2 differs from 0, so the bar is
    // built anew although its style 0x50000000 still lacks the vertical bit 4, and the second
    // assignment of 2 is silent because 2 was stored unchanged.
    QTest::newRow("Orientation 2 draws horizontally")
        << BarAction([](ProgressBar& b) { b.setOrientation(2); })
        << QStringList{"ShowWindow bar1 0",
                       "SetParent bar1 0",
                       "DestroyWindow bar1",
                       "CreateWindowExA bar2 0x50000000 0,0 777x17 parent=own",
                       "PBM_SETPOS bar2 0",
                       "PBM_SETRANGE32 bar2 0 100",
                       "PBM_GETRANGE bar2 0",
                       "PBM_GETRANGE bar2 1",
                       "PBM_SETPOS bar2 0",
                       "PropertyChanged Position",
                       "SetWindowLongA bar2 -20 0x20000",
                       "SetWindowPos bar2 0x23",
                       "SetWindowLongA own -20 0x0",
                       "SetWindowPos own 0x23",
                       "PropertyChanged BorderStyle",
                       "PBM_SETBKCOLOR bar2 " + rgb(win32::COLOR_BTNFACE),
                       "PropertyChanged BackColor",
                       "PBM_SETBARCOLOR bar2 " + rgb(win32::COLOR_HIGHLIGHT),
                       "PropertyChanged ForeColor",
                       "PropertyChanged Orientation"};
}

void TestProgressBar::equalAssignmentSendsNothing()
{
    QFETCH(BarAction, assign);
    QFETCH(QStringList, first);
    Form f;
    // Loading creates the bar window, without which the setters would only notify. It comes before
    // the trace so that the creation messages stay out of the comparison.
    f.load({});
    BarTrace trace(*f.bar);
    assign(*f.bar);
    QCOMPARE(trace.lines, first);
    trace.lines.clear();
    assign(*f.bar);
    QCOMPARE(trace.lines, QStringList());
}

void TestProgressBar::setterMessages_data()
{
    QTest::addColumn<BarAction>("assign");
    QTest::addColumn<QStringList>("expected");
    // Loading leaves ForeColor at the system highlight, so another colour is assigned first;
    // otherwise the second call would be an equal assignment and send nothing. A plain RGB value
    // is sent as it stands, a system colour is translated to its current RGB value first.
    QTest::newRow("ForeColor system highlight")
        << BarAction([](ProgressBar& b) {
               b.setForeColor(0x000000FF);
               b.setForeColor(kHighlight);
           })
        << QStringList{"PBM_SETBARCOLOR bar1 0xff", "PropertyChanged ForeColor",
                       "PBM_SETBARCOLOR bar1 " + rgb(win32::COLOR_HIGHLIGHT), "PropertyChanged ForeColor"};
    QTest::newRow("ForeColor highlight again sends nothing")
        << BarAction([](ProgressBar& b) { b.setForeColor(kHighlight); }) << QStringList{};
    QTest::newRow("BackColor system button face")
        << BarAction([](ProgressBar& b) {
               b.setBackColor(0);
               b.setBackColor(kButtonFace);
           })
        << QStringList{"PBM_SETBKCOLOR bar1 0x0", "PropertyChanged BackColor",
                       "PBM_SETBKCOLOR bar1 " + rgb(win32::COLOR_BTNFACE), "PropertyChanged BackColor"};
    // Index 0x63 is 99, beyond the system colours, so there is nothing to translate it to. The
    // trace prints the resulting -1 as unsigned, hence 0xffffffff.
    QTest::newRow("untranslatable colour sent as -1")
        << BarAction([](ProgressBar& b) { b.setForeColor(0x80000063); })
        << QStringList{"PBM_SETBARCOLOR bar1 0xffffffff", "PropertyChanged ForeColor"};
    // The limits are neither swapped nor clamped, and each setter sends both. With Max still 100,
    // setMin(100) sends 100 100; setMax(0) then sends 100 0.
    QTest::newRow("Min above Max sent unchanged") << BarAction([](ProgressBar& b) {
        b.setMin(100);
        b.setMax(0);
    }) << QStringList{"PBM_SETRANGE32 bar1 100 100", "PBM_GETRANGE bar1 0",       "PBM_GETRANGE bar1 1",
                      "PropertyChanged Min",         "PBM_SETRANGE32 bar1 100 0", "PBM_GETRANGE bar1 0",
                      "PBM_GETRANGE bar1 1",         "PropertyChanged Max"};
    QTest::newRow("Position beyond Max") << BarAction([](ProgressBar& b) { b.setPosition(150); })
                                         << QStringList{"PBM_SETPOS bar1 150", "PropertyChanged Position"};
    // The smooth style is bit 1, turning 0x50000000 into 0x50000001. A window style of this kind
    // is given at creation, so the change costs a whole new window. The range sent to bar2 starts
    // at 1 because this table runs on the main window's store.
    QTest::newRow("Smooth re-creates with the smooth style")
        << BarAction([](ProgressBar& b) { b.setSmooth(true); })
        << QStringList{"ShowWindow bar1 0",
                       "SetParent bar1 0",
                       "DestroyWindow bar1",
                       "CreateWindowExA bar2 0x50000001 0,0 777x17 parent=own",
                       "PBM_SETPOS bar2 0",
                       "PBM_SETRANGE32 bar2 1 100",
                       "PBM_GETRANGE bar2 0",
                       "PBM_GETRANGE bar2 1",
                       "PBM_SETPOS bar2 0",
                       "PropertyChanged Position",
                       "SetWindowLongA bar2 -20 0x20000",
                       "SetWindowPos bar2 0x23",
                       "SetWindowLongA own -20 0x0",
                       "SetWindowPos own 0x23",
                       "PropertyChanged BorderStyle",
                       "PBM_SETBKCOLOR bar2 " + rgb(win32::COLOR_BTNFACE),
                       "PropertyChanged BackColor",
                       "PBM_SETBARCOLOR bar2 " + rgb(win32::COLOR_HIGHLIGHT),
                       "PropertyChanged ForeColor",
                       "PropertyChanged Smooth"};
}

void TestProgressBar::setterMessages()
{
    QFETCH(BarAction, assign);
    QFETCH(QStringList, expected);
    Form f;
    f.load(Form::mainWindowStore());
    BarTrace trace(*f.bar);
    assign(*f.bar);
    QCOMPARE(trace.lines, expected);
}

void TestProgressBar::settersWithoutBarWindowOnlyStore()
{
    // No load(), so no bar window exists. The setters must not create one, not even Orientation
    // and Smooth, which re-create an existing bar. They keep each value as given, be it a Min
    // below zero, a Position of 150 or a colour that cannot be translated, and still notify once
    // per change.
    Form f;
    ProgressBar& bar = *f.bar;
    BarTrace trace(bar);
    bar.setOrientation(1);
    bar.setSmooth(true);
    bar.setMin(-5);
    bar.setMax(70000);
    bar.setPosition(150);
    bar.setStep(0);
    bar.setBackColor(0x00FF0000);
    bar.setForeColor(0x80000063);
    QCOMPARE(trace.lines,
             (QStringList{"PropertyChanged Orientation", "PropertyChanged Smooth", "PropertyChanged Min",
                          "PropertyChanged Max", "PropertyChanged Position", "PropertyChanged Step",
                          "PropertyChanged BackColor", "PropertyChanged ForeColor"}));
    QCOMPARE(bar.hWnd(), std::uintptr_t(0));
    QCOMPARE(bar.Orientation(), 1);
    QCOMPARE(bar.Min(), -5);
    QCOMPARE(bar.Max(), 70000);
    QCOMPARE(bar.Position(), 150);
    QCOMPARE(bar.Step(), 0);
    QCOMPARE(bar.ForeColor(), 0x80000063u);
}

void TestProgressBar::recreateBarOrder()
{
    Form f;
    f.load({});
    ProgressBar& bar = *f.bar;
    // Position and ForeColor are moved off their defaults so that the new window shows whether
    // they were carried over. Values left at their defaults could not tell a restored bar from a
    // fresh one.
    bar.setPosition(40);
    bar.setForeColor(0x0000FF00);
    const auto before = bar.hWnd();
    BarTrace trace(bar);

    bar.setOrientation(1);

    // The old window is hidden, detached and destroyed before the new one exists. The new one then
    // gets the position, the range, the position once more, now measured against that range, and
    // after that edges and colours. Orientation's own notification comes last, when the bar is
    // complete. Style 0x50000004 has the vertical bit 4 set.
    QCOMPARE(trace.lines, (QStringList{"ShowWindow bar1 0",
                                       "SetParent bar1 0",
                                       "DestroyWindow bar1",
                                       "CreateWindowExA bar2 0x50000004 0,0 777x17 parent=own",
                                       "PBM_SETPOS bar2 40",
                                       "PBM_SETRANGE32 bar2 0 100",
                                       "PBM_GETRANGE bar2 0",
                                       "PBM_GETRANGE bar2 1",
                                       "PBM_SETPOS bar2 40",
                                       "PropertyChanged Position",
                                       "SetWindowLongA bar2 -20 0x20000",
                                       "SetWindowPos bar2 0x23",
                                       "SetWindowLongA own -20 0x0",
                                       "SetWindowPos own 0x23",
                                       "PropertyChanged BorderStyle",
                                       "PBM_SETBKCOLOR bar2 " + rgb(win32::COLOR_BTNFACE),
                                       "PropertyChanged BackColor",
                                       "PBM_SETBARCOLOR bar2 0xff00",
                                       "PropertyChanged ForeColor",
                                       "PropertyChanged Orientation"}));
    QVERIFY(bar.hWnd() != 0);
    // A new handle, a dead old one and exactly one child widget together prove a replacement: the
    // old widget must be gone at once, not merely hidden or waiting for deletion.
    QVERIFY(bar.hWnd() != before);
    QVERIFY(!win32::IsWindow(before));
    QCOMPARE(bar.findChildren<QProgressBar*>().size(), 1);
    QCOMPARE(f.barWidget()->orientation(), Qt::Vertical);
    QCOMPARE(f.barWidget()->value(), 40);
    QCOMPARE(bar.Position(), 40);
}

void TestProgressBar::edges_data()
{
    QTest::addColumn<int>("borderStyle");
    QTest::addColumn<bool>("sunkenOnOwn");
    QTest::addColumn<bool>("staticOnBar");
    QTest::addColumn<int>("cornerColour"); // at (0, 0) of the control
    QTest::addColumn<int>("innerColour");  // at (1, 1)
    QTest::addColumn<int>("barWidth");
    // The static edge is one pixel deep, so (1, 1) already shows the face colour, and it lies on
    // the bar itself, whose width stays 777. The sunken edge is two pixels deep, shadow outside
    // and dark shadow inside, and takes space from the control: 777 - 2 * 2 = 773.
    QTest::newRow("0 no edge") << 0 << false << false << win32::COLOR_BTNFACE << win32::COLOR_BTNFACE << 777;
    QTest::newRow("1 static edge on the bar")
        << 1 << false << true << win32::COLOR_BTNSHADOW << win32::COLOR_BTNFACE << 777;
    QTest::newRow("2 sunken edge on the control")
        << 2 << true << false << win32::COLOR_BTNSHADOW << win32::COLOR_3DDKSHADOW << 773;
    QTest::newRow("3 draws like 0") << 3 << false << false << win32::COLOR_BTNFACE << win32::COLOR_BTNFACE
                                    << 777;
    QTest::newRow("-5 draws like 0") << -5 << false << false << win32::COLOR_BTNFACE << win32::COLOR_BTNFACE
                                     << 777;
}

void TestProgressBar::edges()
{
    QFETCH(int, borderStyle);
    QFETCH(bool, sunkenOnOwn);
    QFETCH(bool, staticOnBar);
    QFETCH(int, cornerColour);
    QFETCH(int, innerColour);
    QFETCH(int, barWidth);

    // Through the store, so that 0 as well runs the edge update.
    Form f;
    BarTrace trace(*f.bar);
    f.load(PropertyBag{{"BorderStyle", borderStyle}});
    ProgressBar& bar = *f.bar;

    QCOMPARE(bar.BorderStyle(), borderStyle);
    const QString ownStyle = sunkenOnOwn ? "0x200" : "0x0";
    const QString barStyle = staticOnBar ? "0x20000" : "0x0";
    const QStringList update = edgeUpdate("bar1", barStyle, ownStyle);
    // Only the run of edge lines is compared, starting at its first line. They must follow each
    // other without a gap, but what comes before and after is left to the tests that compare whole
    // traces.
    const auto at = trace.lines.indexOf(update.first());
    QVERIFY(at >= 0);
    QCOMPARE(trace.lines.mid(at, update.size()), update);
    QVERIFY(trace.lines.contains("PropertyChanged BorderStyle"));

    QCOMPARE((win32::GetWindowLongA(bar.UserControl_hWnd(), win32::GWL_EXSTYLE) & win32::WS_EX_CLIENTEDGE) !=
                 0,
             sunkenOnOwn);
    QCOMPARE((win32::GetWindowLongA(bar.hWnd(), win32::GWL_EXSTYLE) & win32::WS_EX_STATICEDGE) != 0,
             staticOnBar);
    // The sunken edge takes the control's client area; the bar is fitted inside it.
    QCOMPARE(f.barWidget()->width(), barWidth);

    // grab() paints the control and its child into a pixmap, so the check needs no view of the
    // screen. Position is 0, hence no filled part of the bar can cover the two sampled pixels.
    const QImage shot = bar.grab().toImage();
    QCOMPARE(shot.pixelColor(0, 0), sysColour(cornerColour));
    QCOMPARE(shot.pixelColor(1, 1), sysColour(innerColour));
}

void TestProgressBar::rangeFallback_data()
{
    QTest::addColumn<bool>("ranges32");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("barMaximum");
    QTest::newRow("32-bit ranges") << true
                                   << QStringList{"PBM_SETRANGE32 bar1 0 70000", "PBM_GETRANGE bar1 0",
                                                  "PBM_GETRANGE bar1 1", "PropertyChanged Max"}
                                   << 70000;
    // The older message packs each limit into 16 bits, so 70000 arrives as 70000 - 65536 = 4464.
    // It is sent only after the range read back fails to match. Only the window's range is cut
    // short; the Max property goes on returning 70000.
    QTest::newRow("16-bit fallback") << false
                                     << QStringList{"PBM_SETRANGE32 bar1 0 70000", "PBM_GETRANGE bar1 0",
                                                    "PBM_GETRANGE bar1 1", "PBM_SETRANGE bar1 0 4464",
                                                    "PropertyChanged Max"}
                                     << 4464;
}

void TestProgressBar::rangeFallback()
{
    QFETCH(bool, ranges32);
    QFETCH(QStringList, expected);
    QFETCH(int, barMaximum);
    // Declared before the Form, so that the restricted window class is in force when the bar is
    // created and until the Form is gone. The pointer is what makes it conditional: in the 32-bit
    // row it stays empty.
    std::unique_ptr<win32::ProgressClassWithout32BitRanges> without;
    if (!ranges32)
        without = std::make_unique<win32::ProgressClassWithout32BitRanges>();
    Form f;
    f.load({}); // Min 0
    BarTrace trace(*f.bar);
    f.bar->setMax(70000);
    QCOMPARE(trace.lines, expected);
    QCOMPARE(f.barWidget()->maximum(), barMaximum);
    QCOMPARE(f.bar->Max(), 70000);
}

void TestProgressBar::stepItWithoutBarWindow_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("overflows");
    QTest::addColumn<int>("after");
    // The limits of the 32-bit Position. One step up to the largest value is allowed, one more
    // raises an error and leaves Position where it was: it neither wraps round nor stops silently.
    constexpr int top = std::numeric_limits<std::int32_t>::max();
    constexpr int bottom = std::numeric_limits<std::int32_t>::min();
    QTest::newRow("adds Step") << 2 << 3 << false << 5;
    QTest::newRow("negative Step") << 2 << -7 << false << -5;
    QTest::newRow("up to the largest value") << top - 1 << 1 << false << top;
    QTest::newRow("past the largest value") << top << 1 << true << top;
    QTest::newRow("past the smallest value") << bottom << -1 << true << bottom;
}

void TestProgressBar::stepItWithoutBarWindow()
{
    QFETCH(int, position);
    QFETCH(int, step);
    QFETCH(bool, overflows);
    QFETCH(int, after);
    Form f;
    ProgressBar& bar = *f.bar;
    bar.setPosition(position);
    bar.setStep(step);
    // Placed after the setters, whose notifications would otherwise fill the list that has to stay
    // empty.
    BarTrace trace(bar);
    int error = 0;
    try {
        bar.StepIt();
    } catch (const tw::platform::RuntimeError& raised) {
        error = raised.number();
    }
    // 0 stands for no error raised. An exception of any other type is not caught above and so
    // fails the test.
    QCOMPARE(error, overflows ? 6 : 0); // the runtime's overflow error
    QCOMPARE(bar.Position(), after);
    QCOMPARE(trace.lines, QStringList()); // no notification either way
}

void TestProgressBar::stepItWithBarWindow()
{
    Form f;
    f.load(Form::mainWindowStore());
    ProgressBar& bar = *f.bar;
    // Away from 0 and before the trace, so that the single line expected below can come from
    // StepIt alone. The 20 is also the start for the sum 20 + 10 = 30 checked further down.
    bar.setPosition(20);
    BarTrace trace(bar);
    bar.StepIt();
    QCOMPARE(trace.lines, QStringList{"PBM_STEPIT bar1"});
    // Step 1 was never sent: the common control steps by its own 10, and Position stays as assigned.
    QCOMPARE(f.barWidget()->value(), 30);
    QCOMPARE(bar.Position(), 20);
}

void TestProgressBar::readEmptyStore()
{
    Form f;
    BarTrace trace(*f.bar);
    f.load({});
    ProgressBar& bar = *f.bar;
    // Notifications appear only where a default read from the store differs from the constructor's
    // value: BorderStyle 0 to 1, BackColor 0 to button face, Min 1 to 0. Smooth, Orientation,
    // ForeColor, Max and Step are the same in both and stay silent. The bar is created first, so
    // the changes that follow reach it as messages.
    const QStringList expected =
        QStringList{"CreateWindowExA bar1 0x50000000 0,0 777x17 parent=own", "PBM_SETPOS bar1 0"} +
        edgeUpdate("bar1", "0x20000", "0x0") +
        QStringList{"PropertyChanged BorderStyle", "PBM_SETBKCOLOR bar1 " + rgb(win32::COLOR_BTNFACE),
                    "PropertyChanged BackColor",   "PBM_SETRANGE32 bar1 0 100",
                    "PBM_GETRANGE bar1 0",         "PBM_GETRANGE bar1 1",
                    "PropertyChanged Min"};
    QCOMPARE(trace.lines, expected);
    QCOMPARE(bar.BorderStyle(), 1);
    QCOMPARE(bar.Smooth(), false);
    QCOMPARE(bar.Orientation(), 0);
    QCOMPARE(bar.ForeColor(), kHighlight);
    QCOMPARE(bar.BackColor(), kButtonFace);
    QCOMPARE(bar.Min(), 0);
    QCOMPARE(bar.Max(), 100);
    QCOMPARE(bar.Step(), 1);
    QCOMPARE(bar.Position(), 0);
}

void TestProgressBar::readMainWindowStore()
{
    Form f;
    BarTrace trace(*f.bar);
    f.load(Form::mainWindowStore());
    ProgressBar& bar = *f.bar;
    // Unlike the empty store, this one ends without a range message: the stored min of 1 equals
    // the constructor's value, so nothing is sent and the bar window keeps its own range of 0 to
    // 100. The extents belong to the host and cause no message.
    const QStringList expected =
        QStringList{"CreateWindowExA bar1 0x50000000 0,0 777x17 parent=own", "PBM_SETPOS bar1 0"} +
        edgeUpdate("bar1", "0x20000", "0x0") +
        QStringList{"PropertyChanged BorderStyle", "PBM_SETBKCOLOR bar1 " + rgb(win32::COLOR_BTNFACE),
                    "PropertyChanged BackColor"};
    QCOMPARE(trace.lines, expected);
    QCOMPARE(bar.BorderStyle(), 1);
    QCOMPARE(bar.Smooth(), false);
    QCOMPARE(bar.Orientation(), 0);
    QCOMPARE(bar.ForeColor(), kHighlight);
    QCOMPARE(bar.BackColor(), kButtonFace);
    QCOMPARE(bar.Min(), 1);
    QCOMPARE(bar.Max(), 100);
    QCOMPARE(bar.Step(), 1);
    QCOMPARE(bar.Position(), 0);

    // Horizontal, segmented, static edge, and the common control's own range.
    QProgressBar* shown = f.barWidget();
    QCOMPARE(shown->orientation(), Qt::Horizontal);
    QCOMPARE(shown->minimum(), 0);
    QCOMPARE(shown->maximum(), 100);
    QCOMPARE(shown->geometry(), QRect(0, 0, 777, 17));
    QVERIFY(shown->isVisible());
    // The progress monitor's use: the position reaches the bar window.
    bar.setPosition(57);
    QCOMPARE(shown->value(), 57);
}

void TestProgressBar::readStyleCreatesBarOnce()
{
    Form f;
    BarTrace trace(*f.bar);
    f.load(PropertyBag{{"Orientation", 1}, {"Smooth", true}});
    // Both styles must be known before the window is created. Bits 4 and 1 then go into one
    // creation style, 0x50000005, and nothing has to be destroyed. Reading either of them later
    // would build the bar twice.
    QCOMPARE(trace.lines.filter("CreateWindowExA"),
             QStringList{"CreateWindowExA bar1 0x50000005 0,0 777x17 parent=own"});
    QVERIFY(trace.lines.filter("DestroyWindow").isEmpty());
    QCOMPARE(trace.lines.mid(0, 2), (QStringList{"PropertyChanged Smooth", "PropertyChanged Orientation"}));
    QCOMPARE(f.barWidget()->orientation(), Qt::Vertical);
}

void TestProgressBar::readConversionErrorStopsReading()
{
    Form f;
    // The text "lots" cannot become a number. Reading is not undone on failure: Min keeps its 7,
    // while Max and Step still hold the constructor's values.
    PropertyBag store{{"Min", 7}, {"Max", "lots"}, {"Step", 5}};
    QVERIFY_THROWS_EXCEPTION(tw::platform::ConversionError, tw::controls::loadUserControl(*f.bar, &store));
    QCOMPARE(f.bar->Min(), 7);   // applied before the failing key
    QCOMPARE(f.bar->Max(), 100); // not applied
    QCOMPARE(f.bar->Step(), 1);  // not read
    QVERIFY(win32::IsWindow(f.bar->hWnd()));
}

void TestProgressBar::readMinWithoutRegardToCase_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("min") << "min";
    QTest::newRow("MIN") << "MIN";
    QTest::newRow("Min") << "Min";
}

void TestProgressBar::readMinWithoutRegardToCase()
{
    QFETCH(QString, key);
    Form f;
    // 7 is neither the constructor's 1 nor the 0 used for a missing key, so a key that was not
    // found cannot pass unnoticed.
    f.load(PropertyBag{{key, 7}});
    QCOMPARE(f.bar->Min(), 7);
}

void TestProgressBar::writeAfterInitProperties_data()
{
    QTest::addColumn<bool>("ownBackground");
    QTest::addColumn<QStringList>("keys");
    // min is written because a new control keeps the constructor's 1, while the default for
    // writing is 0. BorderStyle has become 1, which is its default, and is left out.
    QTest::newRow("the form's default background") << false << QStringList{"min"};
    QTest::newRow("a background of the form's own") << true << QStringList{"backcolor", "min"};
}

void TestProgressBar::writeAfterInitProperties()
{
    QFETCH(bool, ownBackground);
    QFETCH(QStringList, keys);
    Form f;
    if (ownBackground) {
        // Changed before loading, because the control takes over the form's background at that
        // moment. The colour 11 22 33 is expected back with its bytes reversed, as 0x00332211.
        QPalette palette = f.form.palette();
        palette.setColor(QPalette::Window, QColor(0x11, 0x22, 0x33));
        f.form.setPalette(palette);
    }
    BarTrace trace(*f.bar);
    tw::controls::loadUserControl(*f.bar, nullptr);
    // No background message: the ambient colour goes straight to the field.
    const QStringList expected =
        QStringList{"CreateWindowExA bar1 0x50000000 0,0 777x17 parent=own", "PBM_SETPOS bar1 0"} +
        edgeUpdate("bar1", "0x20000", "0x0") + QStringList{"PropertyChanged BorderStyle"};
    QCOMPARE(trace.lines, expected);
    trace.lines.clear();

    PropertyBag store;
    // Calls the control's own writing directly, so the host's extents are absent from the keys.
    // saveUserControl in the next test adds them.
    f.bar->UserControl_WriteProperties(store);
    QCOMPARE(store.keys(), keys);
    QCOMPARE(store.value("Min"), QVariant(1));
    if (ownBackground)
        QCOMPARE(store.value("BackColor"), QVariant(0x00332211));
    QCOMPARE(trace.lines, QStringList()); // writing notifies nothing
}

void TestProgressBar::positionIsNotStored()
{
    Form f;
    f.load(Form::mainWindowStore());
    f.bar->setPosition(55);
    PropertyBag saved = tw::controls::saveUserControl(*f.bar);
    // The host's extents plus what differs from the defaults: the main window's own stored state.
    QCOMPARE(saved.keys(), (QStringList{"_extentx", "_extenty", "min"}));
    QCOMPARE(saved.value("_extentx"), QVariant(20558));
    QCOMPARE(saved.value("_extenty"), QVariant(450));

    // A second control that has never had a Position set: had the 55 found its way into the store,
    // it would show up here.
    Form again;
    again.load(saved);
    QCOMPARE(again.bar->Position(), 0);
    QCOMPARE(again.bar->Min(), 1);
}

void TestProgressBar::resizeAndTerminate()
{
    {
        Form f;
        BarTrace trace(*f.bar);
        f.bar->resize(500, 20);
        delete f.bar;
        QCOMPARE(trace.lines, QStringList()); // no bar window: neither does anything
    }
    Form f;
    f.load({});
    BarTrace trace(*f.bar);
    f.bar->resize(600, 30);
    QCOMPARE(trace.lines, QStringList{"MoveWindow bar1 0,0 600x30"});
    QCOMPARE(f.barWidget()->size(), QSize(600, 30));
    // Copied before the deletion, since the control can no longer be asked for it afterwards.
    // Deleting the control has to close the bar window in the same order as a re-creation does:
    // hide, detach, destroy.
    const auto hWnd = f.bar->hWnd();
    trace.lines.clear();
    delete f.bar;
    QCOMPARE(trace.lines, (QStringList{"ShowWindow bar1 0", "SetParent bar1 0", "DestroyWindow bar1"}));
    QVERIFY(!win32::IsWindow(hWnd));
}

QTEST_MAIN(TestProgressBar)
#include "test_progress_bar.moc"
