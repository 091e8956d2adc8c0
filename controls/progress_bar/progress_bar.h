#pragma once
// ProgressBar: the program's one custom control. It hosts one window of the progress-bar class
// "msctls_progress32" as the only child of its own window and keeps every setting in its fields.
//
// NOTE: declarations settled for the window; the implementation lives in progress_bar.cpp.
#include "controls/progress_bar/user_control.h"

#include <cstdint>

namespace tw::controls {

class ProgressBar : public UserControl
{
    Q_OBJECT
public:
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
    void StepIt();

    void UserControl_InitProperties() override;
    void UserControl_ReadProperties(PropertyBag& store) override;
    void UserControl_WriteProperties(PropertyBag& store) override;

protected:
    void UserControl_Resize() override;
};

} // namespace tw::controls
