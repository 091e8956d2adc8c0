// The encoding workflow: Files Selected, Details, Add Details, Encode and Cancel, each as a button
// and as its menu twin. No command checks what ran before it; each runs its steps when given.
#include "encoder_control/mdl_wm_enc.h"
#include "common/status_texts.h"
#include "main_window/tamblecast.h"
#include "platform/message_box.h"
#include "platform/skip_on_error.h"
#include "platform/text_box.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

namespace tw {
namespace {

namespace enc = tw::mdlWMEnc;

const QString kCrLf = QStringLiteral("\r\n");
const QString kSourceLabel = QStringLiteral("   Source-Filename : ");
const QString kOutputLabel = QStringLiteral("   Output-Filename : ");
const QString kProfileLabel = QStringLiteral("   Encoding-Profile : ");

void setStatus(Tamblecast& w, const char* text)
{
    w.Text2->setText(QString::fromLatin1(text));
}

void append(platform::TextBox& box, const QString& addition)
{
    box.setText(box.Text() + addition);
}

void filesSelected(Tamblecast& w, const char* nextStep)
{
    // First, so the next-step text also stands when the paths are refused.
    setStatus(w, nextStep);
    if (w.txtSourceFile->text().isEmpty() || w.txtOutput->text().isEmpty()) {
        platform::showMessageBox(&w, {QStringLiteral("Please set both Input AND Output-File !"),
                                      QStringLiteral("Error"), platform::MessageIcon::Stop,
                                      platform::MessageButtons::Ok});
        return;
    }
    skipOnError([] { QCoreApplication::processEvents(); });
    skipOnError([&] { enc::SourceFileName = w.txtSourceFile->text(); });
    skipOnError([&] { enc::OutputFileName = w.txtOutput->text(); });
    skipOnError([] { enc::SetSourceFile(enc::SourceFileName); });
    skipOnError([] { enc::SetOutputFile(enc::OutputFileName); });
    skipOnError([&] { enc::LoadProfileList(*w.lstProfiles); });
}

engine::ProfilePtr chosenProfile()
{
    return enc::use(enc::ProfileCollection).item(enc::ProfileIndex);
}

void details(Tamblecast& w, const char* nextStep)
{
    setStatus(w, nextStep);
    skipOnError([&] { enc::ProfileIndex = enc::ListIndex(*w.lstProfiles); });
    skipOnError([] { enc::ProfileName = enc::use(chosenProfile()).name(); });
    // The next encode uses the profile that the summary names.
    skipOnError([] { enc::use(enc::SourceGroup).setProfile(chosenProfile()); });
}

void storePublisherFields(Tamblecast& w)
{
    skipOnError([&] { enc::PublisherTitle = w.txtTitle->text(); });
    skipOnError([&] { enc::PublisherAuthor = w.txtAuthor->text(); });
    skipOnError([&] { enc::PublisherCopyright = w.txtCopyrightInfo->text(); });
    skipOnError([&] { enc::PublisherDescription = w.txtDescription->text(); });
    skipOnError([&] { enc::PublisherRating = w.txtRating->text(); });
}

void encode(Tamblecast& w, const char* nextStep)
{
    setStatus(w, nextStep);
    w.lblSource->setText(enc::SourceFileName);
    w.lblDest->setText(enc::OutputFileName);
    skipOnError([&] { w.StartEncoding(); });
}

void cancel(Tamblecast& w)
{
    // The timers keep ticking while the question is open: the encode may end before the answer,
    // and a Yes then stops an encoder that has already stopped.
    const platform::MessageAnswer answer = platform::showMessageBox(
        &w, {QStringLiteral("Do you really want to abort ?"), QStringLiteral("Confirm"),
             platform::MessageIcon::Question, platform::MessageButtons::YesNo, platform::MessageAnswer::Yes});
    if (answer == platform::MessageAnswer::Yes)
        skipOnError([] { enc::use(enc::Encoder).stop(); });
}

} // namespace

void Tamblecast::Command3_Click()
{
    filesSelected(*this, status::kFilesSelectedNextStepButton);
}

void Tamblecast::op3_Click()
{
    filesSelected(*this, status::kFilesSelectedNextStepMenu);
}

void Tamblecast::Command5_Click()
{
    details(*this, status::kDetailsNextStepButton);
}

void Tamblecast::op4_Click()
{
    details(*this, status::kDetailsNextStepMenu);
}

void Tamblecast::Command6_Click()
{
    storePublisherFields(*this);
    // The button adds to what the box holds, beginning right after its last character.
    skipOnError([&] { append(*txtConfirm, kSourceLabel + enc::SourceFileName + kCrLf); });
    skipOnError([&] { append(*txtConfirm, kOutputLabel + enc::OutputFileName + kCrLf); });
    skipOnError([&] { append(*txtConfirm, kProfileLabel + enc::ProfileName); });
    skipOnError([&] { setStatus(*this, status::kAddDetailsNextStep); });
}

void Tamblecast::op7_Click()
{
    storePublisherFields(*this);
    skipOnError([&] { txtConfirm->setText(QString()); });
    skipOnError([&] { append(*txtConfirm, kCrLf); });
    skipOnError([&] { append(*txtConfirm, kSourceLabel + enc::SourceFileName + kCrLf); });
    skipOnError([&] { append(*txtConfirm, kOutputLabel + enc::OutputFileName + kCrLf + kCrLf + kCrLf); });
    skipOnError([&] { append(*txtConfirm, kProfileLabel + enc::ProfileName); });
    skipOnError([&] { setStatus(*this, status::kAddDetailsNextStep); });
}

void Tamblecast::Command7_Click()
{
    encode(*this, status::kEncodeNextStepButton);
}

void Tamblecast::op5_Click()
{
    encode(*this, status::kEncodeNextStepMenu);
}

void Tamblecast::Command8_Click()
{
    cancel(*this);
}

void Tamblecast::op6_Click()
{
    cancel(*this);
}

} // namespace tw
