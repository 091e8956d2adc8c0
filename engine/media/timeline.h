#pragma once
// Mends the timestamps of the packets read from a source into one continuous timeline, before
// anything is decoded:
// - a timestamp that jumps back (pieces of a recording joined together), or forward by more than
//   ten seconds in a format whose timestamps may break (MPEG-TS, MPEG-PS, Ogg), continues the
//   timeline from where it stood, for every stream alike; a shorter jump forward is a stretch
//   lost to damage and keeps its time;
// - a lone timestamp far from its neighbours is damage: it is put back where its neighbours say.
// A forward jump in other formats is a real gap in the recording and stays.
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

    // How many breaks have been mended so far.
    int breaks() const { return breaks_; }
    // The end of the latest packet handed out, on the mended timeline, in seconds on the file's
    // clock; NaN before the first.
    double endSeconds() const;

  private:
    struct Track
    {
        bool known = false;
        std::int64_t lastUs = 0; // the last settled time, dts where there is one
        std::int64_t endUs = 0;  // where that packet ends
        Packet held;             // a packet off the timeline, waiting for its stream's next
        std::int64_t heldUs = 0; // its time as read, without the offset
        int passedWhileHeld = 0;
    };

    Track& track(int stream);
    std::int64_t rawUs(const AVPacket* packet) const;
    void settle(Track& track, Packet packet, std::deque<Packet>& ready);
    void resolve(Track& track, std::deque<Packet>& ready, bool outlier);

    const AVFormatContext* input_;
    bool breaksAllowed_;
    std::vector<Track> tracks_;
    std::int64_t offsetUs_ = 0; // added to every timestamp read
    std::int64_t latestEndUs_ = INT64_MIN;
    int breaks_ = 0;
};

} // namespace tw::engine
