/*
 * Keeps a control's settings as named values, measures the control in twips and moves its state in
 * and out of the store. On load a control either reads its properties from a store or sets its
 * initial ones, never both. On save a fresh store receives the extents first and then whatever the
 * control writes. The twip scale and the saved extents rest on the same dots-per-inch lookup, so
 * both follow the screen the widget is on.
 */
#include "controls/progress_bar/user_control.h"

#include "platform/runtime_conversions.h"
#include "platform/win32.h"

#include <QPalette>
#include <QResizeEvent>
#include <QScreen>

#include <cmath>
#include <limits>

namespace tw::controls {
namespace {

constexpr double kTwipsPerInch = 1440.0;
constexpr double kHimetricPerInch = 2540.0;
constexpr std::uint32_t kButtonFace = 0x8000000F;

// Long double lets signed and unsigned 64-bit inputs be compared by value before the cast. An
// unsigned 4294967295 therefore throws OverflowError instead of wrapping to -1.
std::int32_t checkedLong(long double value)
{
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw platform::OverflowError();
    return static_cast<std::int32_t>(value);
}

double logicalDpi(const QWidget& widget, bool horizontal)
{
    const QScreen* screen = widget.screen();
    const double dpi =
        screen ? (horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY()) : 96.0;
    // Callers divide by this result, so a zero or negative reading is replaced by 96 too.
    return dpi > 0 ? dpi : 96.0;
}

} // namespace

PropertyBag::PropertyBag(std::initializer_list<std::pair<QString, QVariant>> values)
{
    // A name repeated in the list, in whatever case, overwrites the earlier value in place:
    // {"Max", 1} then {"max", 5} leaves one entry, "max" = 5.
    for (const auto& [name, value] : values) {
        if (auto* found = const_cast<std::pair<QString, QVariant>*>(find(name)))
            found->second = value;
        else
            entries_.emplace_back(name.toLower(), value);
    }
}

// Linear search. The pointer leads into entries_ and is good only until the next insertion or
// removal, so callers use it at once; those that write cast the const away.
const std::pair<QString, QVariant>* PropertyBag::find(const QString& name) const
{
    for (const auto& entry : entries_)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return &entry;
    return nullptr;
}

QVariant PropertyBag::ReadProperty(const QString& name, const QVariant& defaultValue) const
{
    const auto* found = find(name);
    // A stored value wins even when it is itself an invalid QVariant; the default stands in for a
    // missing name only.
    return found ? found->second : defaultValue;
}

void PropertyBag::WriteProperty(const QString& name, const QVariant& value, const QVariant& defaultValue)
{
    const auto* found = find(name);
    // An invalid default switches the comparison off, so the value is kept whatever it is.
    // saveUserControl relies on this for the extents.
    if (defaultValue.isValid() && value == defaultValue) {
        if (found)
            entries_.erase(entries_.begin() + (found - entries_.data()));
        return;
    }
    // Replacing in place keeps the entry's position in keys(), while a name that was forgotten and
    // is written again goes to the end.
    if (found)
        const_cast<std::pair<QString, QVariant>*>(found)->second = value;
    else
        entries_.emplace_back(name.toLower(), value);
}

bool PropertyBag::contains(const QString& name) const
{
    return find(name) != nullptr;
}

QVariant PropertyBag::value(const QString& name) const
{
    const auto* found = find(name);
    return found ? found->second : QVariant();
}

QStringList PropertyBag::keys() const
{
    QStringList names;
    for (const auto& entry : entries_)
        names.append(entry.first);
    return names;
}

std::int32_t PropertyBag::toLong(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return 0; // an empty value reads as 0
    case QMetaType::Bool:
        // True becomes -1, not 1, so code comparing the result with 1 would miss it.
        return value.toBool() ? -1 : 0;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return checkedLong(value.toLongLong());
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return checkedLong(value.toULongLong());
    case QMetaType::Float:
    case QMetaType::Double:
        return platform::toInt32(value.toDouble());
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return platform::toInt32(platform::convertToNumber(value.toString()));
    default:
        throw platform::ConversionError();
    }
}

bool PropertyBag::toBoolean(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return false;
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // The words True and False are matched first, in any case and with outer blanks ignored;
        // other text must convert to a number, and any nonzero one counts as true.
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            return true;
        if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            return false;
        return platform::convertToNumber(text) != 0.0;
    }
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        // No rounding takes place, so 0.25 is true.
        return value.toDouble() != 0.0;
    default:
        throw platform::ConversionError();
    }
}

UserControl::UserControl(QWidget* parent) : QWidget(parent) {}

std::uintptr_t UserControl::UserControl_hWnd() const
{
    return win32::handleOf(const_cast<UserControl*>(this));
}

double UserControl::ScaleWidth() const
{
    // The rectangle starts zeroed, so a call that fills nothing in gives a width of 0. At 96 dpi a
    // client area 200 pixels wide gives 200 * 15 = 3000 twips.
    win32::RECT client{};
    win32::GetClientRect(UserControl_hWnd(), &client);
    return (client.right - client.left) * TwipsPerPixelX();
}

double UserControl::ScaleHeight() const
{
    win32::RECT client{};
    win32::GetClientRect(UserControl_hWnd(), &client);
    return (client.bottom - client.top) * TwipsPerPixelY();
}

double UserControl::TwipsPerPixelX() const
{
    return kTwipsPerInch / logicalDpi(*this, true);
}

double UserControl::TwipsPerPixelY() const
{
    return kTwipsPerInch / logicalDpi(*this, false);
}

std::uintptr_t UserControl::App_hInstance()
{
    return win32::applicationInstance();
}

std::uint32_t UserControl::Ambient_BackColor() const
{
    // A container that was given a background of its own offers it; otherwise the form's default.
    const QWidget* container = parentWidget();
    // Both tests are needed: a container may have a palette of its own that sets other roles but
    // not the window background. Only the direct parent is asked.
    if (container && container->testAttribute(Qt::WA_SetPalette) &&
        container->palette().isBrushSet(QPalette::Active, QPalette::Window)) {
        const QColor colour = container->palette().color(QPalette::Active, QPalette::Window);
        return win32::RGB(colour.red(), colour.green(), colour.blue());
    }
    return kButtonFace;
}

void UserControl::PropertyChanged(const QString& name)
{
    emit propertyChanged(name);
}

void UserControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    UserControl_Resize();
}

// A null store marks a new instance. The stored extents are not applied to the widget here.
void loadUserControl(UserControl& control, PropertyBag* stored)
{
    if (stored)
        control.UserControl_ReadProperties(*stored);
    else
        control.UserControl_InitProperties();
}

PropertyBag saveUserControl(UserControl& control)
{
    PropertyBag store;
    // Rounds to the nearest unit: 100 pixels at 96 dpi are 100 * 2540 / 96 = 2645.83, stored as
    // 2646.
    const auto himetric = [](int pixels, double dpi) {
        return static_cast<std::int32_t>(std::lround(pixels * kHimetricPerInch / dpi));
    };
    store.WriteProperty(QStringLiteral("_extentx"), himetric(control.width(), logicalDpi(control, true)),
                        QVariant());
    store.WriteProperty(QStringLiteral("_extenty"), himetric(control.height(), logicalDpi(control, false)),
                        QVariant());
    // Runs after the extents, so they come first in keys(); a control writing either of those
    // names itself would replace the value.
    control.UserControl_WriteProperties(store);
    return store;
}

} // namespace tw::controls
