// The scan: reads the video's packets on a reader of its own (thread tw-scan), without decoding,
// and grows the plan on the board as it finds the source's key frames; begin() waits on the
// run's thread for the first segment.
#include "engine/common/threads.h"
#include "engine/run/segments/board.h"

#include <algorithm>

namespace tw::engine {

namespace {

// Reports of the scan in a row that may be left out while the lock is taken.
constexpr int kScanReportsSkipped = 8;

} // namespace

void SegmentedEncode::State::publish()
{
    while (ranges.size() < plan.ranges.size())
        ranges.emplace_back();
    while (segments.size() < plan.segments.size()) {
        const SegmentPlan::Segment& planned = plan.segments[segments.size()];
        Segment& segment = segments.emplace_back();
        segment.start = planned.start;
        segment.end = planned.end;
        segment.range = planned.range;
        Range& range = ranges[std::size_t(planned.range)];
        if (range.firstSegment < 0)
            range.firstSegment = int(segments.size()) - 1;
    }
    changed.notify_all();
    work.notify_all();
}

void SegmentedEncode::State::scan()
{
    // The index only grows, and the planner takes it whole each time: a report that finds
    // the lock taken is left to the next, so that the scan reads on at its own pace rather
    // than queue behind the decoders and encoders. Every so many reports, and the last one,
    // wait for the lock.
    int skipped = 0;
    const auto extend = [&](const KeyFrameIndex& index) {
        std::unique_lock lock(mutex, std::defer_lock);
        if (index.ended || skipped >= kScanReportsSkipped)
            lock.lock();
        else if (!lock.try_lock()) {
            ++skipped;
            return;
        }
        skipped = 0;
        if (aborted)
            return;
        // The first range, too, is taken as soon as it is in: its decoder waits a moment for the
        // scan to find its length, and starts.
        const std::size_t ranges = plan.ranges.size();
        if (planner.extend(index) || planner.complete() || plan.ranges.size() != ranges)
            publish();
    };
    try {
        const std::unique_ptr<MediaReader> opened = newReader();
        MediaReader& reader = *opened;
        reader.open(true, false, 1);
        if (!reader.decodesVideo())
            throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("no video to scan"));
        if (setup.scan)
            setup.scan(reader, &aborted, extend);
        else
            scanKeyFrames(reader, &aborted, extend);
    } catch (const std::exception& e) {
        // As a scan that can go no further: what is planned stands, the rest is read in order.
        KeyFrameIndex index;
        index.ended = true;
        index.unusable = QString::fromLocal8Bit(e.what());
        extend(index);
    }
}

bool SegmentedEncode::State::begin()
{
    try {
        // The decoders first: once the scan goes, the plan is its to change, under the lock.
        for (int i = 0; i < plan.decoders; ++i)
            decoderThreads.push_back(startThread("tw-decode", [this, i] { guarded([&] { decoder(i); }); }));
        scanner = startThread("tw-scan", [this] { guarded([&] { scan(); }); });
    } catch (const std::system_error& e) {
        endWorkers();
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("Cannot start the encoder's threads: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return aborted || planner.complete() || !plan.segments.empty(); });
    // Nothing is planned before the first segment is: a scan that ends or fails before the
    // end of the source's first key-frame interval leaves the video to the single stream,
    // which reads a short source or one whose timestamps fail from its start as well as
    // anything.
    began = !aborted && (planner.complete() ? plan.usable() : !plan.segments.empty());
    // The decoders and the encoders they start go from the start too: one that failed fails the
    // run, as it would have later on.
    const QString failure = error;
    lock.unlock();
    if (!began)
        endWorkers();
    if (!began && !failure.isEmpty())
        throw EngineError(ErrorCode::EncodeFailed, failure);
    return began;
}

void SegmentedEncode::State::endScan()
{
    abort();
    if (scanner.joinable())
        scanner.join();
}

void SegmentedEncode::State::endWorkers()
{
    endScan();
    decoderThreads.clear(); // joined
    std::deque<std::jthread> encoders;
    {
        std::lock_guard lock(mutex);
        encoders.swap(encoderThreads);
    }
    encoders.clear();
    // A run that failed before it began may have put packets aside already.
    spool.close();
    if (setup.encodedMs)
        setup.encodedMs->store(0, std::memory_order_release);
}

} // namespace tw::engine
