#include "encoder_control/mdl_wm_enc.h"

#include "common/mdl_stuff.h"
#include "engine/common/run_errors.h"
#include "platform/message_box.h"
#include "platform/runtime_conversions.h"
#include "platform/text_box.h"

#include "engine/common/threads.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QThread>

#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

namespace tw::mdlWMEnc {
namespace {

// The collection through which the source group was added; kept beside the shared variables.
std::shared_ptr<engine::SourceGroupCollection> SourceGroups;

// Why the encoder refused the source of the last Files Selected; empty when it took it. While set,
// Start fails with this reason instead of encoding the source the encoder still holds from before.
QString SourceRefusal;

// The probe of the source's duration last started, until its answer is taken. The answer of an
// earlier probe is about a source the user has replaced since: no one takes it.
struct ProbeAnswer
{
    std::mutex mutex;
    bool ready = false;
    std::optional<double> duration; // none when it could not be read
};
std::shared_ptr<ProbeAnswer> Probe;

// Takes the probe's answer once it has come.
void collectProbe()
{
    if (!Probe)
        return;
    {
        std::lock_guard lock(Probe->mutex);
        if (!Probe->ready)
            return;
        SourceDuration = Probe->duration.value_or(0.0);
    }
    Probe.reset();
}

void probeDuration(const std::shared_ptr<engine::VideoSource>& source)
{
    const auto answer = std::make_shared<ProbeAnswer>();
    Probe = answer;
    const auto probe = [source, answer] {
        std::optional<double> duration;
        try {
            duration = platform::readTimeOfDay(mdlStuff::FormatMilliseconds(source->duration()));
        } catch (const std::exception&) {
            // A duration that cannot be had shows no percent.
        }
        {
            std::lock_guard lock(answer->mutex);
            answer->duration = duration;
            answer->ready = true;
        }
        // The window takes it at its next turn, or at once when it asks first (Start).
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() != app->thread())
            QMetaObject::invokeMethod(
                app,
                [answer] {
                    if (answer == Probe)
                        collectProbe();
                },
                Qt::QueuedConnection);
    };
    try {
        std::jthread thread = engine::startThread("tw-probe", probe);
        // Nothing waits for it: a probe stalled on a pipe or a mount must not hold the window,
        // nor the program's end. It holds the source it reads, and ends once another one is set.
        if (thread.joinable())
            thread.detach();
    } catch (const std::system_error&) {
        if (Probe == answer)
            Probe.reset();
        throw;
    }
    collectProbe(); // a probe that answered before its start returned
}

// The steps a failure's reason can end with, each with its short form for the status box.
struct Step
{
    const char* sentence; // as it follows the reason, its leading blank included
    const char* shortForm;
};
constexpr Step kChooseAnotherSource{" Choose another source file, then press Files Selected.",
                                    "choose another source file."};
constexpr Step kChooseAnotherOutput{" Choose another output file, then press Files Selected.",
                                    "choose another output file."};
constexpr Step kPickAnotherCodec{" Pick another codec and press Details, or choose another source file.",
                                 "pick another codec or source file."};
constexpr Step kFilesSelectedAgain{" Press Files Selected again.", "press Files Selected again."};
constexpr Step kSteps[] = {kChooseAnotherSource, kChooseAnotherOutput, kPickAnotherCodec,
                           kFilesSelectedAgain};

// A list position the list box does not have.
class InvalidPropertyValue final : public platform::RuntimeError
{
  public:
    const char* what() const noexcept override { return "Invalid property value"; }
    int number() const noexcept override { return 380; }
};

std::int16_t toInt16(std::int32_t value)
{
    if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max())
        throw platform::OverflowError();
    return static_cast<std::int16_t>(value);
}

template <class T> std::shared_ptr<T> made(std::shared_ptr<T> object)
{
    use(object);
    return object;
}

// A path as the engine quotes it in its messages.
using engine::quoted;

// A reason as a sentence of its own: the engine's end without a full stop.
QString sentence(const QString& reason)
{
    const QString text = reason.trimmed();
    if (text.isEmpty() || text.endsWith(u'.') || text.endsWith(u'!') || text.endsWith(u'?'))
        return text;
    return text + u'.';
}

// The files of the encode as the encoder holds them: a Files Selected during a run changes the
// shared variables but not the run.
QString encodeSource()
{
    if (VideoSource && !VideoSource->input().isEmpty())
        return VideoSource->input();
    return AudioSource ? AudioSource->input() : SourceFileName;
}

