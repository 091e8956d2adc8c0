#pragma once
// Mends the timestamps of the packets read from a source into one continuous timeline, before
// anything is decoded:
// - a timestamp that jumps back (pieces of a recording joined together), or forward by more than
//   ten seconds in a format whose timestamps may break (MPEG-TS, MPEG-PS, Ogg), continues the
//   timeline from where it stood; a shorter jump forward is a stretch lost to damage and keeps
//   its time;
// - in other formats a forward jump of up to a minute is a real gap in the recording and stays;
//   a longer one is damage (a flipped bit in a timestamp), and the timeline continues;
// - a lone timestamp far from its neighbours is damage: it is put back where its neighbours say;
// - a stream that starts far from where the others stand starts where they stand.
// Each stream keeps its own offset: one whose timestamps jumped alone is mended alone, while
// the others go on as they were; streams that jump together take the same offset.
#include "engine/common/ffmpeg_owners.h"

#include <deque>
#include <vector>

namespace tw::engine {

class TimelineMender
{
  public:
    explicit TimelineMender(const AVFormatContext* input);

    // Takes the next packet read; appends to `ready`, in order, the packets whose time is
    // settled. A packet far off its stream's timeline waits for the next one of its stream.
    void admit(Packet packet, std::deque<Packet>& ready);
    // At the end of the file: what still waits goes out as it is.
    void finish(std::deque<Packet>& ready);
    // After a seek the timeline starts again from what comes next.
    void reset();

    // A forward jump in the timestamps of a format that does not break them is a gap in the
    // recording up to this; longer, it is damage, and the timeline goes on from where it stood.
    static constexpr double kLongestGapSeconds = 60;

    // How many breaks have been mended so far; and how many packets, besides, were put back on
    // their stream's timeline.
    int breaks() const { return breaks_; }
    int outliers() const { return outliers_; }
    // The end of the latest packet handed out, on the mended timeline, in seconds on the file's
    // clock; NaN before the first.
    double endSeconds() const;

  private:
    struct Track
    {
        bool known = false;
        std::int64_t offsetUs = 0; // added to the stream's timestamps as read
        std::int64_t lastUs = 0;   // the last settled time, dts where there is one
        std::int64_t endUs = 0;    // where that packet ends
        // Packets off the timeline that agree with one another, waiting for the stream's next;
        // the first one's time as read (without the offset), and the latest one's.
        std::vector<Packet> held;
        std::int64_t heldUs = 0, lastHeldUs = 0;
        int passedWhileHeld = 0;
        // The last gap kept in the stream's timeline, from where it stood to where it went on.
        std::int64_t gapFromUs = 0, gapToUs = 0;
    };

    Track& track(int stream);
    std::int64_t rawUs(const AVPacket* packet) const;
    void settle(Track& track, Packet packet, std::deque<Packet>& ready);
    void resolve(Track& track, std::deque<Packet>& ready, bool outlier);

    const AVFormatContext* input_;
    bool breaksAllowed_;
    std::vector<Track> tracks_;
    // The offset of the latest break: a stream whose timestamps made the same jump takes it.
    std::int64_t breakOffsetUs_ = 0;
    std::int64_t latestEndUs_ = INT64_MIN;
    std::int64_t firstUs_ = INT64_MAX; // the earliest settled time
    int breaks_ = 0, outliers_ = 0;
};

} // namespace tw::engine
