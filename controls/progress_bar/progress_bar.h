#pragma once
// ProgressBar: the program's one custom control. It hosts one window of the progress-bar class
// "msctls_progress32" as the only child of its own window and keeps every setting in its fields.
//
// The fields are the record of truth: every property can be set before the bar window exists, and
// the bar window is only told what changed.
#include "controls/progress_bar/user_control.h"

#include <cstdint>
#include <span>

namespace tw::controls {

// A member of the control's interface as a host's property browser shows it: its dispatch
// identifier, its description, and its design-time attributes as "page;category".
struct ProgressBarMember
{
    const char* name;
    int dispId;
    const char* description;
    const char* attributes;
};

class ProgressBar : public UserControl
{
    Q_OBJECT
    // In the order of the control's interface. Position is the default member: a host that reads or
    // assigns the control itself reaches it.
    Q_PROPERTY(qint32 Orientation READ Orientation WRITE setOrientation)
    Q_PROPERTY(qint32 Min READ Min WRITE setMin)
    Q_PROPERTY(qint32 Max READ Max WRITE setMax)
    Q_PROPERTY(bool Smooth READ Smooth WRITE setSmooth)
    Q_PROPERTY(quintptr hWnd READ hWnd)
    Q_PROPERTY(qint32 BorderStyle READ BorderStyle WRITE setBorderStyle)
    Q_PROPERTY(quint32 BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(quint32 ForeColor READ ForeColor WRITE setForeColor)
    Q_PROPERTY(qint32 Position READ Position WRITE setPosition USER true)
    Q_PROPERTY(qint32 Step READ Step WRITE setStep)
  public:
    // Every public member, in declaration order.
    static std::span<const ProgressBarMember> Members();

    explicit ProgressBar(QWidget* parent = nullptr); // UserControl_Initialize
    ~ProgressBar() override;                         // UserControl_Terminate

    std::int32_t Orientation() const;
    void setOrientation(std::int32_t eOrientation);
    std::int32_t Min() const;
    void setMin(std::int32_t lMin);
    std::int32_t Max() const;
    void setMax(std::int32_t lMax);
    bool Smooth() const;
    void setSmooth(bool bSmooth);
    std::uintptr_t hWnd() const;
    std::int32_t BorderStyle() const;
    void setBorderStyle(std::int32_t eBorderStyle);
    std::uint32_t BackColor() const;
    void setBackColor(std::uint32_t oNewBackColor);
    std::uint32_t ForeColor() const;
    void setForeColor(std::uint32_t oNewForeColor);
    std::int32_t Position() const;
    void setPosition(std::int32_t lPos);
    std::int32_t Step() const;
    void setStep(std::int32_t lStep);
    Q_INVOKABLE void StepIt();

    void UserControl_InitProperties() override;
    void UserControl_ReadProperties(PropertyBag& store) override;
    void UserControl_WriteProperties(PropertyBag& store) override;

  protected:
    void UserControl_Resize() override;

  private:
    void ApplyRange();
    std::int32_t TranslateColor(std::uint32_t oColor, std::uintptr_t hPal = 0);
    void CreateBar();
    void DestroyBar();
    void RecreateBar();
    void UpdateEdges();
    int PixelWidth() const;
    int PixelHeight() const;

    std::uintptr_t m_hWnd = 0;
    std::uint32_t m_oBackColor = 0;
    std::uint32_t m_oForeColor = 0x8000000D;
    bool m_bSmooth = false;
    std::int32_t m_eOrientation = 0;
    std::int32_t m_eBorderStyle = 0;
    std::int32_t m_lPos = 0;
    std::int32_t m_lMin = 1;
    std::int32_t m_lMax = 100;
    std::int32_t m_lStep = 1;
};

} // namespace tw::controls
