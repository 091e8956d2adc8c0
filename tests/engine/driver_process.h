#pragma once
// tamblework-encode run as a user's script runs it: a process of its own, with a home of its own
// so that the user's custom profiles stay out of it.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cctype>

namespace tw::test {

struct DriverResult
{
    int exitCode = -1; // -1: it crashed or did not end in time
    QString out, err;
};

class DriverProcess
{
  public:
    DriverProcess() = default;
    bool isValid() const { return home_.isValid(); }
    QString home() const { return home_.path(); }

    void prepare(QProcess& process) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        process.setProcessEnvironment(env);
    }
    void start(QProcess& process, const QStringList& args) const
    {
        prepare(process);
        process.start(QStringLiteral(TW_ENCODE_DRIVER), args);
    }
    DriverResult run(const QStringList& args) const
    {
        QProcess process;
        start(process, args);
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // The driver with arguments given as bytes, as a shell hands over names that are not UTF-8:
    // each reaches it through the shell's printf.
    DriverResult runBytes(const QList<QByteArray>& args) const
    {
        QByteArray script = "exec \"$0\"";
        for (const QByteArray& arg : args) {
            script += " \"$(printf '%b' '";
            for (const char c : arg) {
                const auto byte = static_cast<unsigned char>(c);
                if (std::isalnum(byte) || QByteArray("/._ -()").contains(c))
                    script += c;
                else
                    script += "\\0" + QByteArray::number(byte, 8).rightJustified(3, '0');
            }
            script += "')\"";
        }
        QProcess process;
        prepare(process);
        process.start(QStringLiteral("sh"),
                      {QStringLiteral("-c"), QString::fromLatin1(script), QStringLiteral(TW_ENCODE_DRIVER)});
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

  private:
    QTemporaryDir home_;
};

} // namespace tw::test
