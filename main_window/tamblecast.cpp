// The window itself: built from its control table, then start-up, the shut-down check, Exit and
// Clear Text. The commands' handlers live in the files named in tamblecast.h.
#include "main_window/tamblecast.h"

#include "common/status_texts.h"
#include "controls/progress_bar/progress_bar.h"
#include "main_window/controls_table.h"
#include "main_window/file_drop.h"
#include "platform/clock.h"
#include "platform/file_browser.h"
#include "platform/keyboard.h"
#include "platform/list_box.h"
#include "platform/media_player.h"
#include "platform/path_label.h"
#include "platform/text_box.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <variant>
#include <vector>

// The icon sits in this static library's resources, which the linker drops unless named once.
static void initWindowResources()
{
    Q_INIT_RESOURCE(tamblecast);
}

namespace tw {
namespace {

using layout::ControlKind;
using layout::ControlSpec;

// The design was drawn for an 8-point UI font. A Helvetica-metric sans at 8 points fits its
// boxes and the opening status text, but runs 2 pixels past the narrowest label ("CopyWrite" in
// 49 pixels); drawn at 95 % width it fits every caption and still reads as the same face.
QFont designFont()
{
    QFont font(QStringLiteral("Nimbus Sans"));
    font.setPointSize(8);
    font.setStretch(95);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// A frame as the design draws it: an etched border whose top line runs through the middle of
// the caption, so the controls placed inside keep their places whatever the style would do.
class CaptionedFrame final : public QGroupBox
{
  public:
    CaptionedFrame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        const int lineY = metrics.height() / 2;
        const QRect border = rect().adjusted(0, lineY, -2, -2);
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawRect(border);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(border.translated(1, 1));

        if (title().isEmpty())
            return;
        constexpr int captionLeft = 6, padding = 2;
        const QRect captionRect(captionLeft, 0, metrics.horizontalAdvance(title()) + 2 * padding,
                                metrics.height());
        painter.fillRect(captionRect, palette().window());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(captionRect, Qt::AlignCenter | Qt::TextSingleLine, title());
    }
};

QWidget* createControl(const ControlSpec& spec, QWidget* container)
{
    const QString caption = spec.caption ? QString::fromUtf8(spec.caption) : QString();
    switch (spec.kind) {
    case ControlKind::Frame:
        return new CaptionedFrame(caption, container);
    case ControlKind::TextBox: {
        auto* box = new QLineEdit(container);
        platform::ignoreAltLetters(*box);
        return box;
    }
    case ControlKind::MultiLineTextBox: {
        auto* box = new platform::TextBox(container);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        platform::ignoreAltLetters(*box);
        return box;
    }
    case ControlKind::ListBox: {
        auto* list = new platform::ListBox(container);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(false);
        return list;
    }
    case ControlKind::Button: {
        auto* button = new QPushButton(caption, container);
        platform::pressByEnter(*button);
        return button;
    }
    case ControlKind::Label:
    case ControlKind::PathLabel: {
        auto* label = spec.kind == ControlKind::PathLabel ? new platform::PathLabel(caption, container)
                                                          : new QLabel(caption, container);
        // Captions are shown as given: a path in lblSource is never read as markup.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case ControlKind::ProgressBar:
        return new controls::ProgressBar(container);
    case ControlKind::DriveList:
        return new platform::DriveListBox(container);
    case ControlKind::FolderList:
        return new platform::FolderListBox(container);
    case ControlKind::FileList:
        return new platform::FileListBox(container);
    case ControlKind::MediaPlayer:
        return new platform::MediaPlayer(container);
    }
    return nullptr;
}

// Which member holds which designer name. The member's type is what the rest of the program
// reaches the control as.
using MemberSlot =
    std::variant<QGroupBox * Tamblecast::*, QLineEdit * Tamblecast::*, platform::TextBox * Tamblecast::*,
                 QListWidget * Tamblecast::*, QPushButton * Tamblecast::*, QLabel * Tamblecast::*,
                 controls::ProgressBar * Tamblecast::*, platform::DriveListBox * Tamblecast::*,
                 platform::FolderListBox * Tamblecast::*, platform::FileListBox * Tamblecast::*,
                 platform::MediaPlayer * Tamblecast::*, QTimer * Tamblecast::*, QMenu * Tamblecast::*,
                 QAction * Tamblecast::*>;

struct MemberBinding
{
    const char* name;
    MemberSlot member;
};

const MemberBinding kMembers[] = {
    {"Frame1", &Tamblecast::Frame1},
    {"Frame2", &Tamblecast::Frame2},
    {"Frame3", &Tamblecast::Frame3},
    {"Frame4", &Tamblecast::Frame4},
    {"Frame5", &Tamblecast::Frame5},
    {"Frame6", &Tamblecast::Frame6},
    {"txtSourceFile", &Tamblecast::txtSourceFile},
    {"txtOutput", &Tamblecast::txtOutput},
    {"Text2", &Tamblecast::Text2},
    {"Text1", &Tamblecast::Text1},
    {"txtTitle", &Tamblecast::txtTitle},
    {"txtAuthor", &Tamblecast::txtAuthor},
    {"txtCopyrightInfo", &Tamblecast::txtCopyrightInfo},
    {"txtDescription", &Tamblecast::txtDescription},
    {"txtRating", &Tamblecast::txtRating},
    {"txtConfirm", &Tamblecast::txtConfirm},
    {"txtProfileDesc", &Tamblecast::txtProfileDesc},
    {"lstProfiles", &Tamblecast::lstProfiles},
    {"Command1", &Tamblecast::Command1},
    {"Command2", &Tamblecast::Command2},
    {"Command3", &Tamblecast::Command3},
    {"Command4", &Tamblecast::Command4},
    {"Command5", &Tamblecast::Command5},
    {"Command6", &Tamblecast::Command6},
    {"Command7", &Tamblecast::Command7},
    {"Command8", &Tamblecast::Command8},
    {"Command9", &Tamblecast::Command9},
    {"Label3", &Tamblecast::Label3},
    {"Label4", &Tamblecast::Label4},
    {"Label5", &Tamblecast::Label5},
    {"Label6", &Tamblecast::Label6},
    {"Label7", &Tamblecast::Label7},
    {"Label9", &Tamblecast::Label9},
    {"Label10", &Tamblecast::Label10},
    {"Label11", &Tamblecast::Label11},
    {"Label12", &Tamblecast::Label12},
    {"Label13", &Tamblecast::Label13},
    {"Label14", &Tamblecast::Label14},
    {"lblSource", &Tamblecast::lblSource},
    {"lblDest", &Tamblecast::lblDest},
    {"lblElapsed", &Tamblecast::lblElapsed},
    {"lblRemaining", &Tamblecast::lblRemaining},
    {"lblPercent", &Tamblecast::lblPercent},
    {"timet", &Tamblecast::timet},
    {"prgProgress", &Tamblecast::prgProgress},
    {"Drive1", &Tamblecast::Drive1},
    {"Dir1", &Tamblecast::Dir1},
    {"File1", &Tamblecast::File1},
    {"WMP1", &Tamblecast::WMP1},
    {"tmrElapsed", &Tamblecast::tmrElapsed},
    {"tmrTime", &Tamblecast::tmrTime},
    {"tmrPercent", &Tamblecast::tmrPercent},
    {"op0", &Tamblecast::op0},
    {"co0", &Tamblecast::co0},
    {"h0", &Tamblecast::h0},
    {"op3", &Tamblecast::op3},
    {"op2", &Tamblecast::op2},
    {"op4", &Tamblecast::op4},
    {"op7", &Tamblecast::op7},
    {"op5", &Tamblecast::op5},
    {"op6", &Tamblecast::op6},
    {"op1", &Tamblecast::op1},
    {"co1", &Tamblecast::co1},
    {"c02", &Tamblecast::c02},
    {"co3", &Tamblecast::co3},
    {"co4", &Tamblecast::co4},
    {"h2", &Tamblecast::h2},
    {"h5", &Tamblecast::h5},
    {"h4", &Tamblecast::h4},
    {"h3", &Tamblecast::h3},
    {"h1", &Tamblecast::h1},
};

// The command map: which control's event runs which handler. The event is the one the control's
// kind raises (click, menu pick, tick, selection change, drive or folder change, file click).
struct Command
{
    const char* control;
    void (Tamblecast::*handler)();
};

const Command kCommandMap[] = {
    {"op1", &Tamblecast::op1_Click},
    {"Command9", &Tamblecast::Command9_Click},
    {"Command3", &Tamblecast::Command3_Click},
    {"op3", &Tamblecast::op3_Click},
    {"Command5", &Tamblecast::Command5_Click},
    {"op4", &Tamblecast::op4_Click},
    {"Command6", &Tamblecast::Command6_Click},
    {"op7", &Tamblecast::op7_Click},
    {"Command7", &Tamblecast::Command7_Click},
    {"op5", &Tamblecast::op5_Click},
    {"Command8", &Tamblecast::Command8_Click},
    {"op6", &Tamblecast::op6_Click},
    {"Command4", &Tamblecast::Command4_Click},
    {"op2", &Tamblecast::op2_Click},
    {"co1", &Tamblecast::co1_Click},
    {"lstProfiles", &Tamblecast::lstProfiles_Click},
    {"Command1", &Tamblecast::Command1_Click},
    {"Command2", &Tamblecast::Command2_Click},
    {"Drive1", &Tamblecast::Drive1_Change},
    {"Dir1", &Tamblecast::Dir1_Change},
    {"File1", &Tamblecast::File1_Click},
    {"c02", &Tamblecast::c02_Click},
    {"co3", &Tamblecast::co3_Click},
    {"co4", &Tamblecast::co4_Click},
    {"h1", &Tamblecast::h1_Click},
    {"h2", &Tamblecast::h2_Click},
    {"h3", &Tamblecast::h3_Click},
    {"h4", &Tamblecast::h4_Click},
    {"h5", &Tamblecast::h5_Click},
    {"tmrPercent", &Tamblecast::tmrPercent_Timer},
    {"tmrTime", &Tamblecast::tmrTime_Timer},
    {"tmrElapsed", &Tamblecast::tmrElapsed_Timer},
};

template <class Control> void bindMember(Tamblecast& window, Control* Tamblecast::*member, QObject* object)
{
    // dynamic_cast: not every control class carries its own meta-object.
    window.*member = dynamic_cast<Control*>(object);
    Q_ASSERT_X(window.*member, "Tamblecast", "a control of the table has the wrong kind or is missing");
}

// Connects the event the object raises to the handler. The more specific lists come before the
// plain list box they derive from.
void connectCommand(Tamblecast* window, QObject* object, void (Tamblecast::*handler)())
{
    if (auto* button = qobject_cast<QPushButton*>(object))
        QObject::connect(button, &QPushButton::clicked, window, handler);
    else if (auto* action = qobject_cast<QAction*>(object))
        QObject::connect(action, &QAction::triggered, window, handler);
    else if (auto* timer = qobject_cast<QTimer*>(object))
        QObject::connect(timer, &QTimer::timeout, window, handler);
    else if (auto* drives = qobject_cast<platform::DriveListBox*>(object))
        QObject::connect(drives, &platform::DriveListBox::changed, window, handler);
    else if (auto* folders = qobject_cast<platform::FolderListBox*>(object))
        QObject::connect(folders, &platform::FolderListBox::changed, window, handler);
    else if (auto* files = qobject_cast<platform::FileListBox*>(object))
        QObject::connect(files, &platform::FileListBox::fileClicked, window, handler);
    else if (auto* list = qobject_cast<QListWidget*>(object))
        // Raised for clicks and keys and also when code sets the selection, as the handlers expect.
        QObject::connect(list, &QListWidget::currentRowChanged, window, handler);
    else
        Q_ASSERT_X(false, "Tamblecast", "a command names a control without an event");
}

} // namespace

Tamblecast::Tamblecast(QWidget* parent) : QMainWindow(parent)
{
    initWindowResources();
    setWindowTitle(QString::fromUtf8(layout::kWindowCaption));
    setWindowIcon(QIcon(QStringLiteral(":/tamblework/tamblework.png")));
    setFont(designFont());

    const int scale = layout::twipsPerPixel(this);
    const auto px = [scale](int twips) { return layout::toPixels(twips, scale); };

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("Tamblecast_client"));
    client->setFixedSize(px(layout::kClientWidthTwips), px(layout::kClientHeightTwips));
    setCentralWidget(client);

