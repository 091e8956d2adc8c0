#pragma once
// mdlWMEnc: the program's link to the encoder component. It owns the encoder objects and the
// shared encoding variables through which the window's commands and the progress monitor hand
// values to one another, and offers the five operations the commands call.
//
// None of the operations handles a failure: a failing step throws (an engine::EngineError, a
// platform::RuntimeError or ObjectNotSet), which ends the operation there and passes to the caller,
// whose handler skips it with tw::skipOnError.
#include "engine/encoder.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class QListWidget;
class QWidget;

namespace tw::platform {
class TextBox;
}

namespace tw::mdlWMEnc {

// The shared encoding variables, in their order of declaration. Empty at start; the encoder objects
// are put in place by SetUp and stay the same objects until Release.
inline std::shared_ptr<engine::Encoder> Encoder;
inline std::shared_ptr<engine::ProfileManager> ProfileManager;
inline std::shared_ptr<engine::ProfileCollection> ProfileCollection;
inline std::int32_t RunState = 0; // the run state as last read; 5 means stopped
inline std::shared_ptr<engine::SourceGroup> SourceGroup;
inline std::shared_ptr<engine::AudioSource> AudioSource;
inline std::shared_ptr<engine::VideoSource> VideoSource;
inline std::shared_ptr<engine::EncoderFile> EncoderFile;
inline double SourceDuration = 0.0;  // time of day (days), whole seconds
inline double EncodedDuration = 0.0; // time of day (days), whole seconds
inline QString SourceFileName;
inline QString OutputFileName;
inline QString ProfileName;
inline std::int16_t ProfileIndex = 0; // -1 when Details found nothing selected
inline QString PublisherAuthor;
inline QString PublisherCopyright;
inline QString PublisherDescription;
inline QString PublisherRating;
inline QString PublisherTitle;
inline double ElapsedMs = 0.0;
inline QString PercentText;

// The run state that means stopped, by the end of the source or by Stop.
inline constexpr std::int32_t kStopped = 5;

// Using an encoder object that the set-up could not put in place.
class ObjectNotSet final : public std::runtime_error
{
  public:
    ObjectNotSet() : std::runtime_error("Object variable not set") {}
};

// The object behind a variable, or ObjectNotSet when it is empty.
template <class T> T& use(const std::shared_ptr<T>& object)
{
    if (!object)
        throw ObjectNotSet();
    return *object;
}

// The set-up: the encoder, its one source group "SG_1" with an audio and a video source, its
// profile collection and output-file object, and the profile manager. Throws when any of them
// cannot be had; the variables made before the failure stay set.
void SetUp(const engine::EngineOptions& options = {});
// The same on objects a test provides (a scripted engine, or the real one on its own folders).
void SetUp(std::shared_ptr<engine::Encoder> encoder, std::shared_ptr<engine::ProfileManager> manager);
// The set-up as the program does it at start: a failure is told to the user, whose window then
// stays open with commands whose encoder steps fail. True when everything is in place.
bool SetUpOrTell(QWidget* owner, const std::function<void()>& setUp);
bool SetUpOrTell(QWidget* owner, const engine::EngineOptions& options = {});
inline constexpr const char* kSetUpFailedText =
    "Encoder-Engine could not be initialized ! Please re-install Windows Media Encoder !";

// Releases the encoder objects at program end. Releasing the encoder during a run stops it and
// finalises the output, so an Exit during an encode leaves a valid shorter file.
void Release();
// Back to the state at program start: no objects, every value zero or empty (for tests).
void Reset();

// The five operations.
void LoadProfileList(QListWidget& list);
void RefreshProfiles();
void ShowProfileDetails(platform::TextBox& target, QListWidget& list, const std::int32_t& position);
// The source's duration is read on a thread of its own (tw-probe): opening a file may wait for
// long (a pipe with no writer yet, a stalled mount), and the window goes on meanwhile.
// SourceDuration is set once it is read, unless another source was set since; it stays zero
// when it cannot be read. A probe thread that cannot be started ends SetSourceFile there.
void SetSourceFile(QString path);
void SetOutputFile(QString path);
// Whether the duration of the source last set is still being read.
bool SourceBeingOpened();

// Start, with what the set-up leaves to the program: the publisher details stored by the last Add
// Details go into the output's content description, and a source the encoder refused at the last
// Files Selected is not silently replaced by the one before it. A refusal throws an
// engine::EngineError whose message is in the window's words (below).
void Start();

// What the window tells the user when an encode cannot start or ends in an error: what went
// wrong, naming the file or folder it concerns, and where there is one, the step to take. The
// three texts that are only a step stand in the status box as they are, so each fits it whole.
inline constexpr const char* kChooseFilesText = "Choose the source and output, then press Files Selected.";
inline constexpr const char* kChooseCodecText = "Pick a codec in the list, press Details, then Encode.";
inline constexpr const char* kAlreadyEncodingText =
    "An encode is running: wait for it, or press Cancel to stop it.";
// Start while the source is still being opened; starting would wait for it in the window.
inline constexpr const char* kSourceBeingOpenedText =
    "Still opening the source: wait, or choose another one.";
// Whether a text is one of those that name the step to take (nothing was started, nothing failed).
bool NamesTheNextStep(const QString& text);
// The step a failure's reason ends with, in the few words the status box has room for ("choose
// another output file."); empty when the reason names no step.
QString ShortStep(const QString& reason);
// The failure that ended the last run in those words; empty after a run that ended well.
QString RunFailure();
// What the last run that ended well still has to say, such as a source that ended before the end
// it announced, with what the output then holds; empty when there is nothing, and after a failure.
QString RunWarning();

// The list box's selected position as a 16-bit signed value, -1 for none.
std::int16_t ListIndex(const QListWidget& list);
// Selects a position; -1 removes the selection. A position the list does not have is refused
// (platform::RuntimeError) and the selection stays where it was.
void SetListIndex(QListWidget& list, std::int16_t position);

} // namespace tw::mdlWMEnc
