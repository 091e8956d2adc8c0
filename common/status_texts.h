#pragma once
// The texts of the window's design for the status box Text2, in the order the user meets them. A
// command tells the user the next step by replacing the box's whole text with one of these; the
// blanks inside them are part of the texts. What the box says of an encode that was refused or
// failed is the encoder control's (mdl_wm_enc.h) and the monitor's (progress_monitor.h).

namespace tw::status {

inline constexpr const char* kWindowOpened = "Select Open/Save And Press Files Selected when done.";
inline constexpr const char* kFilesSelectedNextStepButton =
    "Click Selected Codec Choice (Encoder). And Click Details";
inline constexpr const char* kFilesSelectedNextStepMenu = "Click on Selected codec encoder.   Click Details";
inline constexpr const char* kDetailsNextStepButton = "Add Details in Publisher Section Click Add Details";
inline constexpr const char* kDetailsNextStepMenu = "Add Details in Publisher Section     Click Add Details";
inline constexpr const char* kAddDetailsNextStep = "Press Encode when ready to start encoding.";
inline constexpr const char* kEncodeNextStepButton = "ENCODER ENCODING Use Builtin Player When Done.";
inline constexpr const char* kEncodeNextStepMenu = "E N C O D E";
inline constexpr const char* kEncodingFinished = "E N C O D E R     E N C O D I N G   F I N S H E D...";

} // namespace tw::status