    QHash<QString, QObject*> byName;
    for (const ControlSpec& spec : layout::controls()) {
        QWidget* container = spec.parent ? qobject_cast<QWidget*>(byName.value(spec.parent)) : client;
        Q_ASSERT_X(container, "Tamblecast", "a control names a container that comes later in the table");
        QWidget* control = createControl(spec, container);
        control->setObjectName(QString::fromUtf8(spec.name));
        control->setGeometry(px(spec.left), px(spec.top), px(spec.width), px(spec.height));
        if (spec.tooltip)
            control->setToolTip(QString::fromUtf8(spec.tooltip));
        if (spec.tabIndex != layout::kNoTabStop && control->focusPolicy() == Qt::NoFocus)
            control->setFocusPolicy(Qt::StrongFocus);
        byName.insert(control->objectName(), control);
    }

    for (const layout::MenuSpec& menuSpec : layout::menus()) {
        QMenu* menu = menuBar()->addMenu(QString::fromUtf8(menuSpec.caption));
        menu->setObjectName(QString::fromUtf8(menuSpec.name));
        menu->setFont(font()); // a popup is a window of its own and takes no font from ours
        byName.insert(menu->objectName(), menu);
        for (const layout::MenuItemSpec& item : menuSpec.items) {
            QAction* action = menu->addAction(QString::fromUtf8(item.caption));
            action->setObjectName(QString::fromUtf8(item.name));
            byName.insert(action->objectName(), action);
        }
    }

