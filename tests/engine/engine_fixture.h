#pragma once
// Set-up shared by the engine's tests: an encoder wired the way the window wires it.
#include "engine/encoder.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

namespace tw::test {

struct WiredEncoder
{
    explicit WiredEncoder(const QString& profileFolder)
        : encoder(engine::createEncoder(engine::EngineOptions{profileFolder, 0}))
    {
        group = encoder->sourceGroups()->add(QStringLiteral("SG_1"));
        audio = group->addAudioSource();
        video = group->addVideoSource();
    }
    // The window's Files Selected and Details, with a profile chosen by index.
    void setUp(const QString& source, const QString& output, int profile = 0, bool autoStop = true)
    {
        audio->setInput(source, {}, {});
        video->setInput(source, {}, {});
        group->setProfile(encoder->profileCollection()->item(profile));
        encoder->setAutoStop(autoStop);
        encoder->file()->setLocalFileName(output);
    }
    std::int64_t archivedMs() const
    {
        return encoder->statistics()->fileArchiveStats()->fileDuration().scaled;
    }
    // Polls like the window's timer until the run state reads 5.
    bool waitStopped(int timeoutMs = 30000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (encoder->runState() != engine::RunStateStopped) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(5);
        }
        return true;
    }

    std::unique_ptr<engine::Encoder> encoder;
    std::shared_ptr<engine::SourceGroup> group;
    std::shared_ptr<engine::AudioSource> audio;
    std::shared_ptr<engine::VideoSource> video;
};

// The index of the first built-in profile matching `wanted`.
template <class Pred> int profileWhere(engine::ProfileCollection& profiles, Pred wanted)
{
    for (int i = 0; i < profiles.count(); ++i)
        if (wanted(profiles.item(i)->name()))
            return i;
    return -1;
}

} // namespace tw::test