QString encodeOutput()
{
    return EncoderFile ? EncoderFile->localFileName() : OutputFileName;
}

// A reason about neither file, such as a codec that fails, is put in the words of the encode it
// ended, so the user knows which files it concerns.
QString aboutTheEncode(const QString& reason)
{
    const QString source = encodeSource(), output = encodeOutput();
    for (const QString& path : {source, output})
        if (!path.trimmed().isEmpty() && reason.contains(path))
            return sentence(reason);
    return QStringLiteral("Encoding %1 into %2 failed. %3")
        .arg(quoted(source), quoted(output), sentence(reason));
}

bool sourceAndOutputSet()
{
    const bool source =
        AudioSource && VideoSource && (!AudioSource->input().isEmpty() || !VideoSource->input().isEmpty());
    return source && EncoderFile && !EncoderFile->localFileName().isEmpty();
}

// Why the encoder refused to start, in the window's words.
QString refusalText(const engine::EngineError& refusal)
{
    using engine::ErrorCode;
    switch (refusal.code()) {
    case ErrorCode::Busy:
        return QString::fromLatin1(kAlreadyEncodingText);
    case ErrorCode::NotConfigured:
        if (!sourceAndOutputSet())
            return QString::fromLatin1(kChooseFilesText);
        if (!SourceGroup || !SourceGroup->profile())
            return QString::fromLatin1(kChooseCodecText);
        return aboutTheEncode(refusal.message());
    case ErrorCode::SourceUnreadable:
        return sentence(refusal.message()) + QLatin1String(kChooseAnotherSource.sentence);
    case ErrorCode::OutputUnwritable:
    case ErrorCode::OutputIsSource:
        return sentence(refusal.message()) + QLatin1String(kChooseAnotherOutput.sentence);
    case ErrorCode::NoUsableStream:
        return sentence(refusal.message()) + QLatin1String(kPickAnotherCodec.sentence);
    default:
        return aboutTheEncode(refusal.message());
    }
}

} // namespace

void SetUp(std::shared_ptr<engine::Encoder> encoder, std::shared_ptr<engine::ProfileManager> manager)
{
    Encoder = made(std::move(encoder));
    ProfileManager = made(std::move(manager));
    ProfileCollection = made(Encoder->profileCollection());
    SourceGroups = made(Encoder->sourceGroups());
    SourceGroup = made(SourceGroups->add(QStringLiteral("SG_1")));
    AudioSource = made(SourceGroup->addAudioSource());
    VideoSource = made(SourceGroup->addVideoSource());
    EncoderFile = made(Encoder->file());
}

bool SetUpOrTell(QWidget* owner, const std::function<void()>& setUp)
{
    try {
        setUp();
        return true;
    } catch (const std::exception&) {
        platform::showMessageBox(owner, {QString::fromLatin1(kSetUpFailedText), QStringLiteral("Error"),
                                         platform::MessageIcon::Stop, platform::MessageButtons::Ok});
        return false;
    }
}

void Release()
{
    // The parts first, the encoder last: its destruction is what finalises a running encode.
    EncoderFile.reset();
    VideoSource.reset();
    AudioSource.reset();
    SourceGroup.reset();
    SourceGroups.reset();
    ProfileCollection.reset();
    ProfileManager.reset();
    Encoder.reset();
}

void Reset()
{
    Release();
    RunState = 0;
    SourceDuration = 0.0;
    EncodedDuration = 0.0;
    SourceFileName.clear();
    OutputFileName.clear();
    ProfileName.clear();
    ProfileIndex = 0;
    PublisherAuthor.clear();
    PublisherCopyright.clear();
    PublisherDescription.clear();
    PublisherRating.clear();
    PublisherTitle.clear();
    ElapsedMs = 0.0;
    PercentText.clear();
    SourceRefusal.clear();
    Probe.reset(); // an answer still to come is about the program before
}

void LoadProfileList(QListWidget& list)
{
    list.clear();
    const std::int32_t count = use(ProfileCollection).count();
    for (std::int32_t i = 0; i <= count - 1; ++i) {
        // Entry i is profile i of the collection: Details and the refresh commands rely on it.
        const std::int16_t index = toInt16(i);
        list.addItem(use(ProfileCollection->item(index)).name());
    }
    if (list.count() >= 1)
        SetListIndex(list, 0);
}

void RefreshProfiles()
{
    use(ProfileManager).refresh(17, 0);
}

