// The "Video " menu's tools and the "Help" menu.
#include "main_window/tamblecast.h"
#include "platform/message_box.h"
#include "platform/program_launcher.h"
#include "platform/skip_on_error.h"

namespace tw {
namespace {

// The product's web page, opened by "WebSite".
constexpr auto kWebSiteAddress = u"https://www.tamblework.com/";

constexpr auto kHelpTitle = u"Tamblework Ver.1.2";

// Each Windows Media tool under its long path and the short form of the same path. They are kept
// as the tools are installed on Windows; where they do not exist the commands do nothing visible.
struct ToolPaths
{
    const char16_t* first;
    const char16_t* second;
};
constexpr ToolPaths kVideoCapture{u"c:\\program files\\windows media components\\tools\\wm9cap\\wm9cap.exe",
                                  u"c:\\progra~1\\window~1\\tools\\wm9cap\\wm9cap.exe"};
constexpr ToolPaths kWindowsEncoder{u"c:\\program files\\windows media components\\encoder\\wmenc.exe",
                                    u"c:\\progra~1\\window~1\\encode~1\\wmenc.exe"};
constexpr ToolPaths kFileEditor{u"c:\\program files\\windows media components\\encoder\\wmeditor.exe",
                                u"c:\\progra~1\\window~1\\encode~1\\wmeditor.exe"};

constexpr auto kSpecificationText =
    u"Tamblework, 50+ Codecs + Custom Codecs, One of Best and Fastest Encoder, Autodetects newly installed "
    u"codecs, Best Pocket PC Encoder, Over 50+ Video Formats, Unlimited Custom Codec Options, Builtin Media "
    u"Player to view encoded Files, Best Pocket PC Encoder, All kinds of video and sound mixtures.";
constexpr auto kBestUsesText =
    u"Great for Pocket PC Video file converting with WMA, ASF files will generally "
    u"reduce the file size by 400% for Storing Pocket PC Videos.";
constexpr auto kRepairsText =
    u"If you have any problems with encoding download the file WMEnccoder.exe and pick "
    u"install or repair as needed. (Tamblework WebSite).";
constexpr auto kAboutText = u"Tamblework Ver.1.2 - Copyright (c) Tamblework. All rights reserved.\n"
                            u"For support, see the Tamblework WebSite (Help, WebSite).";

// The short path is tried only when the long one did not start, so one click starts one tool.
void startTool(const ToolPaths& tool)
{
    auto& launcher = platform::ProgramLauncherSeam::current();
    bool started = false;
    skipOnError(
        [&] { started = launcher.start(QString::fromUtf16(tool.first), platform::ShowStyle::Normal); });
    if (!started)
        skipOnError([&] { launcher.start(QString::fromUtf16(tool.second), platform::ShowStyle::Normal); });
}

void showHelp(QWidget* owner, const char16_t* text)
{
    platform::MessageBoxRequest box;
    box.text = QString::fromUtf16(text);
    box.title = QString::fromUtf16(kHelpTitle);
    box.icon = platform::MessageIcon::None;
    box.buttons = platform::MessageButtons::Ok;
    platform::showMessageBox(owner, box);
}

} // namespace

void Tamblecast::c02_Click()
{
    startTool(kVideoCapture);
}

void Tamblecast::co3_Click()
{
    startTool(kWindowsEncoder);
}

void Tamblecast::co4_Click()
{
    startTool(kFileEditor);
}

void Tamblecast::h1_Click()
{
    showHelp(this, kAboutText);
}

void Tamblecast::h2_Click()
{
    showHelp(this, kSpecificationText);
}

void Tamblecast::h3_Click()
{
    // The address goes to the desktop's handler for it, never through a shell. Where none takes
    // it, the user is given the address to open by hand.
    const QString address = QString::fromUtf16(kWebSiteAddress);
    bool opened = false;
    skipOnError([&] { opened = platform::ProgramLauncherSeam::current().openAddress(address); });
    if (opened)
        return;
    platform::MessageBoxRequest box;
    box.text = QStringLiteral("No web browser could be started. To visit the Tamblework WebSite, open this "
                              "address in your browser:\n\n%1")
                   .arg(address);
    box.title = QString::fromUtf16(kHelpTitle);
    box.icon = platform::MessageIcon::Exclamation;
    box.buttons = platform::MessageButtons::Ok;
    platform::showMessageBox(this, box);
}

void Tamblecast::h4_Click()
{
    showHelp(this, kRepairsText);
}

void Tamblecast::h5_Click()
{
    showHelp(this, kBestUsesText);
}

} // namespace tw
