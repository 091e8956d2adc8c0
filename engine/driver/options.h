#pragma once
// The driver's command line: its usage text, what a command line asks for, and how a wrong one
// is told. Read once, on the main thread, before any run.
#include "engine/driver/console.h"
#include "engine/encoder.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tw::driver {

// What --help prints.
extern const char kUsage[];

// A wrong command line: what was wrong, in one line.
struct UsageError
{
    QString message;
};

// Tells a wrong command line on standard error; returns the exit status for it.
int reportUsageError(const UsageError& error);

struct Command
{
    enum class Mode { Encode, Batch, List, Details, Help, Version } mode = Mode::Encode;
    QString profile = QStringLiteral("0");
    QString details;
    int threads = 0;
    int jobs = 0;
    bool noOverwrite = false;
    bool recursive = false;
    bool dryRun = false;
    bool verbose = false;
    Voice voice = Voice::Text;
    bool reportJson = false;
    engine::ContentDescription description;
    QStringList files;
    std::optional<QString> outputDir;
};

// What `args` (the arguments after the program's name) ask for; throws UsageError.
Command parseCommandLine(const QStringList& args);

// A profile named by its index or by its name; throws UsageError when there is none.
engine::ProfilePtr findProfile(const engine::ProfileCollection& profiles, const QString& which);

} // namespace tw::driver
