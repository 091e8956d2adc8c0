#pragma once
// The host of a user control: the services a custom control expects from the form it sits on
// (its own window, scale in twips, the instance handle, the ambient colour, property-changed
// notification) and the property store its settings are kept in with the form's design.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tw::controls {

// The property store: named values, keys matched without regard to case. A value equal to its
// write default is not kept, so a store holds only what differs from a control's defaults.
class PropertyBag
{
  public:
    PropertyBag() = default;
    PropertyBag(std::initializer_list<std::pair<QString, QVariant>> values);

    // The stored value under `name`, else `defaultValue`.
    QVariant ReadProperty(const QString& name, const QVariant& defaultValue) const;
    // Keeps `value` under `name`, or forgets the name when the value equals `defaultValue`.
    void WriteProperty(const QString& name, const QVariant& value, const QVariant& defaultValue);

    bool contains(const QString& name) const;
    QVariant value(const QString& name) const; // invalid when absent
    QStringList keys() const;                  // in the order first written
    int size() const { return static_cast<int>(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }

    // A value read back as a 32-bit integer or a Boolean, converted as the control's reader does:
    // a value that is no number raises platform::ConversionError, one outside the 32-bit range
    // platform::OverflowError.
    static std::int32_t toLong(const QVariant& value);
    static bool toBoolean(const QVariant& value);

  private:
    const std::pair<QString, QVariant>* find(const QString& name) const;
    std::vector<std::pair<QString, QVariant>> entries_;
};

// The host of a user control: its own window (this QWidget), ScaleWidth/ScaleHeight in twips,
// TwipsPerPixelX/Y, the instance handle, Ambient.BackColor, PropertyChanged(name).
class UserControl : public QWidget
{
    Q_OBJECT
  public:
    explicit UserControl(QWidget* parent = nullptr);

    virtual void UserControl_InitProperties() = 0;
    virtual void UserControl_ReadProperties(PropertyBag& store) = 0;
    virtual void UserControl_WriteProperties(PropertyBag& store) = 0;

    // The window handle of the control's own window.
    std::uintptr_t UserControl_hWnd() const;
    // Inner size of the control's own window (less any frame), in twips.
    double ScaleWidth() const;
    double ScaleHeight() const;
    // Twips per screen pixel, from the screen's logical dots per inch (15 at 96).
    double TwipsPerPixelX() const;
    double TwipsPerPixelY() const;
    // The program's instance handle.
    static std::uintptr_t App_hInstance();
    // The background colour the containing form offers its controls, as an OLE colour.
    std::uint32_t Ambient_BackColor() const;

  signals:
    void propertyChanged(const QString& name);

  protected:
    virtual void UserControl_Resize() {}
    // Tells the host that a property's value changed, so the form's design is marked changed.
    void PropertyChanged(const QString& name);

    void resizeEvent(QResizeEvent* event) override;
};

// Brings up a created instance: ReadProperties from `stored` when given, else InitProperties.
void loadUserControl(UserControl& control, PropertyBag* stored);

// The instance's stored state: its extent in HIMETRIC ("_extentx", "_extenty"), then what its
// WriteProperties writes.
PropertyBag saveUserControl(UserControl& control);

} // namespace tw::controls