    for (const layout::TimerSpec& timerSpec : layout::timers()) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString::fromUtf8(timerSpec.name));
        timer->setInterval(timerSpec.intervalMs);
        byName.insert(timer->objectName(), timer);
    }

    for (const MemberBinding& binding : kMembers) {
        QObject* object = byName.value(QString::fromUtf8(binding.name));
        std::visit([&](auto member) { bindMember(*this, member, object); }, binding.member);
    }
    for (const Command& command : kCommandMap)
        connectCommand(this, byName.value(QString::fromUtf8(command.control)), command.handler);

    // The status box shows the start of each text it is given: a long one is read from its
    // beginning, not from where a typing cursor would stand. What the user types stays as typed.
    connect(Text2, &QLineEdit::textChanged, Text2, [box = Text2] {
        if (!box->isModified())
            box->setCursorPosition(0);
    });

    // prgProgress comes up from the state kept with the design, now that it has its size.
    controls::PropertyBag stored;
    for (const layout::StoredProperty& property : layout::progressBarState())
        stored.WriteProperty(QString::fromUtf8(property.key), property.value, QVariant());
    controls::loadUserControl(*prgProgress, &stored);

    // Tab order: the table's tab indices, lowest first.
    std::vector<const ControlSpec*> tabStops;
    for (const ControlSpec& spec : layout::controls())
        if (spec.tabIndex != layout::kNoTabStop)
            tabStops.push_back(&spec);
    std::sort(tabStops.begin(), tabStops.end(),
              [](const ControlSpec* a, const ControlSpec* b) { return a->tabIndex < b->tabIndex; });
    for (std::size_t i = 1; i < tabStops.size(); ++i)
        setTabOrder(qobject_cast<QWidget*>(byName.value(tabStops[i - 1]->name)),
                    qobject_cast<QWidget*>(byName.value(tabStops[i]->name)));
    qobject_cast<QWidget*>(byName.value(tabStops.front()->name))->setFocus();

    // Fixed single border: the client area and the menu bar above it, nothing resizable.
    setFixedSize(client->width(), client->height() + menuBar()->sizeHint().height());
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    new FileDrop(*this); // files dragged from a file manager fill the path boxes

    Form_Load();
}

Tamblecast::~Tamblecast() = default;

void Tamblecast::Form_Load()
{
    for (const layout::TimerSpec& timerSpec : layout::timers())
        if (timerSpec.enabledAtLoad)
            findChild<QTimer*>(QString::fromUtf8(timerSpec.name), Qt::FindDirectChildrenOnly)->start();
    Text2->setText(QString::fromUtf8(status::kWindowOpened));
    timet->setText(platform::now().time().toString(QStringLiteral("HH:mm:ss")));
}

// Only Exit closes the window; the title-bar button, Alt+F4, the window manager and the end of
// the session are all refused without a word.
void Tamblecast::closeEvent(QCloseEvent* event)
{
    if (closingByExit_)
        event->accept();
    else
        event->ignore();
}

void Tamblecast::op1_Click()
{
    closingByExit_ = true;
    close();
}

void Tamblecast::Command9_Click()
{
    txtSourceFile->setText(QString());
    txtOutput->setText(QString());
}

} // namespace tw