void ShowProfileDetails(platform::TextBox& target, QListWidget& list, const std::int32_t& position)
{
    const std::int16_t row = toInt16(position);
    const QListWidgetItem* entry = list.item(row);
    // Like the list's own text of a position it lacks: empty, which names no profile.
    const QString name = entry ? entry->text() : QString();
    const QString details = use(ProfileManager).details(name, 0);
    target.setText(details);
}

void SetSourceFile(QString path)
{
    QCoreApplication::processEvents();
    // The duration describes this source or nothing: a source whose duration cannot be had shows
    // no percent rather than one measured against the file before it, nor does one still read.
    SourceDuration = 0.0;
    Probe.reset();
    try {
        use(AudioSource).setInput(path, QString(), QString());
        use(VideoSource).setInput(path, QString(), QString());
        SourceRefusal.clear();
    } catch (const engine::EngineError& refusal) {
        SourceRefusal =
            refusal.code() == engine::ErrorCode::Busy
                ? QStringLiteral("The source file %1 was not taken, as an encode was running when "
                                 "Files Selected was pressed.")
                          .arg(quoted(path)) +
                      QLatin1String(kFilesSelectedAgain.sentence)
                : QStringLiteral("The source file %1 was not taken. %2")
                          .arg(quoted(path), sentence(refusal.message())) +
                      QLatin1String(kChooseAnotherSource.sentence);
        throw;
    } catch (const std::exception& refusal) {
        SourceRefusal = QStringLiteral("The source file %1 was not taken. %2")
                            .arg(quoted(path), sentence(QString::fromLocal8Bit(refusal.what()))) +
                        QLatin1String(kChooseAnotherSource.sentence);
        throw;
    }
    use(SourceGroup).setProfile(use(ProfileCollection).item(0));
    use(Encoder).setAutoStop(true);
    probeDuration(made(VideoSource));
}

bool SourceBeingOpened()
{
    collectProbe();
    return Probe != nullptr;
}

void SetOutputFile(QString path)
{
    use(EncoderFile).setLocalFileName(path);
}

void Start()
{
    // Told as at start-up, rather than as an object that is not set.
    if (!Encoder)
        throw engine::EngineError(engine::ErrorCode::NotConfigured, QString::fromLatin1(kSetUpFailedText));
    engine::Encoder& encoder = *Encoder;
    if (!SourceRefusal.isEmpty())
        throw engine::EngineError(engine::ErrorCode::SourceUnreadable, SourceRefusal);
    if (SourceBeingOpened())
        throw engine::EngineError(engine::ErrorCode::Busy, QString::fromLatin1(kSourceBeingOpenedText));
    try {
        // The fields left empty here are filled from the source's own tags.
        engine::ContentDescription details;
        details.title = PublisherTitle;
        details.author = PublisherAuthor;
        details.copyright = PublisherCopyright;
        details.description = PublisherDescription;
        details.rating = PublisherRating;
        encoder.setContentDescription(details);
    } catch (const std::exception&) {
        // The details are a courtesy: an output without them is still the encode asked for.
    }
    try {
        encoder.start();
    } catch (const engine::EngineError& refusal) {
        throw engine::EngineError(refusal.code(), refusalText(refusal));
    }
}

bool NamesTheNextStep(const QString& text)
{
    for (const char* step :
         {kChooseFilesText, kChooseCodecText, kAlreadyEncodingText, kSourceBeingOpenedText})
        if (text == QLatin1String(step))
            return true;
    return false;
}

QString ShortStep(const QString& reason)
{
    for (const Step& step : kSteps)
        if (reason.endsWith(QLatin1String(step.sentence)))
            return QString::fromLatin1(step.shortForm);
    return {};
}

QString RunFailure()
{
    const QString failure = use(Encoder).lastError();
    return failure.isEmpty() ? failure : aboutTheEncode(failure);
}

QString RunWarning()
{
    // A failure is told on its own: what the run still had to say is not the news then.
    if (!use(Encoder).lastError().isEmpty())
        return {};
    const QString warning = Encoder->lastWarning();
    if (warning.trimmed().isEmpty())
        return {};
    return sentence(warning) +
           QStringLiteral(" The output file %1 holds what could be read.").arg(quoted(encodeOutput()));
}

std::int16_t ListIndex(const QListWidget& list)
{
    return toInt16(list.currentRow());
}

void SetListIndex(QListWidget& list, std::int16_t position)
{
    if (position < -1 || position >= list.count())
        throw InvalidPropertyValue();
    list.setCurrentRow(position);
}

} // namespace tw::mdlWMEnc
