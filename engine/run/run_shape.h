#pragma once
// The shape of a run, chosen once from what probing its sources found, before anything is
// decoded: one stream, or the video in segments on every core. Every reason for the choice is
// here, beside the rule it makes; the run then opens what its shape needs.
#include "engine/profiles.h"
#include "engine/run/segment_plan.h"

namespace tw::engine {

class MediaReader;
struct RunSettings;

struct RunShape
{
    enum class Kind {
        OneStream, // read in order, the video through one encoder
        Segments,  // the video cut at its key frames, decoded and encoded on every core
    };
    Kind kind = Kind::OneStream;
    // FFmpeg's threads for the video decoder of one stream (0: as many as it can use). A run in
    // segments opens its reader's decoder on one thread only, enough to know the video
    // decodes: the ranges decode with readers of their own, and starting frame threads that go
    // unused holds up the start. Should the scan find no segment, the reader is opened again
    // with these.
    int videoDecoderThreads = 0;
    PlanInput planInput; // what the segments are planned with
    const char* why = "";
};

// The shape of a run of `settings` on `threads`, for the video reader `video` (null: no video
// the profile uses) opened with streams found and nothing decoded.
RunShape chooseShape(const MediaReader* video, const RunSettings& settings, int threads);

} // namespace tw::engine
