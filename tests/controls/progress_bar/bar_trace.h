#pragma once
// A readable, ordered record of what a ProgressBar does: every window call and every property-changed
// notification, one line each. The control's own window is "own"; bar windows are "bar1", "bar2", ...
// in the order they appear.
#include "controls/progress_bar/progress_bar.h"
#include "platform/win32.h"

#include <QHash>
#include <QStringList>

namespace tw::test {

class BarTrace final : public win32::WindowObserver
{
  public:
    explicit BarTrace(controls::ProgressBar& bar) : own_(bar.UserControl_hWnd())
    {
        names_.insert(own_, QStringLiteral("own"));
        if (bar.hWnd() != 0)
            nameOf(bar.hWnd());
        connection_ = QObject::connect(
            &bar, &controls::UserControl::propertyChanged, &bar,
            [this](const QString& name) { lines.append(QStringLiteral("PropertyChanged ") + name); });
    }
    ~BarTrace() override { QObject::disconnect(connection_); }

    QString nameOf(win32::HWND hWnd)
    {
        if (hWnd == 0)
            return QStringLiteral("0");
        auto found = names_.find(hWnd);
        if (found == names_.end())
            found = names_.insert(hWnd, QStringLiteral("bar%1").arg(++bars_));
        return found.value();
    }

    void called(const win32::WindowCall& call) override
    {
        using namespace win32;
        const auto& a = call.args;
        const QString window = nameOf(call.hWnd);
        const auto hex = [](std::intptr_t v) {
            return QStringLiteral("0x%1").arg(static_cast<quint32>(v), 0, 16);
        };
        if (call.function == QLatin1String("SendMessageA")) {
            const auto msg = static_cast<UINT>(a[0]);
            const auto w = static_cast<std::int32_t>(a[1]);
            const auto l = a[2];
            switch (msg) {
            case PBM_SETPOS:
                lines.append(QStringLiteral("PBM_SETPOS %1 %2").arg(window).arg(w));
                return;
            case PBM_SETSTEP:
                lines.append(QStringLiteral("PBM_SETSTEP %1 %2").arg(window).arg(w));
                return;
            case PBM_STEPIT:
                lines.append(QStringLiteral("PBM_STEPIT %1").arg(window));
                return;
            case PBM_SETRANGE32:
                lines.append(QStringLiteral("PBM_SETRANGE32 %1 %2 %3")
                                 .arg(window)
                                 .arg(w)
                                 .arg(static_cast<std::int32_t>(l)));
                return;
            case PBM_GETRANGE:
                lines.append(QStringLiteral("PBM_GETRANGE %1 %2").arg(window).arg(w));
                return;
            case PBM_SETRANGE:
                lines.append(QStringLiteral("PBM_SETRANGE %1 %2 %3")
                                 .arg(window)
                                 .arg(LOWORD(static_cast<std::uintptr_t>(l)))
                                 .arg(HIWORD(static_cast<std::uintptr_t>(l))));
                return;
            case PBM_SETBARCOLOR:
                lines.append(QStringLiteral("PBM_SETBARCOLOR %1 %2").arg(window, hex(l)));
                return;
            case PBM_SETBKCOLOR:
                lines.append(QStringLiteral("PBM_SETBKCOLOR %1 %2").arg(window, hex(l)));
                return;
            default:
                lines.append(QStringLiteral("message %1 %2").arg(window, hex(msg)));
                return;
            }
        }
        if (call.function == QLatin1String("CreateWindowExA")) {
            return; // told on return, when the new window has its handle
        } else if (call.function == QLatin1String("ShowWindow")) {
            lines.append(QStringLiteral("ShowWindow %1 %2").arg(window).arg(a[0]));
        } else if (call.function == QLatin1String("SetParent")) {
            lines.append(QStringLiteral("SetParent %1 %2").arg(window, nameOf(static_cast<HWND>(a[0]))));
        } else if (call.function == QLatin1String("DestroyWindow")) {
            lines.append(QStringLiteral("DestroyWindow %1").arg(window));
        } else if (call.function == QLatin1String("MoveWindow")) {
            lines.append(QStringLiteral("MoveWindow %1 %2,%3 %4x%5")
                             .arg(window)
                             .arg(a[0])
                             .arg(a[1])
                             .arg(a[2])
                             .arg(a[3]));
        } else if (call.function == QLatin1String("SetWindowLongA")) {
            lines.append(QStringLiteral("SetWindowLongA %1 %2 %3").arg(window).arg(a[0]).arg(hex(a[1])));
        } else if (call.function == QLatin1String("SetWindowPos")) {
            lines.append(QStringLiteral("SetWindowPos %1 %2").arg(window, hex(a[5])));
        } else {
            lines.append(call.function + QLatin1Char(' ') + window);
        }
    }

    void returned(const win32::WindowCall& call) override
    {
        if (call.function != QLatin1String("CreateWindowExA"))
            return;
        const auto& a = call.args;
        lines.append(QStringLiteral("CreateWindowExA %1 0x%2 %3,%4 %5x%6 parent=%7")
                         .arg(nameOf(call.hWnd))
                         .arg(static_cast<quint32>(a[1]), 0, 16)
                         .arg(a[2])
                         .arg(a[3])
                         .arg(a[4])
                         .arg(a[5])
                         .arg(nameOf(static_cast<win32::HWND>(a[6]))));
    }

    QStringList lines;

  private:
    win32::HWND own_;
    QMetaObject::Connection connection_;
    QHash<win32::HWND, QString> names_;
    int bars_ = 0;
};

} // namespace tw::test
