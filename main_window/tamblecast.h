#pragma once
// Tamblecast: the program's one window. It is built from the control table (controls_table.h);
// the handlers of each group of commands live in their own file:
//   tamblecast.cpp        layout, start-up, shut-down, Exit, Clear Text
//   workflow.cpp          Files Selected, Details, Add Details, Encode, Cancel
//   profile_selection.cpp the refresh commands and the profile list's selection
//   progress_handlers.cpp StartEncoding and the three timers (progress monitor)
//   source_output.cpp     Open, Save, the drive/folder/file browser and the player
//   tools_help.cpp        the tool and help menus
#include <QMainWindow>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QTimer;

namespace tw::controls {
class ProgressBar;
}
namespace tw::platform {
class TextBox;
class DriveListBox;
class FolderListBox;
class FileListBox;
class MediaPlayer;
} // namespace tw::platform

namespace tw {

class Tamblecast : public QMainWindow
{
    Q_OBJECT
  public:
    explicit Tamblecast(QWidget* parent = nullptr);
    ~Tamblecast() override;

    // Controls, under their designer names (each widget's objectName is the same).
    QGroupBox *Frame1 = nullptr, *Frame2 = nullptr, *Frame3 = nullptr, *Frame4 = nullptr, *Frame5 = nullptr,
              *Frame6 = nullptr;
    QLineEdit *txtSourceFile = nullptr, *txtOutput = nullptr, *Text2 = nullptr, *Text1 = nullptr;
    QLineEdit *txtTitle = nullptr, *txtAuthor = nullptr, *txtCopyrightInfo = nullptr,
              *txtDescription = nullptr, *txtRating = nullptr;
    platform::TextBox *txtConfirm = nullptr, *txtProfileDesc = nullptr; // multi-line, exact text
    QListWidget* lstProfiles = nullptr;
    QPushButton *Command1 = nullptr, *Command2 = nullptr, *Command3 = nullptr, *Command4 = nullptr,
                *Command5 = nullptr, *Command6 = nullptr, *Command7 = nullptr, *Command8 = nullptr,
                *Command9 = nullptr;
    QLabel *Label3 = nullptr, *Label4 = nullptr, *Label5 = nullptr, *Label6 = nullptr, *Label7 = nullptr;
    QLabel *Label9 = nullptr, *Label10 = nullptr, *Label11 = nullptr, *Label12 = nullptr, *Label13 = nullptr,
           *Label14 = nullptr;
    QLabel *lblSource = nullptr, *lblDest = nullptr, *lblElapsed = nullptr, *lblRemaining = nullptr,
           *lblPercent = nullptr, *timet = nullptr;
    controls::ProgressBar* prgProgress = nullptr;
    platform::DriveListBox* Drive1 = nullptr;
    platform::FolderListBox* Dir1 = nullptr;
    platform::FileListBox* File1 = nullptr;
    platform::MediaPlayer* WMP1 = nullptr;
    QTimer *tmrElapsed = nullptr, *tmrTime = nullptr, *tmrPercent = nullptr;
    QMenu *op0 = nullptr, *co0 = nullptr, *h0 = nullptr;
    QAction *op3 = nullptr, *op2 = nullptr, *op4 = nullptr, *op7 = nullptr, *op5 = nullptr, *op6 = nullptr,
            *op1 = nullptr;
    QAction *co1 = nullptr, *c02 = nullptr, *co3 = nullptr, *co4 = nullptr;
    QAction *h2 = nullptr, *h5 = nullptr, *h4 = nullptr, *h3 = nullptr, *h1 = nullptr;

  public slots:
    // Main window
    void op1_Click();      // Exit
    void Command9_Click(); // Clear Text
    // Encoding workflow
    void Command3_Click();
    void op3_Click();
    void Command5_Click();
    void op4_Click();
    void Command6_Click();
    void op7_Click();
    void Command7_Click();
    void op5_Click();
    void Command8_Click();
    void op6_Click();
    // Profile selection
    void Command4_Click();
    void op2_Click();
    void co1_Click();
    void lstProfiles_Click();
    // Source and output selection
    void Command1_Click();
    void Command2_Click();
    void Drive1_Change();
    void Dir1_Change();
    void File1_Click();
    // Tools and help
    void c02_Click();
    void co3_Click();
    void co4_Click();
    void h1_Click();
    void h2_Click();
    void h3_Click();
    void h4_Click();
    void h5_Click();
    // Progress monitor
    void tmrPercent_Timer();
    void tmrTime_Timer();
    void tmrElapsed_Timer();

  public:
    void StartEncoding();

  protected:
    void closeEvent(QCloseEvent* event) override; // the shut-down check

  private:
    void Form_Load();
    bool closingByExit_ = false;
};

} // namespace tw
